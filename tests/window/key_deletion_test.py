#!/usr/bin/env python3
"""Key deletion in the real window, from the menu to its done stage: the
program restarts itself, the old data key leaves the keyring, the old sealed
store leaves the disk and does not open under the new key, and no later
start shows the old state.

    key_deletion_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
OLD_GROUP = "Old group"
DONE_KEY = "menu.delete_key_done"


def snapshot_path(page):
    return os.path.join(page.data_dir, "contours", "bridge_state.bin")


def make_old_state(page):
    page.dispatch("ToggleConsent")
    page.dispatch("SetGroupName", {"name": OLD_GROUP})
    page.dispatch("SubmitCreateGroup")
    st = page.wait_state(lambda s: s["groups_count"] == 1)
    check("the old state holds a group", st is not None and st["groups_list"] == [OLD_GROUP])
    page.dispatch("MenuHome")
    st = page.restart()
    check("the old state is stored: a restart finds the group and the consent",
          st["groups_count"] == 1 and st["consent_given"] is True, rp.json_of(st))


def open_menu(page):
    found = rp.wait_for(lambda: next((t for t in ("menu_drawer", "main_menu_button", "group_menu_button")
                                      if page.find(t)), None), 10)
    if found and found != "menu_drawer":
        page.click(found)
    page.wait("menu_drawer")


def enable_delete_row(page):
    open_menu(page)
    page.click("menu_row_settings")
    page.click("settings_row_enable_delete_key")
    check("the settings toggle shows the warning", page.appears("settings_delete_key_warning", 5))
    page.click("settings_back")


def request_deletion(page):
    open_menu(page)
    page.wait("menu_row_delete_key")
    page.click("menu_row_delete_key")
    # The row has no click handler at all: two frames after the click, an
    # overlay it opened would be drawn.
    page.two_frames()
    check("a single click on the delete-key row does nothing", page.find("delete_key_overlay") is None)
    # Past the toolkit's double-click time, so that the double click below
    # does not take this click for its first (only a lower bound matters).
    time.sleep(0.6)
    page.double_click("menu_row_delete_key")
    check("a double click opens the confirmation", page.appears("delete_key_overlay", 5))
    check("the confirmation has no error line", page.find("delete_key_error") is None)
    page.screenshot("confirm")
    try:
        page.click("delete_key_confirm")
    except RuntimeError as e:
        # The program may replace itself before the click is answered.
        print(f"note: the confirm click: {e}")


def scenario(page):
    page.start()
    make_old_state(page)
    old_bytes = open(snapshot_path(page), "rb").read()
    old_items = ls.keyring_items()
    old_names = {i: ls.keyring_label(i).get("username", "") for i in old_items}
    old_key_items = [i for i, n in old_names.items() if n.startswith("contour-enc-key")]
    check("the keyring holds the installation's data key", len(old_key_items) == 1, str(old_names))

    enable_delete_row(page)
    pid = ls.browser_pid(page)
    target = ls.inspector_target(pid)
    first_driver = page.wd
    t0 = time.monotonic()
    request_deletion(page)
    driver = ls.attach_after_restart(page, pid, target)
    try:
        check("after the restart the done stage shows", page.appears("delete_key_done", 20))
        print(f"time: confirm to done stage {time.monotonic() - t0:.1f} s")
        heading = page.execute("return document.querySelector('[data-testid=delete_key_done] h3').textContent;")
        check("its heading is the page language's line",
              heading == page.value("i18n_t", {"key": DONE_KEY}) and heading != DONE_KEY, str(heading))
        status = page.value("delete_key_status")
        check("the program reports the key gone", status and status.get("state") in ("key_gone", "completed"),
              rp.json_of(status))
        page.screenshot("done")

        items = ls.keyring_items()
        check("the old data key is no longer in the keyring", not set(old_key_items) & set(items),
              f"{old_key_items} in {items}")
        check("the old sealed store is gone from the disk",
              rp.wait_for(lambda: old_bytes not in ls.files_under(page.data_dir).values(), 20))

        page.click("delete_key_acknowledge")
        check("acknowledging shows the ordinary page", page.appears("main_screen", 10))
        st = page.state()
        check("the new state has neither the group nor the consent",
              st["groups_count"] == 0 and st["consent_given"] is False and st["persistence_active"] is True,
              rp.json_of(st))
    finally:
        ls.close_restarted(page, first_driver, driver, pid)

    st = page.start()
    check("a later start shows the ordinary page, not the done stage",
          page.find("delete_key_done") is None and page.appears("main_screen", 5))
    check("a later start has no old group", st["groups_count"] == 0 and st["consent_given"] is False,
          rp.json_of(st))
    check("the acknowledged deletion is no longer reported", page.value("delete_key_status") is None)
    check("the new installation has a data key of its own",
          any(ls.keyring_label(i).get("username", "").startswith("contour-enc-key") for i in ls.keyring_items()))

    # The old sealed store, put back in place, does not open under the new key.
    page.stop()
    os.makedirs(os.path.dirname(snapshot_path(page)), exist_ok=True)
    with open(snapshot_path(page), "wb") as f:
        f.write(old_bytes)
    st = page.start()
    check("the old store under the new key does not open: no persistence, no old group",
          st["persistence_active"] is False and st["groups_count"] == 0, rp.json_of(st))
    status = page.value("delete_key_status")
    check("the start reports why", status is not None and status.get("state") == "indeterminate",
          rp.json_of(status))


if __name__ == "__main__":
    sys.exit(rp.run("key_deletion", scenario))
