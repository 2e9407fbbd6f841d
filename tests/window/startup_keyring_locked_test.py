#!/usr/bin/env python3
"""A start with the keyring's collection locked: the program comes up in
memory, makes no key over the stored data, and the page says why in words
(not as a key deletion), what becomes of the data, and offers two ways on:
going on in memory with the in-memory notice, or, once the collection is
unlocked, starting again, which opens the stored data with its own key.

    startup_keyring_locked_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402
import startup_support as ss  # noqa: E402

check = rp.check
LOGIN = "/org/freedesktop/secrets/collection/login"


def collection_locked():
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", LOGIN,
         "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection", "string:Locked"],
        capture_output=True, text=True, timeout=10)
    return "boolean true" in out.stdout


def lock_collection():
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", f"array:objpath:{LOGIN}"],
                   capture_output=True, check=True, timeout=10)
    return collection_locked()


def unlock_collection():
    """Unlocks with the password, as a person does at the keyring's prompt: a
    new daemon takes the service over from the running one."""
    subprocess.run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"],
                   input=ss.KEYRING_PASSWORD, capture_output=True, text=True, check=True, timeout=30)
    return rp.wait_for(lambda: not collection_locked(), 10)


def scenario(page):
    page.start()
    ss.make_stored_group(page)
    items = ls.keyring_items()
    page.stop()

    check("the collection locks", lock_collection())
    st = page.start()
    check("the program runs in memory", st["persistence_active"] is False and st["groups_count"] == 0, rp.json_of(st))
    ss.check_problem_screen(page, "keyring_unavailable", "startup.cause_keyring_locked")
    page.screenshot("keyring_locked")
    check("no key is made over the locked data", ls.keyring_items() == items, f"{ls.keyring_items()} vs {items}")

    ss.go_on_in_memory(page)
    page.screenshot("in_memory")

    # Once unlocked, "try again" starts the program anew and the stored data opens.
    page.restart()
    check("a new start while locked asks again", page.appears("startup_problem", 20))
    check("the collection unlocks", unlock_collection())
    pid, first_driver, driver = ss.retry_start(page)
    try:
        st = page.wait_state(lambda s: s["persistence_active"] is True, 20)
        check("after trying again the stored data opens with its key",
              st is not None and st["groups_count"] == 1 and st["groups_list"] == [ss.GROUP], rp.json_of(st))
        check("the screen and the in-memory notice are gone",
              page.appears("main_screen", 10) and page.find("startup_problem") is None
              and page.find("persistence_inactive_indicator") is None)
        check("the program reports no start-up problem", page.value("startup_problem") is None)
        check("still the one key of the installation", ls.keyring_items() == items)
    finally:
        ls.close_restarted(page, first_driver, driver, pid)


if __name__ == "__main__":
    sys.exit(rp.run("startup_keyring_locked", scenario))
