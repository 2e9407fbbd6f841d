"""Programs that start as members of one group: talvir-test-group makes the
group's stored clients, talvir-desktop-seed gives each program's data folder
one of them with its key in that program's keyring. A second program runs on
a session bus of its own (the program is single-instance per bus) with a
gnome-keyring of its own.

    import members as mb
    group = mb.make_group(2)
    session = mb.PrivateSession("b")
    b = rp.RealPage(name="b", extra_env=session.env)
    mb.seed(b, group[1])
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_page as rp  # noqa: E402

TOOLS = os.path.join(rp.BUILD, "tests", "tools")
KEYRING_PASSWORD = "talvir-test-password"


def make_group(n):
    """The members' lines of talvir-test-group (data_dir, key_hex, pid, ...)."""
    root = tempfile.mkdtemp(prefix="group-", dir=rp.OUT_DIR)
    out = subprocess.run([os.path.join(TOOLS, "test_group", "talvir-test-group"), os.path.join(root, "m"), str(n)],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise rp.PageError(f"talvir-test-group: {out.stderr.strip()}")
    return [json.loads(line) for line in out.stdout.splitlines()]


def seed(page, member):
    """Gives the page's (not yet started) data folder the member, the key in
    the keyring of the page's session; the installation id."""
    out = subprocess.run([os.path.join(TOOLS, "desktop_seed", "talvir-desktop-seed"), member["data_dir"],
                          member["key_hex"], page.data_dir], capture_output=True, text=True, env=page.env, timeout=60)
    if out.returncode != 0:
        raise rp.PageError(f"talvir-desktop-seed: {out.stderr.strip()}")
    return out.stdout.strip()


def open_join_screen(page, relay):
    """Starts the program online on the test relay, consents and opens the join screen."""
    page.start()
    # Joining is offered only online.
    if not page.use_relay(relay.url):
        raise rp.PageError("the program did not come online on the test relay")
    page.click("consent_checkbox")
    if not page.wait_state(lambda s: s["consent_given"]):
        raise rp.PageError("consent not given")
    if not rp.wait_for(lambda: page.enabled("join_group_button"), 10):
        raise rp.PageError("the join button stays disabled")
    page.click("join_group_button")
    if not page.wait_state(lambda s: s["screen"] == "JoinGroup", 10):
        raise rp.PageError("the join screen did not open")


class PrivateSession:
    """A session bus of its own with an unlocked Secret Service on it."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix=f"{name}-session-", dir=rp.OUT_DIR)
        run = os.path.join(self.root, "run")
        os.makedirs(run, mode=0o700)
        self.log = open(os.path.join(rp.OUT_DIR, f"{name}-session.log"), "w")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.keyring = None
        address = self.bus.stdout.readline().strip()
        if not address:
            self.close()
            raise rp.PageError("the private dbus-daemon did not start")
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": run}
        home = os.path.join(self.root, "keyring-home")
        os.makedirs(home)
        env = dict(os.environ, **self.env, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        # A fresh keyring needs a non-empty password; the daemon reads it first.
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=self.log, env=env)
        self.keyring.stdin.write(KEYRING_PASSWORD.encode())
        self.keyring.stdin.close()
        if not rp.wait_for(self.unlocked, 10, 0.05):
            self.close()
            raise rp.PageError("the private Secret Service did not come up unlocked")

    def unlocked(self):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                              "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                              "string:org.freedesktop.Secret.Collection", "string:Locked"],
                             capture_output=True, text=True, env=dict(os.environ, **self.env), timeout=10)
        return out.returncode == 0 and "boolean false" in out.stdout

    def close(self):
        for p in (self.keyring, self.bus):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()


class NotifyWatch:
    """The Notify calls on a session bus, as dbus-monitor prints them."""

    def __init__(self, env, name):
        self.path = os.path.join(rp.OUT_DIR, f"notify-{name}.log")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--session",
                                      "interface='org.freedesktop.Notifications',member='Notify'"],
                                     stdout=self.out, stderr=subprocess.STDOUT, env=dict(os.environ, **env))

    def text(self):
        with open(self.path) as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.out.close()


def run_pair(name, scenario, pages=("member-a", "member-b")):
    """Runs scenario(a, b, session) on two fresh programs named `pages`, the
    second on its own session bus and keyring; reports and gives the exit
    code."""
    t0 = time.monotonic()
    a = b = session = None
    try:
        session = PrivateSession(pages[1])
        a = rp.RealPage(name=pages[0])
        b = rp.RealPage(name=pages[1], extra_env=session.env)
        scenario(a, b, session)
    except Exception as e:  # noqa: BLE001 - report and fail
        rp.w.failures.append(f"{name}: {e}")
        print(f"FAIL {name}: {e}")
        for p in (a, b):
            if p is not None and p.wd.session:
                p.screenshot("failure")
    finally:
        for p in (b, a):
            if p is not None:
                p.close()
        if session is not None:
            session.close()
    print(f"{name}: {rp.w.passed} passed, {len(rp.w.failures)} failed, {time.monotonic() - t0:.1f} s")
    return 1 if rp.w.failures else 0
