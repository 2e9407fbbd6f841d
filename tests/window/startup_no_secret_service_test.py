#!/usr/bin/env python3
"""A start in a session with no Secret Service at all: the program comes up
in memory and the page says that no keyring answers, what becomes of the
data, and offers to go on in memory (with the in-memory notice) or to try
again; once a keyring service runs, trying again opens a persistent store.

The program gets a session bus of its own that activates nothing, so no
keyring can start on demand.

    startup_no_secret_service_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402
import startup_support as ss  # noqa: E402

check = rp.check
BARE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bare_bus(scratch):
    """A session bus with no service files: (process, address)."""
    config = os.path.join(scratch, "bus.conf")
    with open(config, "w") as f:
        f.write(BARE_BUS.format(dir=scratch))
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    return bus, bus.stdout.readline().strip()


def start_keyring_service(scratch, address):
    """gnome-keyring's Secret Service on that bus, unlocked, with a home of its
    own: its process id, or None when it did not come up."""
    home = os.path.join(scratch, "keyring-home")
    run = os.path.join(scratch, "keyring-run")
    os.makedirs(home)
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, HOME=home, XDG_RUNTIME_DIR=run,
               XDG_DATA_HOME=os.path.join(home, ".local/share"))
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=ss.KEYRING_PASSWORD,
                   env=env, capture_output=True, text=True, check=True, timeout=30)

    def unlocked():
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
             "string:org.freedesktop.Secret.Collection", "string:Locked"],
            env=env, capture_output=True, text=True, timeout=10)
        return "boolean false" in out.stdout
    if not rp.wait_for(unlocked, 10):
        return None
    return keyring_pid(home)


def keyring_pid(home):
    """The daemon started with that home."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"gnome-keyring-daemon" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def scenario(page, scratch, address):
    st = page.start()
    check("the program runs in memory", st["persistence_active"] is False, rp.json_of(st))
    ss.check_problem_screen(page, "keyring_unavailable", "startup.cause_keyring_unavailable")
    page.screenshot("no_secret_service")
    ss.go_on_in_memory(page)

    page.restart()
    check("a new start without a keyring asks again", page.appears("startup_problem", 20))
    keyring = start_keyring_service(scratch, address)
    check("a keyring service comes up on the session bus", keyring is not None)
    pid, first_driver, driver = ss.retry_start(page)
    try:
        st = page.wait_state(lambda s: s["persistence_active"] is True, 20)
        check("after trying again the store opens", st is not None, rp.json_of(page.state()))
        check("the screen and the in-memory notice are gone",
              page.appears("main_screen", 10) and page.find("startup_problem") is None
              and page.find("persistence_inactive_indicator") is None)
        check("the new keyring holds the installation's data key",
              any(ls.keyring_label(i).get("username", "").startswith("contour-enc-key") for i in ls.keyring_items()))
    finally:
        ls.close_restarted(page, first_driver, driver, pid)
        if keyring is not None:
            os.kill(keyring, signal.SIGTERM)


def main():
    scratch = tempfile.mkdtemp(prefix="bare-bus-", dir=rp.OUT_DIR)
    bus, address = start_bare_bus(scratch)
    # The program, its driver and the keyring queries all use this bus.
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    try:
        return rp.run("startup_no_secret_service", lambda page: scenario(page, scratch, address))
    finally:
        bus.terminate()
        bus.wait(10)


if __name__ == "__main__":
    sys.exit(main())
