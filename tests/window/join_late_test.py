#!/usr/bin/env python3
"""Two real programs on one relay with a wake service: the owner of a group of
two shows a code and loses the relay (it is pointed at a dead address) while
the other program joins with the code. The joiner waits its time and is told
the invitation was not confirmed, with an offer to try again with the same
code. The owner is pointed back and reads the request late: it takes nobody
in. Then the joiner tries again with the same code (join_late_new_code_test.py
takes the other way: the owner makes a new code, the slot being still free),
and each program ends with the group holding the joiner once.

After the join, the relay's requests over the next 30 s stay few: the new
member acknowledges what it read and does not poll in a loop.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    join_late_test.py <build-dir>
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
# The joiner's wait for the answer (35 s) and the requests before it.
JOIN_LIMIT_S = 60
QUIET_WINDOW_S = 30
# The relay holds an empty read this long (a real one 30 s), so that the
# owner's read in flight when it loses the relay ends soon.
HOLD_S = 2
# Both programs together in the quiet window: their wake polls, connection
# ticks, the newcomer's name and picture exchange and its acknowledgements.
# Polling in a loop makes thousands.
QUIET_REQUEST_LIMIT = 150


def dead_address():
    """A loopback URL nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def occupied(page):
    parts = page.value("participants_of_active_entity") or []
    return [p["slot_index"] for p in parts if p["is_occupied"]]


def open_invite(owner):
    owner.click("slot_empty_2")
    st = owner.wait_state(lambda s: s["overlay"] == "InviteCode" and s["invite_code"], 10)
    if not st:
        raise rp.PageError("no invitation overlay from slot 2")
    return st["invite_code"]


def enter_code(joiner, code):
    joiner.click("invite_code_boxes")
    joiner.type("invite_code_hidden_input", code)
    if not rp.wait_for(lambda: "".join(joiner.text(f"invite_code_box_{i}") or "" for i in range(8)) == code, 10):
        raise rp.PageError(f"the code boxes do not show {code}")


def wait_join_end(joiner):
    """The page state once the first attempt has ended with a status."""
    return joiner.wait_state(lambda s: not s["join_in_progress"] and s["last_error"] is not None, JOIN_LIMIT_S)


def joined(joiner):
    return joiner.wait_state(lambda s: s["screen"] == "GroupFeedMember" and not s["join_in_progress"], JOIN_LIMIT_S)


def late_request(owner, joiner, relay):
    """Up to the owner reading the request after the joiner gave up; the code."""
    owner.start()
    rp.create_group(owner, relay.url, "Late", size=2)
    code = open_invite(owner)
    mb.open_join_screen(joiner, relay)
    # From here the owner's requests, its admission pass's among them, go
    # nowhere; a read of the code's mailbox already under way ends with the
    # relay's hold.
    owner.value("set_relay_server_url", {"url": dead_address()})
    time.sleep(HOLD_S + 1)

    enter_code(joiner, code)
    joiner.type("join_nickname_input", "Bea")
    if not rp.wait_for(lambda: joiner.enabled("join_submit_button"), 10):
        raise rp.PageError("the join button stays disabled")
    joiner.click("join_submit_button")
    st = wait_join_end(joiner)
    check("the joiner is told the invitation was not confirmed",
          st is not None and st["last_error"] == "InviteNotConfirmed" and st["screen"] == "JoinGroup",
          rp.json_of(st and [st["last_error"], st["screen"]]))
    check("beside the advice, an offer to try again with the same code",
          joiner.appears("join_error", 5) and joiner.appears("join_retry_button", 5),
          rp.json_of([joiner.text("join_error"), joiner.text("join_retry_button")]))
    joiner.screenshot("not-confirmed")

    acks_before = sum(1 for line in relay.requests() if line.startswith("POST /ack"))
    check("the owner comes back to the relay", owner.use_relay(relay.url, 30) is not None,
          rp.json_of(owner.state().get("connection")))
    # The owner's admission pass reads the request and sets it aside.
    set_aside = rp.wait_for(
        lambda: sum(1 for line in relay.requests() if line.startswith("POST /ack")) > acks_before, 30, 0.2)
    check("the owner reads the late request and acknowledges it", bool(set_aside))
    time.sleep(2)
    check("the owner has taken nobody in: slot 2 is free", occupied(owner) == [1], rp.json_of(occupied(owner)))
    check("the owner's code is still shown", owner.state()["invite_code"] == code,
          rp.json_of(owner.state()["invite_code"]))
    return code


def held_once(owner, joiner):
    check("the owner holds the joiner once",
          bool(rp.wait_for(lambda: occupied(owner) == [1, 2], 20)), rp.json_of(occupied(owner)))
    st = joiner.state()
    check("the joiner has the group, once",
          st["membership_count"] == 1 and occupied(joiner) == [1, 2],
          rp.json_of([st["membership_count"], occupied(joiner)]))


def quiet_after_join(relay, name):
    before = len(relay.requests())
    time.sleep(QUIET_WINDOW_S)
    lines = relay.requests()[before:]
    wake = sum(1 for line in lines if line.startswith("GET /wake"))
    inbox = sum(1 for line in lines if line.startswith("GET /inbox"))
    print(f"{name}: {len(lines)} relay requests in the {QUIET_WINDOW_S} s after the join "
          f"({wake} wake polls, {inbox} inbox reads)")
    check(f"at most {QUIET_REQUEST_LIMIT} relay requests in the {QUIET_WINDOW_S} s after the join",
          len(lines) <= QUIET_REQUEST_LIMIT, rp.json_of(lines[-20:]))


def retry_same_code(owner, joiner, _session):
    relay = rp.Relay(args=("--log", "--hold", str(HOLD_S)))
    try:
        late_request(owner, joiner, relay)
        joiner.click("join_retry_button")
        st = joined(joiner)
        check("the second try with the same code joins",
              st is not None, rp.json_of(joiner.state().get("last_error")))
        held_once(owner, joiner)
        joiner.screenshot("joined-same-code")
        quiet_after_join(relay, "join_late (same code)")
    finally:
        relay.close()


if __name__ == "__main__":
    sys.exit(mb.run_pair("join_late", retry_same_code, ("late-owner", "late-joiner")))
