"""Steps of the scenarios of a start in memory: the start-up problem screen,
going on in memory, and trying again (the program replaces itself)."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
GROUP = "Stored group"
# The password tests/keyring/with-keyring.sh gives a session's keyring; the
# scenarios use it for keyrings they unlock or start themselves.
KEYRING_PASSWORD = "talvir-test-password"
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "i18n", "locales", "en.json"),
          encoding="utf-8") as f:
    EN = json.load(f)


def make_stored_group(page):
    page.dispatch("ToggleConsent")
    page.dispatch("SetGroupName", {"name": GROUP})
    page.dispatch("SubmitCreateGroup")
    st = page.wait_state(lambda s: s["groups_count"] == 1)
    check("a group is stored", st is not None and st["persistence_active"] is True, rp.json_of(st))
    page.dispatch("MenuHome")


def check_problem_screen(page, code, cause_key):
    """The start-up screen names the cause in English, says what becomes of
    the data and offers both ways; no key-deletion screen."""
    check("the start-up screen shows", page.appears("startup_problem", 20))
    check("it names the cause", page.text("startup_cause") == EN[cause_key], page.text("startup_cause"))
    check("it says what becomes of the data", page.text("startup_data") == EN["startup.data_kept"])
    check("it gives the code", page.text("startup_code") == code, page.text("startup_code"))
    check("it offers both ways", page.text("startup_retry") == EN["startup.retry"]
          and page.text("startup_continue") == EN["startup.continue"])
    check("no key-deletion screen", page.find("delete_key_blocked") is None)
    problem = page.value("startup_problem")
    check("the program reports the problem", problem is not None and problem.get("code") == code, rp.json_of(problem))


def go_on_in_memory(page):
    page.click("startup_continue")
    check("going on shows the main screen", page.appears("main_screen", 10) and page.find("startup_problem") is None)
    check("with the in-memory notice", page.appears("persistence_inactive_indicator", 5)
          and page.text("persistence_inactive_indicator") == EN["desktop.persistence_ephemeral"])
    st = page.state()
    check("the client works in memory", st["persistence_active"] is False, rp.json_of(st))
    # The load's screen-protection notice waited behind the problem screen.
    page.put_away_notice(5)


def retry_start(page):
    """Clicks "try again" and attaches to the program that replaced itself:
    (pid, first driver, attached driver); end them with ls.close_restarted."""
    pid = ls.browser_pid(page)
    target = ls.inspector_target(pid)
    first_driver = page.wd
    try:
        page.click("startup_retry")
    except RuntimeError as e:
        # The program may replace itself before the click is answered.
        print(f"note: the retry click: {e}")
    return pid, first_driver, ls.attach_after_restart(page, pid, target)
