#!/usr/bin/env python3
"""Re-entry lock in the real window: a scenario saved through the settings
form holds the next start behind the lock screen, which opens only to the
whole scenario clicked at positions on it.

    reentry_lock_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
START, NUMBERS, END = "double", [7, 42, 100], "single"


def open_settings(page):
    page.click("main_menu_button")
    page.click("menu_row_settings")
    page.wait_state(lambda s: s["screen"] == "Settings")
    page.wait("reentry_setup_open_row")


def save_scenario(page):
    open_settings(page)
    check("no scenario at first: the switch is off",
          "checked" not in (page.attr("reentry_setup_enable_checkbox", "class") or ""))
    page.click("reentry_setup_open_row")
    page.click(f"reentry_setup_start_{START}")
    page.click(f"reentry_setup_count_{len(NUMBERS)}")
    for i, n in enumerate(NUMBERS):
        page.type(f"reentry_setup_number_{i}", str(n))
    check("no save button before the closing action is chosen", page.find("reentry_setup_save") is None)
    page.click(f"reentry_setup_end_{END}")
    page.click("reentry_setup_save")
    check("the overlay closes after saving", page.gone("reentry_setup_overlay", 10))
    check("the switch shows on after saving",
          rp.wait_for(lambda: "checked" in (page.attr("reentry_setup_enable_checkbox", "class") or ""), 5))
    stored = page.value("reentry_config_read")
    check("the program stores the scenario as entered and switches the lock on",
          stored == {"enabled": True, "configured": True, "start_clicks": 2, "numbers": NUMBERS,
                     "end_clicks": 1}, rp.json_of(stored))
    page.click("settings_back")
    page.wait("main_screen")


# ---- clicks on the lock screen, at positions ----
def empty_header(page):
    ls.click_at(page, *ls.center_of(page, "reentry_header_title"))


def empty_row_side(page, n):
    # The row's right end, beside its slot: no slot, so an empty-area click.
    ls.scroll_into_view(page, f"reentry_row_{n}")
    ls.click_at(page, *ls.center_of(page, f"reentry_row_{n}", dx=0.4))


def slot(page, n):
    ls.scroll_into_view(page, f"reentry_slot_{n}")
    ls.click_at(page, *ls.center_of(page, f"reentry_slot_{n}"))


def gate_locked(page):
    # An answer without a value (the page between two renders) is no reading
    # yet: the waits poll again rather than end on it.
    r = page.invoke("reentry_gate_state") or {}
    value = r.get("value") if r.get("ok") else None
    return value.get("locked") if isinstance(value, dict) else None


def enter(page, start, numbers, end, between=None):
    for _ in range({"single": 1, "double": 2, "triple": 3}[start]):
        empty_header(page)
    for i, n in enumerate(numbers):
        slot(page, n)
        if between and i == 0:
            between()
    for _ in range({"single": 1, "double": 2, "triple": 3}[end]):
        empty_row_side(page, 3)


def locked_start(page, label):
    check(f"{label}: the lock screen shows", ls.restart_locked(page) is True)
    check(f"{label}: nothing of the main screen shows", page.find("main_screen") is None)
    check(f"{label}: the gate is locked", gate_locked(page) is True)
    r = page.invoke("app_state")
    check(f"{label}: the view state is refused while locked", r == {"ok": False, "error": "reentry_locked"}, str(r))


def scenario(page):
    page.start()
    ls.timed("save the scenario through the form", lambda: save_scenario(page))

    ls.timed("restart to the lock screen", lambda: locked_start(page, "after restart"))
    rows = page.find_all('[data-testid^="reentry_row_"]')
    check("the lock screen has 100 rows", len(rows) == 100, str(len(rows)))
    page.screenshot("lock-screen")

    # A wrong number anywhere keeps it locked, and nothing on the screen
    # answers any click.
    markup = page.execute("return document.getElementById('root').innerHTML;")
    enter(page, START, [7, 42, 99], END)
    check("a scenario with one wrong number leaves it locked", gate_locked(page) is True)
    check("the clicks leave the lock screen exactly as it was",
          page.execute("return document.getElementById('root').innerHTML;") == markup)
    check("still the lock screen", page.find("reentry_screen") is not None and page.find("main_screen") is None)
    # The last click of that try may have begun a new opening action; a slot
    # click starts the comparison over.
    slot(page, 1)

    # A press on a slot that moves more than 4 px before its release is no
    # click: were it counted, slot 5 would break the sequence.
    def moved_press():
        ls.scroll_into_view(page, "reentry_slot_5")
        x, y = ls.center_of(page, "reentry_slot_5")
        ls.drag_at(page, x, y, 8, 0)

    ls.timed("enter the scenario", lambda: enter(page, START, NUMBERS, END, between=moved_press))
    check("the whole scenario opens the gate", rp.wait_for(lambda: gate_locked(page) is False, 5))
    ls.accept_notice(page)
    check("the main screen shows after unlocking", page.wait("main_screen", 20) is not None)
    check("the lock screen is gone", page.find("reentry_screen") is None)
    st = page.wait_state(lambda s: s["screen"] == "Main")
    check("the view state answers again", st is not None)
    page.screenshot("unlocked")

    # Every start is locked while the switch is on; switching it off in the
    # settings lets the next start through.
    locked_start(page, "second restart")
    enter(page, START, NUMBERS, END)
    ls.accept_notice(page)
    page.wait("main_screen", 20)
    open_settings(page)
    page.click("reentry_setup_enable_row")
    check("the switch turns off",
          rp.wait_for(lambda: "checked" not in (page.attr("reentry_setup_enable_checkbox", "class") or ""), 5))
    cfg = page.value("reentry_config_read")
    check("switched off, the scenario stays stored", cfg.get("enabled") is False and cfg.get("configured") is True
          and cfg.get("numbers") == NUMBERS, rp.json_of(cfg))
    page.click("settings_back")
    page.wait("main_screen")
    page.restart()
    check("switched off: the next start shows the main screen", page.wait("main_screen", 20) is not None)
    check("switched off: the gate is open", gate_locked(page) is False)


if __name__ == "__main__":
    sys.exit(rp.run("reentry_lock", scenario))
