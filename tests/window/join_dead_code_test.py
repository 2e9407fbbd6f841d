#!/usr/bin/env python3
"""Two real programs on one relay: the join screen while it waits, and codes
that died with their owner's program.

The owner of a group of two shows a code and loses the relay. The joiner
submits the code: the waiting line shows within a second, the join button is
off and a second submit sends nothing. The wait ends "not confirmed" with one
way on: the offer to try again with the same code, its advice saying so, and
the join button off. The second try shows the waiting line again, without the
old error, and Back leaves the screen while it waits.

Then the owner's program ends while it is still away from the relay: the
code's mailbox cannot be revoked then, so the next start revokes it. Last,
the owner, online, shows a new code and its program ends: that mailbox goes
at once. A join with either code is told at once that the invitation was not
found, with no offer to try again; the join button stays off, and a press
sends nothing, until the code in the boxes changes.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    join_dead_code_test.py <build-dir>
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import join_late_test as jl  # noqa: E402
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402
from tray_test import send_close  # noqa: E402

check = rp.check
# The waiting line after a press of Join.
WAITING_S = 1
# The answer to a join with a dead code.
NOT_FOUND_S = 5
# The relay holds an empty read this long, so that the owner's read in flight
# when it loses the relay ends soon.
HOLD_S = 2
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "i18n", "locales", "en.json"),
          encoding="utf-8") as f:
    EN = json.load(f)
BACKSPACE = "\ue003"


def join_posts(relay):
    return sum(1 for line in relay.requests() if line.startswith("POST /outbox"))


def revocations(relay):
    return sum(1 for line in relay.requests() if line.startswith("POST /mailbox/revoke"))


def press_join(joiner):
    """Clicks Join; the seconds until the waiting line shows, or None."""
    t0 = time.monotonic()
    joiner.click("join_submit_button")
    if not joiner.appears("join_waiting", WAITING_S):
        return None
    return time.monotonic() - t0


def windows():
    return {i for i, _, _ in rp.w.x_windows()}


def start_owner(owner, others):
    """Starts the owner's program; the id of its window, the one that is not
    among `others`."""
    owner.start()
    win = rp.wait_for(lambda: next(iter(windows() - others), None), 20)
    if not win:
        raise rp.PageError("the owner's window is not shown")
    return win


def end_program(owner, win):
    """Closes the owner's window as a user does; with no tray host the
    program ends."""
    send_close(win)
    if not rp.wait_for(lambda: win not in windows(), 20):
        raise rp.PageError("the owner's window stays after the close")
    owner.stop()


def not_found_at_once(joiner, relay, code, what):
    """From the main screen: a join with the code, on a fresh join screen."""
    open_join(joiner)
    jl.enter_code(joiner, code)
    joiner.type("join_nickname_input", "Bea")
    if not rp.wait_for(lambda: joiner.enabled("join_submit_button"), 10):
        raise rp.PageError("the join button stays disabled")
    t0 = time.monotonic()
    joiner.click("join_submit_button")
    st = joiner.wait_state(lambda s: not s["join_in_progress"] and s["last_error"] is not None, 60)
    took = time.monotonic() - t0
    print(f"{what}: answered in {took:.1f} s")
    check(f"{what}: the join is told the invitation was not found within {NOT_FOUND_S} s",
          st is not None and st["last_error"] == "InviteNotFound" and took <= NOT_FOUND_S,
          rp.json_of([st and st["last_error"], round(took, 1)]))
    check(f"{what}: the advice shows, with no offer to try again",
          joiner.appears("join_error", 5) and not joiner.find("join_retry_button"),
          rp.json_of([joiner.text("join_error"), bool(joiner.find("join_retry_button"))]))
    check(f"{what}: the advice asks for a new code and the join button is off for the dead one",
          joiner.text("join_error") == EN["join.error.not_found"] and not joiner.enabled("join_submit_button"),
          rp.json_of([joiner.text("join_error"), joiner.enabled("join_submit_button")]))
    joiner.screenshot(what.replace(" ", "-"))
    posts = join_posts(relay)
    try:
        joiner.click("join_submit_button")
    except RuntimeError:
        pass  # the driver may refuse to click a disabled button
    # Another last symbol: the boxes hold another code.
    joiner.type("invite_code_hidden_input", BACKSPACE + ("M" if code[-1] != "M" else "K"))
    check(f"{what}: another code in the boxes turns the join button on",
          bool(rp.wait_for(lambda: joiner.enabled("join_submit_button"), 5)))
    check(f"{what}: the press on the dead code sent nothing", join_posts(relay) == posts and
          not joiner.state()["join_in_progress"], rp.json_of(join_posts(relay) - posts))


def open_join(joiner):
    joiner.click("join_group_button")
    if not joiner.wait_state(lambda s: s["screen"] == "JoinGroup", 10):
        raise rp.PageError("the join screen did not open")


def scenario(owner, joiner, _session):
    relay = rp.Relay(args=("--log", "--hold", str(HOLD_S)))
    try:
        owner_win = start_owner(owner, set())
        rp.create_group(owner, relay.url, "Dead", size=2)
        code = jl.open_invite(owner)
        mb.open_join_screen(joiner, relay)
        joiner_win = rp.wait_for(lambda: next(iter(windows() - {owner_win}), None), 20)
        if not joiner_win:
            raise rp.PageError("the joiner's window is not shown")
        owner.value("set_relay_server_url", {"url": jl.dead_address()})
        time.sleep(HOLD_S + 1)

        jl.enter_code(joiner, code)
        joiner.type("join_nickname_input", "Bea")
        if not rp.wait_for(lambda: joiner.enabled("join_submit_button"), 10):
            raise rp.PageError("the join button stays disabled")
        posts = join_posts(relay)
        took = press_join(joiner)
        check(f"the waiting line shows within {WAITING_S} s of Join", took is not None, rp.json_of(took))
        print(f"waiting line after {took if took is None else round(took, 2)} s")
        check("while it waits the join button is off", not joiner.enabled("join_submit_button"))
        joiner.dispatch("SubmitJoinByCodeNamed", {"code": code, "nickname": "Bea"})
        st = jl.wait_join_end(joiner)
        check("the wait ends not confirmed", st is not None and st["last_error"] == "InviteNotConfirmed",
              rp.json_of(st and st["last_error"]))
        check("a second submit while it waited sent nothing: one join request",
              join_posts(relay) - posts == 1, rp.json_of(join_posts(relay) - posts))
        if not joiner.appears("join_retry_button", 5):
            raise rp.PageError("no offer to try again with the same code")
        check("not confirmed: one way on, the offer to try again, with advice that fits it and Join off",
              joiner.text("join_error") == EN["join.error.not_confirmed_yet"]
              and not joiner.enabled("join_submit_button"),
              rp.json_of([joiner.text("join_error"), joiner.enabled("join_submit_button")]))
        joiner.screenshot("not-confirmed")
        check("the owner's code overlay says the program is off the relay",
              owner.appears("invite_no_connection", 15) and owner.state()["connection"] != "Online",
              rp.json_of(owner.state()["connection"]))
        owner.screenshot("code-off-relay")

        t0 = time.monotonic()
        joiner.click("join_retry_button")
        waiting = joiner.appears("join_waiting", WAITING_S)
        check(f"the second try shows the waiting line within {WAITING_S} s", bool(waiting),
              rp.json_of(round(time.monotonic() - t0, 2)))
        check("the old not-confirmed advice has gone during the new wait", not joiner.find("join_error"),
              rp.json_of(joiner.text("join_error")))
        joiner.screenshot("waiting-again")
        joiner.click("join_back")
        left = joiner.wait_state(lambda s: s["screen"] != "JoinGroup", WAITING_S)
        check("Back leaves the join screen while it waits", left is not None,
              rp.json_of(joiner.state()["screen"]))

        # The owner's program ends away from the relay: the code's mailbox
        # is revoked at its next start.
        before = revocations(relay)
        end_program(owner, owner_win)
        owner_win = start_owner(owner, {joiner_win})
        check("the owner comes back to the relay", owner.use_relay(relay.url, 30) is not None)
        check("its next start revokes the dead code's mailbox",
              bool(rp.wait_for(lambda: revocations(relay) > before, 15, 0.2)))
        # The second try's wait runs out meanwhile.
        if not joiner.wait_state(lambda s: not s["join_in_progress"], 60):
            raise rp.PageError("the second try does not end")
        not_found_at_once(joiner, relay, code, "a code whose program ended offline")
        joiner.click("join_back")
        if not joiner.wait_state(lambda s: s["screen"] != "JoinGroup", 10):
            raise rp.PageError("Back does not leave the join screen")

        # Online, the program's end revokes at once.
        fresh = jl.open_invite(owner)
        end_program(owner, owner_win)
        not_found_at_once(joiner, relay, fresh, "a code whose program ended online")
    finally:
        relay.close()


if __name__ == "__main__":
    sys.exit(mb.run_pair("join_dead_code", scenario, ("dead-owner", "dead-joiner")))
