#!/usr/bin/env python3
"""Two real programs, members of one group, on one relay; the member (B) has
its dialog with the owner (A) open. While B's window has the focus, A's
message arrives read and raises no notification. Once the focus has moved to
A's window, B's window no longer counts as looked at: A's next message raises
a notification on B's session bus (watched there) with the fixed texts, and
stays unread until B's window has the focus again.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    background_window_test.py <build-dir>
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "i18n", "locales", "en.json")) as f:
    EN = json.load(f)
ARRIVAL_LIMIT_S = 20
# The shade looks at the totals at least every 800 ms.
NOTICE_LIMIT_S = 10


def messages(page):
    snap = page.value("open_dialog_snapshot")
    return [] if snap is None else snap["messages"]


def message(page, text):
    return next((m for m in messages(page) if m["text"] == text), None)


def open_dialog(page, member_list, slot):
    page.dispatch("SelectEntityByIndex", {"list": member_list, "index": 0})
    page.dispatch("TapParticipant", {"slot_index": slot})
    return page.wait_state(lambda s: s["screen"] == "Chat" and s["dialog_peer_slot"] == slot, 10)


def focus(wid):
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, capture_output=True, timeout=30)


def focused(page):
    return page.value("test_window_state").get("focused") is True


def notify_calls(watch):
    return watch.text().count("member=Notify")


def scenario(a, b, session):
    relay = rp.Relay()
    watch = mb.NotifyWatch(session.env, "background-b")
    try:
        exchange(a, b, relay, watch)
    finally:
        watch.close()
        relay.close()


def exchange(a, b, relay, watch):
    group = mb.make_group(2)
    mb.seed(a, group[0])
    mb.seed(b, group[1])
    a.start()
    wins = rp.wait_for(lambda: [x[0] for x in rp.w.x_windows()], 10)
    if len(wins or []) != 1:
        raise rp.PageError(f"A's window: {wins}")
    wid_a = wins[0]
    b.start()
    wins = rp.wait_for(lambda: [x[0] for x in rp.w.x_windows() if x[0] != wid_a], 10)
    if len(wins or []) != 1:
        raise rp.PageError(f"B's window: {wins}")
    wid_b = wins[0]
    for page, name in ((a, "the owner"), (b, "the member")):
        check(f"{name} comes online", page.use_relay(relay.url) is not None,
              rp.json_of(page.state().get("connection")))
    check("the owner opens its dialog with the member", open_dialog(a, "Groups", 2) is not None)
    check("the member opens its dialog with the owner", open_dialog(b, "Membership", 1) is not None)

    # In view: read on arrival, nothing announced.
    focus(wid_b)
    check("B's window has the focus", rp.wait_for(lambda: focused(b), 5), rp.json_of(b.value("test_window_state")))
    before = notify_calls(watch)
    a.dispatch("SendMessage", {"peer_slot_index": 2, "text": "while looking"})
    seen = rp.wait_for(lambda: message(b, "while looking"), ARRIVAL_LIMIT_S, 0.2)
    check("the first message reaches B", seen is not None, rp.json_of(messages(b)))
    check("and arrives read in the window B looks at", bool(seen) and seen["is_read"] is True, rp.json_of(seen))

    # Out of view: the focus goes to A's window; B's dialog stays open.
    focus(wid_a)
    check("B's window has lost the focus", rp.wait_for(lambda: not focused(b), 5),
          rp.json_of(b.value("test_window_state")))
    check("B still shows the dialog", b.state()["screen"] == "Chat")
    t0 = time.monotonic()
    at_send = notify_calls(watch)
    a.dispatch("SendMessage", {"peer_slot_index": 2, "text": "while away"})
    away = rp.wait_for(lambda: message(b, "while away"), ARRIVAL_LIMIT_S, 0.2)
    check("the second message reaches B", away is not None, rp.json_of(messages(b)))
    check("and stays unread behind the other window", bool(away) and away["is_read"] is False, rp.json_of(away))
    noticed = rp.wait_for(lambda: notify_calls(watch) > at_send, NOTICE_LIMIT_S, 0.2)
    check("a notification is raised on B's bus", noticed, watch.text()[-600:])
    # That notification is the marker: the shade saw the first message long
    # before it, and raised nothing for it, then or since.
    check("no notification for the first message", at_send == before and notify_calls(watch) == before + 1,
          watch.text()[-600:])
    if noticed:
        print(f"background_window: notified {time.monotonic() - t0:.1f} s after the send")
        text = watch.text()
        check("with the fixed title and body only",
              f'"{EN["notifications.obfuscated_body"]}"' in text and '"mail-unread"' in text
              and "while away" not in text, text[-900:])
    # A later message is the marker: once it has reached B's open dialog,
    # B's core has gone through the dialog again after the first, and read
    # neither of them.
    a.dispatch("SendMessage", {"peer_slot_index": 2, "text": "later, still away"})
    later = rp.wait_for(lambda: message(b, "later, still away"), ARRIVAL_LIMIT_S, 0.2)
    check("a later message reaches B", later is not None, rp.json_of(messages(b)))
    check("and stays unread too", bool(later) and later["is_read"] is False, rp.json_of(later))
    still = message(b, "while away")
    check("the message before it is still unread", bool(still) and still["is_read"] is False, rp.json_of(still))

    # Back in view: the dialog shown is read.
    focus(wid_b)
    check("B's window has the focus again", rp.wait_for(lambda: focused(b), 5))
    back = rp.wait_for(lambda: (lambda m: m if m and m["is_read"] else None)(message(b, "while away")), 10, 0.2)
    check("the message is read once B's window is back", back is not None, rp.json_of(message(b, "while away")))
    b.stop()
    a.stop()
    check("both programs end", rp.w.program_gone())


if __name__ == "__main__":
    sys.exit(mb.run_pair("background_window", scenario, ("background-a", "background-b")))
