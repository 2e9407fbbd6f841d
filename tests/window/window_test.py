#!/usr/bin/env python3
"""Window tests: the real window under Xvfb, driven through WebKitWebDriver.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    window_test.py <build-dir> [--measure]
"""
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BUILD = os.path.abspath(sys.argv[1])
DESKTOP = os.path.join(BUILD, "desktop")
PLACEHOLDER_BIN = os.path.join(DESKTOP, "talvir-desktop-placeholder")
REAL_BIN = os.path.join(DESKTOP, "talvir-desktop")
OUT_DIR = os.environ.get("TALVIR_WINDOW_OUT") or tempfile.mkdtemp(prefix="talvir-window-")
SINGLE_INSTANCE_NAME = "app.talvir.desktop.SingleInstance"

failures = []
passed = 0


def check(name, cond, detail=""):
    global passed
    if cond:
        passed += 1
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name} {detail}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_program(parent, binary):
    """The pid of the process of parent's that runs binary, or None."""
    want = os.path.realpath(binary)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent and os.path.realpath(f"/proc/{name}/exe") == want:
                return int(name)
        except (OSError, ValueError, IndexError):
            continue
    return None


def pid_running(pid):
    """False once the process has ended (a zombie has ended too)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def program_ended(pid, timeout, name="the program outlived its driver"):
    """Waits until the process has ended; a failure named `name` and the
    process killed when it has not within timeout seconds."""
    if pid is None or wait_for(lambda: not pid_running(pid), timeout):
        return True
    failures.append(name)
    print(f"FAIL {name} (pid {pid}, {timeout} s)")
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
    return False


class WebDriver:
    def __init__(self, env=None, log_name="webdriver.log", target=None):
        # The driver starts the browser process with its own environment;
        # with a target it drives a program already running there instead.
        self.port = free_port()
        self.log_path = os.path.join(OUT_DIR, log_name)
        self.log = open(self.log_path, "w")
        argv = ["WebKitWebDriver", f"--port={self.port}"] + ([f"--target={target}"] if target else [])
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self.program = None  # the pid of the program the session started
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                self.request("GET", "/status")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"null")
            raise RuntimeError(f"{method} {path}: {payload}") from None

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        r = self.request("POST", "/session", caps, timeout=60)
        self.session = r["value"]["sessionId"]
        self.found_program(binary)

    def found_program(self, binary):
        """Records the pid of the program that the new session started."""
        self.program = wait_for(lambda: child_program(self.proc.pid, binary), 10)
        if not self.program:
            print(f"note: no process of the driver's runs {binary}")

    def end_session(self):
        """DELETE of the session; True when the driver answered it."""
        if not self.session:
            return True
        try:
            self.request("DELETE", self.s(""), timeout=20)
            return True
        except Exception as e:  # noqa: BLE001 - reported by the caller
            print(f"note: closing the session: {e}")
            return False
        finally:
            self.session = None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})["value"]

    def execute_async(self, script, *args):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)})["value"]

    def stop(self):
        """Ends the session, then the driver; the program it started must be
        gone within 10 s of that."""
        program, self.program = self.program, None
        self.end_session()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        program_ended(program, 10)


def x_windows(title="TALVIR"):
    """Mapped top-level X windows with this title: list of (id, w, h)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "([^"]*)".*?(\d+)x(\d+)\+', line)
        if not m or m.group(2) != title:
            continue
        info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            found.append((m.group(1), int(m.group(3)), int(m.group(4))))
    return found


def single_instance_free():
    """True once no program holds the single-instance name on the session
    bus. A program whose window has gone may still hold it while it ends,
    and a start in that moment hands over to it and ends at once."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.NameHasOwner", f"string:{SINGLE_INSTANCE_NAME}"],
                         capture_output=True, text=True, timeout=10)
    return out.returncode == 0 and "boolean false" in out.stdout


def program_gone(timeout=10):
    """Waits until the program's window and its bus name have both gone."""
    return wait_for(lambda: not x_windows() and single_instance_free(), timeout)


def normal_hints(win_id):
    out = subprocess.run(["xprop", "-id", win_id, "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    mins = re.search(r"minimum size: (\d+) by (\d+)", out)
    maxs = re.search(r"maximum size: (\d+) by (\d+)", out)
    return (tuple(map(int, mins.groups())) if mins else None, tuple(map(int, maxs.groups())) if maxs else None)


def wait_for(fn, timeout=20, step=0.1):
    deadline = time.time() + timeout
    value = fn()
    while not value and time.time() < deadline:
        time.sleep(step)
        value = fn()
    return value


INVOKE = """
const [cmd, args, done] = arguments;
window.__talvir_page.invoke(cmd, args).then(
  (v) => done({ok: true, value: v instanceof Uint8Array ? {bytes: Array.from(v.slice(0, 8)), length: v.length} : v}),
  (e) => done({ok: false, error: e}));
"""


def invoke(wd, cmd, args=None):
    return wd.execute_async(INVOKE, cmd, args or {})


def test_placeholder_window(wd):
    wd.start(PLACEHOLDER_BIN, ["--automation"])
    url = wd.request("GET", wd.s("/url"))["value"]
    check("page served from the app scheme", url.startswith("talvir://localhost/"), url)
    state = wait_for(lambda: wd.execute("return document.body.dataset.appState || null;"))
    check("page's first app_state answered", bool(state) and json.loads(state).get("screen") == "Main", str(state))

    wins = wait_for(x_windows)
    check("one window titled TALVIR", len(wins) == 1, str(wins))
    if wins:
        win_id, w, h = wins[0]
        check("window opens at 420 x 760", (w, h) == (420, 760), f"{w}x{h}")
        mins, maxs = normal_hints(win_id)
        check("size limits 420x380 .. 420x760", mins == (420, 380) and maxs == (420, 760), f"{mins} {maxs}")
        for want, got in (((900, 900), (420, 760)), ((300, 200), (420, 380)), ((420, 500), (420, 500))):
            wd.request("POST", wd.s("/window/rect"), {"width": want[0], "height": want[1]})
            size = wait_for(lambda: next(((ww, hh) for _, ww, hh in x_windows() if (ww, hh) == got), None), 5)
            check(f"resize to {want} is held at {got}", size == got, str(x_windows()))
        wd.request("POST", wd.s("/window/rect"), {"width": 420, "height": 760})

    # Answers, failures and the shell's refusals.
    r = invoke(wd, "test_echo", {"a": 1, "nested": {"list": [1, "two", None]}, "text": "ünï"})
    check("command answer round trip", r == {"ok": True, "value": {"a": 1, "nested": {"list": [1, "two", None]},
                                                                     "text": "ünï"}}, str(r))
    r = invoke(wd, "test_fail", {"error": {"code": 7, "why": "x"}})
    check("failure keeps its JSON value", r == {"ok": False, "error": {"code": 7, "why": "x"}}, str(r))
    for name in ("nope", "App_state", "app_state "):
        r = invoke(wd, name)
        check(f"unknown name {name!r} refused", r["ok"] is False and "not found" in str(r["error"]), str(r))
    r = invoke(wd, "test_bytes", {"length": "12"})
    check("bad argument refused naming the key",
          r["ok"] is False and "`length`" in r["error"] and "test_bytes" in r["error"], str(r))

    # Byte answers arrive whole.
    r = wd.execute_async("""
      const done = arguments[0];
      window.__talvir_page.invoke('test_bytes', {length: 300001}).then((b) => {
        let bad = -1;
        for (let i = 0; i < b.length; i++) if (b[i] !== ((i * 7 + 3) & 255)) { bad = i; break; }
        done({type: Object.prototype.toString.call(b), length: b.length, bad});
      }, (e) => done({error: e}));""")
    check("byte answer intact", r == {"type": "[object Uint8Array]", "length": 300001, "bad": -1}, str(r))
    r = invoke(wd, "test_bytes", {"length": 0})
    check("empty byte answer", r == {"ok": True, "value": {"bytes": [], "length": 0}}, str(r))

    # Events, in order.
    r = wd.execute_async("""
      const done = arguments[0];
      const got = [];
      window.__talvir_page.listen('test_evt', (e) => got.push(e.payload.seq)).then(async (off) => {
        await window.__talvir_page.invoke('test_event', {name: 'test_evt', count: 200});
        const t0 = Date.now();
        while (got.length < 200 && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 20));
        off();
        done(got);
      });""")
    check("events arrive, in order", r == list(range(200)), str(r)[:200])

    # A channel: JSON and byte messages from two threads, in order.
    r = wd.execute_async("""
      const done = arguments[0];
      const got = [];
      const ch = new window.__talvir_page.Channel((m) => got.push(m));
      window.__talvir_page.invoke('test_channel', {channel: ch, count: 60, bytesEvery: 4}).then(async () => {
        const t0 = Date.now();
        while (got.length < 60 && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 20));
        done(got.map((m, i) => {
          if (m instanceof Uint8Array) {
            for (let k = 0; k < m.length; k++) if (m[k] !== ((k + i) & 255)) return 'bad bytes ' + i;
            return m.length === 3000 ? 'b' + i : 'short ' + i;
          }
          return m.seq === i ? 'j' + i : 'out of order ' + JSON.stringify(m);
        }));
      }, (e) => done(['failed ' + e]));""")
    want = [("b" if i % 4 == 3 else "j") + str(i) for i in range(60)]
    check("channel messages arrive in order, bytes intact", r == want, str(r)[:300])

    # Built-in commands: what the grant allows, and nothing else.
    r = invoke(wd, "plugin:window|title")
    check("built-in window title allowed", r == {"ok": True, "value": "TALVIR"}, str(r))
    for name in ("plugin:window|set_title", "plugin:dialog|open", "plugin:updater|check"):
        r = invoke(wd, name, {"title": "x"})
        check(f"built-in {name} refused", r["ok"] is False and "not allowed" in str(r["error"]), str(r))
    r = wd.execute_async("""
      const done = arguments[0];
      setTimeout(() => Notification.requestPermission().then((p) => done([Notification.permission, p])), 300);""")
    check("notification object asks the shell", r == ["granted", "granted"], str(r))

    # Messages from anything but this load's main frame are refused.
    r = wd.execute_async("""
      const done = arguments[0];
      // The shell answers with the envelope's JSON text.
      const envelope = (r) => (typeof r === 'string' ? JSON.parse(r) : r);
      window.webkit.messageHandlers.talvir.postMessage({token: 'f00d', cmd: 'test_echo', args: {}}).then(envelope).then(done);""")
    check("wrong load token refused", r.get("ok") is False and "current page load" in r.get("error", ""), str(r))
    r = wd.execute_async("""
      const done = arguments[0];
      // The shell answers with the envelope's JSON text.
      const envelope = (r) => (typeof r === 'string' ? JSON.parse(r) : r);
      window.webkit.messageHandlers.talvir.postMessage({cmd: 'test_echo', args: {}}).then(envelope).then(done);""")
    check("missing load token refused", r.get("ok") is False, str(r))
    r = wd.execute_async("""
      const done = arguments[0];
      // The shell answers with the envelope's JSON text.
      const envelope = (r) => (typeof r === 'string' ? JSON.parse(r) : r);
      const f = document.createElement('iframe');
      document.body.appendChild(f);
      setTimeout(() => {
        const w = f.contentWindow;
        const handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.talvir;
        if (!handler) { done('no handler in the frame'); return; }
        handler.postMessage({token: 'f00d', cmd: 'test_echo', args: {}}).then((r) => done(envelope(r)), (e) => done('' + e));
      }, 200);""")
    check("a sub-frame cannot reach the IPC handler", r == "no handler in the frame", str(r))

    # Navigation away and new windows are refused.
    # The shell's note of its refusal is the marker: the URL is read after it.
    wd.execute("location.href = 'https://example.invalid/'; return null;")
    refused = wait_for(lambda: "navigation refused: https://example.invalid/" in open(wd.log_path).read(), 10)
    url = wd.request("GET", wd.s("/url"))["value"]
    check("navigation off the app origin refused", refused and url.startswith("talvir://localhost/"),
          f"{url} (refusal noted: {bool(refused)})")
    r = wd.execute("return window.open('talvir://localhost/index.html') === null;")
    handles = wd.request("GET", wd.s("/window/handles"))["value"]
    check("new windows refused", r is True and len(handles) == 1, f"{r} {handles}")

    # A second start hands over to the first, which shows and focuses "main".
    invoke(wd, "test_hide")
    hidden = wait_for(lambda: len(x_windows()) == 0, 5)
    st = invoke(wd, "test_window_state")["value"]
    check("window hidden before the second start", hidden and st["visible"] is False, str(st))
    t0 = time.monotonic()
    second = subprocess.run([PLACEHOLDER_BIN], capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, TALVIR_IPC_TRACE=""))
    check("second start ends at once", second.returncode == 0 and time.monotonic() - t0 < 20,
          f"rc={second.returncode} {second.stderr[-500:]}")
    # It asks whether an instance runs, finds one and makes no web view of its own.
    traced = second.stdout + second.stderr
    check("second start makes no web view", "startup probe" in traced and "startup view" not in traced,
          traced[-800:])
    shown = wait_for(lambda: invoke(wd, "test_window_state")["value"]["focused"], 10, 0.2)
    st = invoke(wd, "test_window_state")["value"]
    check("first window shown and focused", shown and st["visible"] is True and st["focused"] is True, str(st))
    wins = x_windows()
    check("still exactly one window", len(wins) == 1, str(wins))

    # Screenshot of the window.
    if wins:
        shot = os.path.join(OUT_DIR, "window-main.png")
        subprocess.run(["import", "-window", wins[0][0], shot], check=False)
        ok = os.path.exists(shot) and os.path.getsize(shot) > 0
        check("screenshot written", ok)
        if ok:
            print(f"screenshot: {shot}")


def start_traced(binary):
    """Starts the program with the IPC trace; returns (process, exec time in ns, log path)."""
    log = tempfile.NamedTemporaryFile(prefix="talvir-run-", suffix=".log", dir=OUT_DIR, delete=False)
    t0 = time.monotonic_ns()
    p = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT,
                         env=dict(os.environ, TALVIR_IPC_TRACE="1"), start_new_session=True)
    return p, t0, log.name


def first_app_state_ns(log_path, timeout=30):
    def find():
        with open(log_path, errors="replace") as f:
            m = re.search(r"ipc app_state monotonic_ns=(\d+)", f.read())
        return int(m.group(1)) if m else None
    return wait_for(find, timeout, 0.02)


def stop(p):
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def descendants(root_pid):
    """The process and all its descendants, root first."""
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents[int(d)] = int(fields[1])
            except OSError:
                pass
    tree, frontier = [root_pid], [root_pid]
    while frontier:
        cur = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == cur and pid not in tree:
                tree.append(pid)
                frontier.append(pid)
    return tree


def process_tree_rss_kib(root_pid):
    """Resident memory of a process and all its descendants (KiB)."""
    tree = descendants(root_pid)
    total, names = 0, []
    for pid in tree:
        try:
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
            rss = re.search(r"VmRSS:\s+(\d+) kB", status)
            name = re.search(r"Name:\s+(\S+)", status).group(1)
            if rss:
                total += int(rss.group(1))
                names.append(f"{name}={int(rss.group(1)) // 1024}MiB")
        except OSError:
            pass
    return total, names


# What the page's first screen draws with: the shell's start-up script asks
# for these as the document is created, before the page's script has run.
STARTUP_CALLS = ("app_state", "i18n_current_locale", "i18n_supported_locales", "i18n_dictionary")
# The page asks for this only once the dictionary's texts are in: the end of
# its start, as far as its texts go.
TEXTS_IN_CALL = "screen_protection_state"


def calls_until(log_path, marker, timeout=60):
    """The commands the page called, in the order they arrived, up to and
    with the first `marker`; None when it never came."""
    def find():
        with open(log_path, errors="replace") as f:
            names = re.findall(r"\[TALVIR\] ipc (\S+) monotonic_ns=", f.read())
        return names[:names.index(marker) + 1] if marker in names else None
    return wait_for(find, timeout, 0.05)


def check_startup_calls(log_path):
    calls = calls_until(log_path, TEXTS_IN_CALL)
    check("the page's texts are in at start", calls is not None, open(log_path).read()[-800:])
    if calls is None:
        return
    first = calls[:len(STARTUP_CALLS)]
    check("the page's first calls are the start-up answers", sorted(first) == sorted(STARTUP_CALLS), str(first))
    asked = {c: calls.count(c) for c in STARTUP_CALLS}
    check("each start-up answer asked once", all(n == 1 for n in asked.values()), str(asked))
    check("no text asked key by key at start", "i18n_t" not in calls, f"{calls.count('i18n_t')} i18n_t calls")


def test_real_page():
    p, t0, log = start_traced(REAL_BIN)
    try:
        t = first_app_state_ns(log)
        check("program with the built-in page asks app_state", t is not None, open(log).read()[-800:])
        check_startup_calls(log)
        wins = wait_for(x_windows, 10)
        if wins:
            time.sleep(1.0)
            shot = os.path.join(OUT_DIR, "window-page.png")
            subprocess.run(["import", "-window", wins[0][0], shot], check=False)
            if os.path.exists(shot):
                print(f"screenshot: {shot}")
    finally:
        stop(p)


def test_program_ends_with_its_driver():
    """A driver stopped without ending its session takes its program along."""
    wd = WebDriver(log_name="webdriver-stopped.log")
    try:
        wd.start(PLACEHOLDER_BIN, ["--automation"])
        program = wd.program
        check("the driver's program is found", program is not None)
        wd.proc.terminate()
        wd.proc.wait(10)
        if program is not None and program_ended(program, 10):
            check("the program ends within 10 s of its driver's SIGTERM", True)
    finally:
        if wd.proc.poll() is None:
            wd.proc.kill()
    check("its window and name have gone", program_gone(10))


def measure():
    times = []
    for _ in range(5):
        p, t0, log = start_traced(REAL_BIN)
        t = first_app_state_ns(log)
        stop(p)
        if t is not None:
            times.append((t - t0) / 1e6)
        time.sleep(0.5)
    print(f"measure: exec -> first app_state (ms): {[round(x) for x in times]}, "
          f"median {statistics.median(times):.0f} ms" if times else "measure: no app_state seen")
    p, t0, log = start_traced(REAL_BIN)
    first_app_state_ns(log)
    time.sleep(10)
    total, names = process_tree_rss_kib(p.pid)
    print(f"measure: resident memory after 10 s idle: {total / 1024:.0f} MiB ({', '.join(sorted(names))})")
    stop(p)


def main():
    if "--measure" in sys.argv:
        measure()
        return 0
    wd = WebDriver()
    try:
        test_placeholder_window(wd)
        check("the session ends on its DELETE", wd.end_session())
    except Exception as e:  # noqa: BLE001 - report and fail
        failures.append(f"window session: {e}")
        print(f"FAIL window session: {e}")
    finally:
        wd.stop()
    try:
        test_program_ends_with_its_driver()
    except Exception as e:  # noqa: BLE001 - report and fail
        failures.append(f"driver stopped: {e}")
        print(f"FAIL driver stopped: {e}")
    if os.path.exists(REAL_BIN):
        # A start while the first program still holds the single-instance name
        # hands over to it instead of opening a window: the program itself
        # has ended (the driver's stop waited for it), its name goes with it.
        check("the first program has gone before the next start", program_gone(10))
        test_real_page()
    print(f"window: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
