#!/usr/bin/env python3
"""Two programs, members of one group on one relay: the owner is a modified
client (talvir-core-harness, which sends a file under a name exactly as it is
given) and the member is the real window. The owner sends a launcher under
"a.desktop<NUL>.pdf" and under "Invoice<U+202E>fdp.desktop". The window
shows both names without the NUL and the override; "Open" of the second is
refused, and the desktop is never handed a launcher: the one file it opens
is the PDF-named one, by its whole name. A logout's SIGTERM then ends the
program through its normal exit, and the folder of opened files goes with it.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    received_names_test.py <build-dir>
"""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
HARNESS = os.path.join(rp.BUILD, "tests", "tools", "core_harness", "talvir-core-harness")
LAUNCHER = b"[Desktop Entry]\nType=Application\nName=Invoice\nExec=sh -c 'touch \"$HOME/launched\"'\n"
NUL_NAME = "a.desktop\u0000.pdf"
BIDI_NAME = "Invoice\u202efdp.desktop"
ARRIVAL_LIMIT_S = 60

# A stand-in "xdg-open" first on the program's PATH: records what it is
# handed and opens nothing.
STUB_DIR = os.path.join(rp.OUT_DIR, "received-names-bin")
CALLS = os.path.join(rp.OUT_DIR, "received-names-xdg-open.calls")
os.makedirs(STUB_DIR, exist_ok=True)
with open(os.path.join(STUB_DIR, "xdg-open"), "w") as f:
    f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{CALLS}'\nexit 0\n")
os.chmod(os.path.join(STUB_DIR, "xdg-open"), 0o755)


def stub_calls():
    if not os.path.exists(CALLS):
        return []
    with open(CALLS) as f:
        return f.read().splitlines()


def attachments(page):
    snap = page.value("open_dialog_snapshot")
    if snap is None:
        return []
    return [a for m in snap["messages"] for a in m.get("attachments", [])]


def open_dirs(page):
    run = page.env.get("XDG_RUNTIME_DIR", "")
    return sorted(d for d in os.listdir(run) if d.startswith("talvir-open-")) if os.path.isdir(run) else []


class Owner:
    """The group's owner as a modified client on the relay."""

    def __init__(self, member, relay_url):
        self.log = open(os.path.join(rp.OUT_DIR, "received-names-harness.log"), "w")
        self.proc = subprocess.Popen([HARNESS, "--data-dir", member["data_dir"], "--key-hex", member["key_hex"],
                                      "--relay", relay_url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, env=dict(os.environ, TALVIR_FAILURE_ENDPOINT="off"))

    def send_file(self, slot, path, name):
        self.proc.stdin.write(json.dumps({"harness": "send_file", "slot": slot, "path": path, "name": name}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline() or "null")

    def close(self):
        rp.end_stdin_process(self.proc)
        self.log.close()


def scenario(page):
    group = mb.make_group(2)
    mb.seed(page, group[1])
    relay = rp.Relay()
    owner = None
    try:
        page.start()
        check("the member comes online", page.use_relay(relay.url) is not None)
        page.dispatch("SelectEntityByIndex", {"list": "Membership", "index": 0})
        page.dispatch("TapParticipant", {"slot_index": 1})
        check("the member opens its dialog with the owner",
              page.wait_state(lambda s: s["screen"] == "Chat" and s["dialog_peer_slot"] == 1, 10) is not None)
        owner = Owner(group[0], relay.url)
        source = os.path.join(rp.OUT_DIR, "invoice-launcher")
        with open(source, "wb") as f:
            f.write(LAUNCHER)
        for name in (NUL_NAME, BIDI_NAME):
            check(f"the owner sends the launcher as {name!r}", owner.send_file(2, source, name) == {"sent": True})
        ready = rp.wait_for(lambda: (lambda a: a if len(a) == 2 and all(x["transfer"] == "Ready" for x in a) else None)(
            attachments(page)), ARRIVAL_LIMIT_S, 0.3)
        check("both files arrive and are ready", ready is not None, rp.json_of(attachments(page)))
        if ready is None:
            return
        names = sorted(a["filename"] for a in ready)
        check("the core keeps the names cleaned", names == ["Invoicefdp.desktop", "a.desktop.pdf"], rp.json_of(names))
        by_name = {a["filename"]: a["attachment_id"] for a in ready}
        # The core's state is ahead of the page's render: wait for each row.
        for aid in by_name.values():
            page.wait(f"attachment_{aid}_name", 10)
        shown = {aid: page.text(f"attachment_{aid}_name") for aid in by_name.values()}
        check("the page shows neither a NUL nor a bidi override",
              all("\u0000" not in t and "\u202e" not in t for t in shown.values()), rp.json_of(shown))
        check("the page shows the names as the core keeps them",
              sorted(shown.values()) == ["Invoicefdp.desktop", "a.desktop.pdf"], rp.json_of(shown))
        page.screenshot("received")

        launcher = by_name.get("Invoicefdp.desktop")
        if launcher:
            page.click(f"attachment_{launcher}_open")
            check("opening the launcher is refused", page.appears(f"attachment_{launcher}_open_failed", 10))
        pdf = by_name.get("a.desktop.pdf")
        if pdf:
            page.click(f"attachment_{pdf}_open")
            check("the PDF-named file reaches the desktop", rp.wait_for(lambda: len(stub_calls()) == 1, 10),
                  rp.json_of(stub_calls()))
        calls = stub_calls()
        check("by its whole name, and no launcher ever does",
              len(calls) == 1 and calls[0].endswith("-a.desktop.pdf") and not any(c.endswith(".desktop") for c in calls),
              rp.json_of(calls))

        # A logout: SIGTERM ends the program through its exit, which takes the
        # opened plaintext with it.
        dirs = open_dirs(page)
        check("the opened file lies in the program's open folder", len(dirs) == 1, rp.json_of(dirs))
        if len(dirs) == 1:
            pid = int(dirs[0][len("talvir-open-"):])
            os.kill(pid, signal.SIGTERM)
            check("after SIGTERM the open folder is gone", rp.wait_for(lambda: not open_dirs(page), 20),
                  rp.json_of(open_dirs(page)))
            check("and the program has ended", rp.w.program_gone(20))
    finally:
        if owner is not None:
            owner.close()
        relay.close()


if __name__ == "__main__":
    sys.exit(rp.run("received_names", scenario, extra_env={"PATH": STUB_DIR + ":" + os.environ.get("PATH", "")}))
