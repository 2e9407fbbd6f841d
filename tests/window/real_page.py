"""Helpers for scenarios on the real page: the program with its built-in page
under WebKitWebDriver, a data folder of its own, elements found and driven by
their data-testid through the driver's element commands (so clicks and typing
are real input events), the page state record, window screenshots.

    import real_page as rp
    page = rp.RealPage()            # fresh HOME and data folder
    page.start()
    page.click("consent_checkbox")
    page.wait_state(lambda s: s["consent_given"])
    page.restart()                  # same data folder, new process
    page.stop()

Scenarios run inside tests/window/run.sh's session (DISPLAY, session bus,
unlocked keyring), import this module and report with check().
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.argv = sys.argv[:2]
import window_test as w  # noqa: E402

check = w.check
wait_for = w.wait_for
OUT_DIR = w.OUT_DIR
REAL_BIN = w.REAL_BIN
BUILD = w.BUILD
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"  # the driver's Enter key in typed text
LOOKUP_TRIES = 20
# The driver's words for a lookup whose answer it could not read.
PARSE_RACE = "Could not parse element info"


class PageError(RuntimeError):
    pass


def by_testid(testid):
    return f'[data-testid="{testid}"]'


class RealPage:
    """One program under one WebDriver; the data folder outlives restarts."""

    def __init__(self, home=None, name="page", extra_env=None):
        """extra_env: variables of the program's own (another session bus,
        say) over those of the test's environment."""
        self.home = home or tempfile.mkdtemp(prefix=f"{name}-home-", dir=OUT_DIR)
        self.name = name
        env = dict(os.environ, **(extra_env or {}), HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        for d in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            os.makedirs(env[d], exist_ok=True)
        # Where each run of the program lists, as it ends, the threads still
        # running beside its main one.
        self.threads_file = os.path.join(self.home, "threads-at-exit")
        env["TALVIR_TEST_THREADS_AT_EXIT"] = self.threads_file
        self.env = env
        self.wd = w.WebDriver(env=env, log_name=f"webdriver-{name}.log")
        self.alerts = []  # texts of every browser alert the page raised, in order
        self.notices = []  # texts of the page's own screen-protection notices, in order
        self.shots = 0

    @property
    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "app.talvir.desktop")

    # ---- life ----
    def start(self, args=(), expect_notice=True, timeout=30):
        """Starts the program and waits until the page answers app_state.

        Every load shows the screen-protection notice inside the page: it is
        waited for (expect_notice) and put away, and its text kept in notices.
        A browser alert, which would stop the page, is kept in alerts."""
        caps = {"capabilities": {"alwaysMatch": {
            # Prompts stay open until a test deals with them, so that an
            # unexpected one is seen rather than dismissed silently.
            "unhandledPromptBehavior": "ignore",
            "webkitgtk:browserOptions": {"binary": REAL_BIN, "args": ["--automation", *args]}}}}
        r = self.wd.request("POST", "/session", caps, timeout=60)
        self.wd.session = r["value"]["sessionId"]
        self.wd.found_program(REAL_BIN)
        # An alert would hold every script of the page: accept it, keep it.
        handle = wait_for(lambda: (self._try(self.accept_alert),
                                   self._try(lambda: self.execute("return !!window.__talvir_page;")))[1], timeout)
        if not handle:
            raise PageError("the page under automation has no window.__talvir_page "
                            f"(navigator.webdriver = {self._try(lambda: self.execute('return navigator.webdriver;'))})")
        st = wait_for(lambda: self._try(self.state), timeout)
        if not st:
            raise PageError("app_state did not answer")
        if expect_notice:
            self.put_away_notice()
        return st

    # Stage screens that take the whole page: the load's notice waits behind
    # them and shows once they have gone.
    NOTICE_WAITS_BEHIND = ("startup_problem", "delete_key_working", "delete_key_done", "delete_key_blocked")

    def put_away_notice(self, timeout=15):
        """Waits for this load's screen-protection notice, keeps its text and
        closes it with its button; None when it did not show, or when a stage
        screen holds it back (put it away after that screen)."""
        def notice_or_stage():
            if self.find("screen_protection_notice_text"):
                return "notice"
            return next((t for t in self.NOTICE_WAITS_BEHIND if self.find(t)), None)
        if wait_for(notice_or_stage, timeout) != "notice":
            return None
        text = self.text("screen_protection_notice_text")
        self.notices.append(text)
        # Behind the update card, a modal dialog, the page is inert: the
        # notice stays until the card has gone. The card may open at any
        # moment of the load, also between the look and the click.
        def behind_modal():
            return self.execute("return !!document.querySelector('dialog[open]');")
        if not behind_modal():
            try:
                self.click("screen_protection_notice_close")
                self.gone("screen_protection_notice", 5)
                return text
            except RuntimeError:
                if not behind_modal():
                    raise
        print("note: the screen-protection notice waits behind a modal dialog")
        return text

    def stop(self):
        """Ends the session (the program with it); the driver goes on. The
        program's exit persists its store, slow on a busy disk: its end is
        waited for, then the single-instance name's release. No thread of the
        program may be left running beside its main one as it ends."""
        if self.wd.session:
            program, self.wd.program = self.wd.program, None
            check("the session ends on its DELETE", self.wd.end_session())
            if w.program_ended(program, 60, "the program outlived its session"):
                check_threads_at_exit(self.threads_file)
        w.program_gone()

    def restart(self, **kw):
        self.stop()
        return self.start(**kw)

    def close(self):
        self.stop()
        self.wd.stop()

    # ---- raw driver ----
    def request(self, method, path, body=None, timeout=60):
        return self.wd.request(method, self.wd.s(path), body, timeout)

    def execute(self, script, *args):
        return self.wd.execute(script, *args)

    def execute_async(self, script, *args):
        return self.wd.execute_async(script, *args)

    @staticmethod
    def _try(fn):
        """fn's value, or None when the driver refused it or did not answer
        within the request's time (a busy machine): a probe to ask again."""
        try:
            return fn()
        except (RuntimeError, TimeoutError):
            return None

    # ---- alerts ----
    def alert_text(self):
        """The open alert's text, or None when there is none."""
        try:
            return self.request("GET", "/alert/text", timeout=10)["value"]
        except RuntimeError as e:
            if "no such alert" in str(e):
                return None
            raise

    def accept_alert(self):
        text = self.alert_text()
        if text is not None:
            self.alerts.append(text)
            self.request("POST", "/alert/accept", {})
        return text

    # ---- the program's commands and state ----
    def invoke(self, cmd, args=None):
        """{ok, value} or {ok: False, error} from the page's own transport."""
        return w.invoke(self.wd, cmd, args)

    def value(self, cmd, args=None):
        r = self.invoke(cmd, args)
        if not r.get("ok"):
            raise PageError(f"{cmd}: {r.get('error')}")
        return r.get("value")

    def state(self):
        return self.value("app_state")

    def wait_state(self, pred, timeout=20):
        """The first page state record for which pred holds, or None."""
        def probe():
            st = self._try(self.state)
            return st if st is not None and pred(st) else None
        return wait_for(probe, timeout, 0.1)

    def dispatch(self, action_type, value=None):
        action = {"type": action_type}
        if value is not None:
            action["value"] = value
        return self.value("dispatch", {"action": action})

    def use_relay(self, url, timeout=15):
        """Points the program at a relay and ticks until it reads as online."""
        self.value("set_relay_server_url", {"url": url})
        self.value("connection_resume")

        def online():
            self._try(lambda: self.value("connection_tick"))
            st = self._try(self.state)
            return st if st and st.get("connection") == "Online" else None
        return wait_for(online, timeout, 0.2)

    # ---- elements by data-testid ----
    def find(self, testid):
        """The element's driver id, or None."""
        return self.find_css(by_testid(testid))

    def find_css(self, css):
        try:
            r = self._lookup("/element", css)
        except RuntimeError as e:
            if "no such element" in str(e):
                return None
            raise
        return r["value"][ELEMENT]

    def find_all(self, css):
        return [e[ELEMENT] for e in self._lookup("/elements", css)["value"]]

    def _lookup(self, path, css):
        """One element lookup, asked again (boundedly) when it raced the page.

        React may replace the node while the driver makes its handle; the
        driver then calls it stale. A lookup that crosses a re-render can
        also come back with an answer the driver cannot read (PARSE_RACE).
        Both mean "ask again" and nothing else does: a node that is not there
        answers "no such element" at once, and a page that has gone answers
        with another error on the next try."""
        for attempt in range(LOOKUP_TRIES):
            try:
                return self.request("POST", path, {"using": "css selector", "value": css})
            except RuntimeError as e:
                text = str(e)
                raced = "stale element reference" in text or PARSE_RACE in text
                if not raced or attempt == LOOKUP_TRIES - 1:
                    raise
                if PARSE_RACE in text:
                    print(f"note: lookup of {css!r} answered {PARSE_RACE!r}; looking again")
                time.sleep(0.05)

    def wait(self, testid, timeout=20):
        el = wait_for(lambda: self.find(testid), timeout)
        if not el:
            raise PageError(f"no element {testid!r} after {timeout} s (screen "
                            f"{self._try(lambda: self.state()['screen'])})")
        return el

    def appears(self, testid, timeout=10):
        return bool(wait_for(lambda: self.find(testid), timeout))

    def gone(self, testid, timeout=20):
        return wait_for(lambda: self.find(testid) is None, timeout)

    def _click(self, el, timeout=3):
        # A drawer or overlay that is still moving in covers the point for a
        # moment; the driver then refuses the click rather than miss.
        deadline = time.time() + timeout
        while True:
            try:
                self.request("POST", f"/element/{el}/click", {})
                return el
            except RuntimeError as e:
                if "element click intercepted" not in str(e) or time.time() > deadline:
                    raise
                time.sleep(0.1)

    def click(self, testid, timeout=20):
        for attempt in range(5):
            try:
                return self._click(self.wait(testid, timeout))
            except RuntimeError as e:
                # Re-rendered between the lookup and the click: look again.
                if "stale element reference" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.05)

    def click_css(self, css, timeout=20):
        el = wait_for(lambda: self.find_css(css), timeout)
        if not el:
            raise PageError(f"no element {css!r} after {timeout} s")
        return self._click(el)

    def uncovered(self, el):
        """True when the element itself is what a pointer at its centre hits."""
        return self.execute("const el = arguments[0], r = el.getBoundingClientRect();"
                            "const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                            "return !!hit && el.contains(hit);", {ELEMENT: el})

    def double_click(self, testid, timeout=20):
        el = self.wait(testid, timeout)
        # Pointer actions go to a position, not to the element: a drawer still
        # moving out would take them, where an element click is refused.
        if not wait_for(lambda: self._try(lambda: self.uncovered(el)), 3):
            raise PageError(f"{testid!r} stays covered")
        self.request("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT: el}, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.request("DELETE", "/actions")
        return el

    def type(self, testid, text, timeout=20):
        """Types text into the element with real key events."""
        el = self.wait(testid, timeout)
        self.request("POST", f"/element/{el}/value", {"text": text})
        return el

    def clear(self, testid, timeout=20):
        el = self.wait(testid, timeout)
        self.request("POST", f"/element/{el}/clear", {})
        return el

    def text(self, testid):
        """The element's textContent (the driver's own text command reads
        nothing on this page), or None when there is no such element."""
        el = self.find(testid)
        return None if el is None else self.execute("return arguments[0].textContent;", {ELEMENT: el})

    def wait_text(self, testid, want, timeout=10):
        """Waits until the element's text equals want (or want(text) holds)."""
        ok = want if callable(want) else (lambda t: t == want)
        return wait_for(lambda: (lambda t: t is not None and ok(t))(self._try(lambda: self.text(testid))), timeout)

    def attr(self, testid, name):
        el = self.find(testid)
        return None if el is None else self.request("GET", f"/element/{el}/attribute/{name}")["value"]

    def prop(self, testid, name):
        el = self.find(testid)
        return None if el is None else self.request("GET", f"/element/{el}/property/{name}")["value"]

    def enabled(self, testid):
        el = self.find(testid)
        return el is not None and self.request("GET", f"/element/{el}/enabled")["value"]

    def rect(self, testid):
        el = self.find(testid)
        return None if el is None else self.request("GET", f"/element/{el}/rect")["value"]

    # ---- window ----
    def program_pid(self):
        """The program's process: the one child of the page's driver."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.wd.proc.pid:
                return int(pid)
        return None

    def window_id(self, timeout=10):
        """This program's window; with two programs' windows shown, the one
        whose process is this program's."""
        wins = wait_for(w.x_windows, timeout)
        if not wins:
            return None
        if len(wins) > 1:
            pid = self.program_pid()
            for win, _, _ in wins:
                out = subprocess.run(["xprop", "-id", win, "_NET_WM_PID"], capture_output=True, text=True).stdout
                if out.strip().endswith(f"= {pid}"):
                    return win
        return wins[0][0]

    def two_frames(self):
        """Returns once the page has drawn two more frames: what the last
        input's handlers or the last state read changed is on screen then."""
        self._try(lambda: self.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));"))

    def screenshot(self, label):
        """A PNG of the whole window (as X draws it) under OUT_DIR; its path or None."""
        win = self.window_id()
        if not win:
            return None
        if len(w.x_windows()) > 1:
            # The X server draws only what is on top: another program's
            # window would stand in this one's picture.
            subprocess.run(["xdotool", "windowraise", win], check=False, capture_output=True, timeout=30)
        self.two_frames()
        time.sleep(0.2)
        self.shots += 1
        path = os.path.join(OUT_DIR, f"{self.name}-{self.shots:02d}-{label}.png")
        subprocess.run(["import", "-window", win, path], check=False, capture_output=True)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            print(f"screenshot: {path}")
            return path
        return None


def end_stdin_process(proc):
    """Ends a helper that serves until its standard input closes."""
    if proc.stdin and not proc.stdin.closed:
        proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class HeldFeed:
    """An HTTPS update feed whose every request waits until released, then
    answers "no update" (204)."""

    def __init__(self, work):
        self.cert, self.key = os.path.join(work, "feed-cert.pem"), os.path.join(work, "feed-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=30)
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.waiting = 0
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the server's name
                with feed.lock:
                    feed.waiting += 1
                    release = feed.release
                release.wait(120)
                with feed.lock:
                    feed.waiting -= 1
                try:
                    self.send_response(204)
                    self.end_headers()
                except OSError:
                    pass  # the program has gone meanwhile

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}/update/"

    def held(self):
        with self.lock:
            return self.waiting

    def hold_next(self):
        with self.lock:
            self.release = threading.Event()

    def close(self):
        self.release.set()
        self.server.shutdown()


def check_threads_at_exit(path, tag=""):
    """The program wrote its list of threads still running as it ended (and
    removed here, for its next run), and it was empty."""
    try:
        with open(path) as f:
            left = f.read().strip()
        os.unlink(path)
    except OSError as e:
        left = f"(no list: {e})"
    check(f"{tag}no thread but the main one runs as the program ends", left == "", left)


class Relay:
    """The loopback test relay as a process: serves until closed. args go to
    the program (--log puts a line per request into relay.log)."""

    def __init__(self, args=()):
        binary = os.path.join(BUILD, "tests", "tools", "test_relay", "talvir-test-relay")
        self.log = open(os.path.join(OUT_DIR, "relay.log"), "a")
        # Where this relay's lines begin in the shared log.
        self.log_start = self.log.tell()
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http"):
            self.close()
            raise PageError(f"the test relay did not start ({binary})")

    def close(self):
        end_stdin_process(self.proc)

    def requests(self):
        """The lines this relay logged so far (with --log)."""
        self.log.flush()
        with open(self.log.name) as f:
            f.seek(self.log_start)
            return f.read().splitlines()


def create_group(page, relay_url, name, size=None):
    """Consent, the relay, and a group made through the page's own form; ends
    on the owner's feed. Raises PageError when a step does not take."""
    if not page.use_relay(relay_url):
        raise PageError("the program did not come online on the test relay")
    if not page.state()["consent_given"]:
        page.click("consent_checkbox")
        if not page.wait_state(lambda s: s["consent_given"]):
            raise PageError("consent not given")
    # The core holds the consent before the page has drawn the button enabled;
    # a click on it while still disabled is lost.
    if not wait_for(lambda: page.enabled("create_group_button"), 10):
        raise PageError("the create button stays disabled")
    page.click("create_group_button")
    page.wait("create_group_screen")
    if name:
        page.type("group_name_input", name)
        if not page.wait_state(lambda s: s["create_group_name"] == name):
            raise PageError("the group name did not reach the core")
    if size is not None:
        page.click("group_size_selector")
        page.click(f"group_size_option_{size}")
        if not page.wait_state(lambda s: s["create_group_size"] == size):
            raise PageError("the group size did not reach the core")
    page.click("create_submit_button")
    if not page.wait_state(lambda s: s["screen"] == "GroupFeedOwner"):
        raise PageError("the owner's feed did not open")
    page.wait("slot_creator")


def scenario_failed(name, e, pages):
    """Records a scenario that raised, with a screenshot of each page still
    driven."""
    w.failures.append(f"{name}: {e}")
    print(f"FAIL {name}: {e}")
    traceback.print_exc(file=sys.stdout)
    for p in pages:
        if p is not None and p.wd.session:
            p.screenshot("failure")


def close_all(*things):
    """Closes, in this order, each page or helper that was made."""
    for x in things:
        if x is not None:
            x.close()


def finish(name, t0):
    """Prints the scenario's tally; its exit code."""
    print(f"{name}: {w.passed} passed, {len(w.failures)} failed, {time.monotonic() - t0:.1f} s")
    return 1 if w.failures else 0


def run(name, scenario, **page_kw):
    """Runs scenario(page) on a fresh RealPage, reports and gives the exit code."""
    t0 = time.monotonic()
    page = None
    try:
        page = RealPage(name=name, **page_kw)
        scenario(page)
    except Exception as e:  # noqa: BLE001 - report and fail
        scenario_failed(name, e, [page])
    finally:
        close_all(page)
    return finish(name, t0)


def json_of(value):
    return json.dumps(value, ensure_ascii=False)[:400]
