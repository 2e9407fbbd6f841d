#!/usr/bin/env python3
"""As join_late_test.py, up to the owner reading the late request and taking
nobody in; then the joiner follows the advice on its screen: the owner makes
a new code for the same slot, which is still free, and the joiner joins with
it. Each program ends with the group holding the joiner once, and the
relay's requests in the 30 s after the join stay few.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    join_late_new_code_test.py <build-dir>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import join_late_test as jl  # noqa: E402
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check


def new_code(owner, joiner, _session):
    relay = rp.Relay(args=("--log", "--hold", str(jl.HOLD_S)))
    try:
        old = jl.late_request(owner, joiner, relay)
        # The owner retires the shown code and makes a new one for the same slot.
        owner.click("invite_close_button")
        owner.wait_state(lambda s: s["overlay"] == "None", 10)
        check("the slot is free for a new code", owner.appears("slot_empty_2", 10))
        code = jl.open_invite(owner)
        check("a new code is shown", code != old, code)
        # As the join screen sends it; the boxes still hold the first code.
        joiner.dispatch("SubmitJoinByCodeNamed", {"code": code, "nickname": "Bea"})
        st = jl.joined(joiner)
        check("the joiner joins with the new code", st is not None, rp.json_of(joiner.state().get("last_error")))
        jl.held_once(owner, joiner)
        jl.quiet_after_join(relay, "join_late_new_code")
    finally:
        relay.close()


if __name__ == "__main__":
    sys.exit(mb.run_pair("join_late_new_code", new_code, ("late-owner", "late-joiner")))
