#!/usr/bin/env python3
"""The call runtime in the real program: before the user consents no call
owner exists ("call_action" answers false, "call_state" HIDDEN); once consent
is given over a persistent store, the runtime starts within about 2 s and
"call_action" reaches the owner. A restart with consent kept starts it again,
and the program ends cleanly with the owner running.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    call_runtime_test.py <build-dir>
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_page as rp  # noqa: E402

check = rp.check
CALL_ID = "0123456789abcdef0123456789abcdef"


def mute(page, action="TOGGLE_MUTE"):
    return page.value("call_action", {"action": action, "callId": CALL_ID})


def runtime_started(page, timeout):
    """Seconds until call_action answered true, or None."""
    t0 = time.monotonic()
    ok = rp.wait_for(lambda: mute(page) is True, timeout, 0.1)
    return time.monotonic() - t0 if ok else None


def scenario(page):
    st = page.start()
    check("a fresh store persists and has no consent",
          st["persistence_active"] is True and st["consent_given"] is False, rp.json_of(st))
    view = page.value("call_state")
    check("call_state before the runtime is the empty view",
          view == {"phase": "HIDDEN", "peer_name": "", "call_id": None, "muted": False, "message": ""},
          rp.json_of(view))
    check("call_action before consent answers false", mute(page) is False)
    # More than one watcher period without consent changes nothing.
    time.sleep(4.5)
    check("still no runtime without consent", mute(page) is False)

    page.click("consent_checkbox")
    check("consent given", page.wait_state(lambda s: s["consent_given"]) is not None)
    took = runtime_started(page, 8)
    check("the runtime starts within about 2 s of consent", took is not None and took < 3.5, str(took))
    check("an action text of another case is not posted", mute(page, "toggle_mute") is False)
    view = page.value("call_state")
    check("the owner's view without a call is HIDDEN", view.get("phase") == "HIDDEN", rp.json_of(view))

    # Consent is kept: the next start brings the runtime up by itself.
    page.restart()
    took = runtime_started(page, 8)
    check("after a restart the runtime starts again", took is not None and took < 4, str(took))
    page.stop()
    check("the program ends with the call runtime running", rp.w.program_gone())


if __name__ == "__main__":
    sys.exit(rp.run("call_runtime", scenario))
