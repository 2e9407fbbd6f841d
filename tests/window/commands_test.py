#!/usr/bin/env python3
"""The page's commands in the real window: the placeholder page calls them
through its own transport and gets the program's real answers.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    commands_test.py <build-dir>
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.argv = sys.argv[:2]
import window_test as w  # noqa: E402


def test_commands(wd):
    wd.start(w.PLACEHOLDER_BIN, ["--automation"])
    w.wait_for(lambda: wd.execute("return document.body.dataset.appState || null;"))

    r = w.invoke(wd, "app_state")
    state = r.get("value") if r.get("ok") else None
    w.check("app_state answers the page state record", isinstance(state, dict) and len(state) == 63, str(r)[:300])
    if isinstance(state, dict):
        w.check("the first screen is Main", state.get("screen") == "Main", str(state.get("screen")))
        w.check("menu closed at start", state.get("menu_open") is False)

    r = w.invoke(wd, "dispatch", {"action": {"type": "ToggleMenu"}})
    w.check("dispatch answers null", r == {"ok": True, "value": None}, str(r))
    r = w.invoke(wd, "app_state")
    w.check("the next app_state shows the action", r.get("ok") and r["value"].get("menu_open") is True, str(r)[:300])
    w.invoke(wd, "dispatch", {"action": {"type": "ToggleMenu"}})

    r = w.invoke(wd, "dispatch", {"action": {"type": "NoSuchAction"}})
    w.check("an unreadable action is refused with the reader's text",
            not r.get("ok") and "unknown variant `NoSuchAction`" in str(r.get("error")), str(r))

    r = w.invoke(wd, "i18n_all_keys")
    keys = r.get("value") if r.get("ok") else None
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "i18n", "locales", "en.json"),
              encoding="utf-8") as f:
        table_keys = list(json.load(f))
    w.check(f"i18n_all_keys answers the {len(table_keys)} keys of the tables, in their order", keys == table_keys,
            str(r)[:200])
    if keys:
        r = w.invoke(wd, "i18n_t", {"key": "call.call"})
        w.check("i18n_t answers a text", r.get("ok") and isinstance(r["value"], str) and r["value"] != "call.call",
                str(r))

    r = w.invoke(wd, "i18n_current_locale")
    w.check("current locale is English", r == {"ok": True, "value": "en"}, str(r))
    r = w.invoke(wd, "reentry_gate_state")
    w.check("the re-entry gate is open", r == {"ok": True, "value": {"locked": False}}, str(r))
    r = w.invoke(wd, "reentry_click", {"slot": 256})
    w.check("a u8 out of range is refused by the reader",
            not r.get("ok") and "invalid args `slot` for command `reentry_click`" in str(r.get("error")), str(r))
    r = w.invoke(wd, "own_avatar")
    w.check("own_avatar answers an empty byte buffer", r == {"ok": True, "value": {"bytes": [], "length": 0}}, str(r))
    r = w.invoke(wd, "call_state")
    w.check("call_state before the call runtime is HIDDEN",
            r.get("ok") and r["value"].get("phase") == "HIDDEN", str(r))
    r = w.invoke(wd, "delete_key_status")
    w.check("delete_key_status answers", r.get("ok") and (r["value"] is None or "state" in r["value"]), str(r))
    r = w.invoke(wd, "read_avatar_file", {"path": "/etc/hostname.png"})
    w.check("a path the window never handed out reads as nothing",
            r == {"ok": True, "value": {"bytes": [], "length": 0}}, str(r))


def main():
    wd = w.WebDriver()
    try:
        test_commands(wd)
    except Exception as e:  # noqa: BLE001 - report and fail
        w.failures.append(f"commands session: {e}")
        print(f"FAIL commands session: {e}")
    finally:
        wd.stop()
    print(f"commands: {w.passed} passed, {len(w.failures)} failed")
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
