#!/usr/bin/env python3
"""Two real programs, members of one group, on a relay without a wake
service (its wake requests are answered 404, and an empty inbox read is held
as a real relay holds it): a message from each reaches the other within a few
seconds, though no wake service ever reports news.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    no_wake_test.py <build-dir>
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
# The page's connection tick (5 s) rings a receiver pass, which fetches every
# inbox while the wake service is down (at most once a second); one request
# and a little room for a loaded machine.
ARRIVAL_LIMIT_S = 8


def texts(page):
    snap = page.value("open_dialog_snapshot")
    return [] if snap is None else [m["text"] for m in snap["messages"]]


def open_dialog(page, member_list, slot):
    page.dispatch("SelectEntityByIndex", {"list": member_list, "index": 0})
    page.dispatch("TapParticipant", {"slot_index": slot})
    return page.wait_state(lambda s: s["screen"] == "Chat" and s["dialog_peer_slot"] == slot, 10)


def arrival(sender, slot, receiver, text):
    """Seconds until the text sent by `sender` in its dialog with `slot` shows
    in the receiver's open dialog; None when it does not within the limit."""
    t0 = time.monotonic()
    sender.dispatch("SendMessage", {"peer_slot_index": slot, "text": text})
    got = rp.wait_for(lambda: text in texts(receiver), ARRIVAL_LIMIT_S, 0.1)
    return time.monotonic() - t0 if got else None


def scenario(a, b, _session):
    relay = rp.Relay(args=("--no-wake", "--log"))
    try:
        exchange(a, b, relay)
    finally:
        relay.close()


def exchange(a, b, relay):
    group = mb.make_group(2)
    mb.seed(a, group[0])
    mb.seed(b, group[1])
    a.start()
    b.start()
    for page, name in ((a, "the owner"), (b, "the member")):
        check(f"{name} comes online on the relay without wake", page.use_relay(relay.url) is not None,
              rp.json_of(page.state().get("connection")))
    check("the owner opens its dialog with the member", open_dialog(a, "Groups", 2) is not None,
          rp.json_of({k: a.state().get(k) for k in ("screen", "dialog_peer_slot")}))
    check("the member opens its dialog with the owner", open_dialog(b, "Membership", 1) is not None,
          rp.json_of({k: b.state().get(k) for k in ("screen", "dialog_peer_slot")}))

    there = arrival(a, 2, b, "from the owner")
    check("the owner's message reaches the member", there is not None, rp.json_of(texts(b)))
    back = arrival(b, 1, a, "from the member")
    check("the member's answer reaches the owner", back is not None, rp.json_of(texts(a)))
    print(f"no_wake: arrival {there and round(there, 2)} s one way, {back and round(back, 2)} s back")
    wake = [line for line in relay.requests() if " /wake" in line]
    check("the wake service was asked for and answered 404 every time",
          bool(wake) and all(" 404" in line for line in wake), rp.json_of(wake[:5]))
    b.stop()
    a.stop()
    check("both programs end", rp.w.program_gone())


if __name__ == "__main__":
    sys.exit(mb.run_pair("no_wake", scenario, ("no-wake-a", "no-wake-b")))
