#!/usr/bin/env python3
"""Two real programs as two members of one group: each data folder is seeded
from talvir-test-group's stored clients with the key in the program's own
keyring (the second program on a session bus and keyring of its own, since
the program is single-instance per bus). Both run at once, each opens its
store persistently with the group in it (the first as its owner, the second
as a member), the key moved to the installation's
own entry; a restart opens it again.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    seeded_members_test.py <build-dir>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check


def opened_with_group(page, owner):
    """The store opened persistently, the group listed once: as the owner's
    group or as a membership."""
    want = (1, 0) if owner else (0, 1)
    st = page.wait_state(lambda s: s["persistence_active"] and (s["groups_count"], s["membership_count"]) == want, 20)
    now = page.state()
    return st is not None, rp.json_of({k: now.get(k) for k in ("persistence_active", "groups_count",
                                                                 "membership_count", "screen")}) + \
        f" startup_problem {rp.json_of(page.value('startup_problem'))}"


def entries(session_env=None):
    """Attribute sets of the keyring items of the program's service."""
    env_backup = dict(os.environ)
    try:
        if session_env:
            os.environ.update(session_env)
        return [ls.keyring_label(i) for i in ls.keyring_items()]
    finally:
        os.environ.clear()
        os.environ.update(env_backup)


def scenario(a, b, session):
    group = mb.make_group(2)
    check("the group has two members", len(group) == 2 and group[0]["group_id"] == group[1]["group_id"])
    ids = (mb.seed(a, group[0]), mb.seed(b, group[1]))
    check("each seed made an installation", all(len(i) == 32 for i in ids), str(ids))

    a.start()
    b.start()
    check("the first member opens its store with the group", *opened_with_group(a, owner=True))
    check("the second member opens its store with the group", *opened_with_group(b, owner=False))
    check("both programs run at once", rp.wait_for(lambda: len(rp.w.x_windows()) == 2, 10),
          str(rp.w.x_windows()))
    names_a = sorted(e.get("username", "") for e in entries())
    names_b = sorted(e.get("username", "") for e in entries(session.env))
    check("each keyring holds its own installation's entries, no plain key entry",
          names_a != names_b and all(ids[0] in n for n in names_a) and all(ids[1] in n for n in names_b)
          and "contour-enc-key" not in names_a + names_b, f"{names_a} {names_b}")

    b.restart()
    check("after a restart the second member opens it again", *opened_with_group(b, owner=False))
    b.stop()
    a.stop()
    check("both programs end", rp.w.program_gone())


if __name__ == "__main__":
    sys.exit(mb.run_pair("seeded_members", scenario))
