#!/usr/bin/env python3
"""Starts the program under WebKitWebDriver and asks the page itself whether
it has rendered its main screen; saves a screenshot of the window then.

    desktop/page_check.py PROGRAM SCREENSHOT SECONDS [program arguments...]

A count of colours cannot tell the built page from the placeholder page (the
interface state as raw JSON has hundreds of colours too): only the page's own
main screen element can. Exit 0 when it came; 1 with what the window showed
instead. Runs inside desktop/sandbox.sh's session (display, bus, keyring).
"""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

MARKER = '[data-testid="main_screen"]'
# What the window shows when it is not the main screen: the page's own
# screen names when it has any, else the start of its text.
DESCRIBE = """
const ids = [...document.querySelectorAll('[data-testid]')].map(e => e.dataset.testid)
  .filter(id => id.endsWith('_screen') || id === 'startup_problem');
const text = (document.body ? document.body.innerText : '').replace(/\\s+/g, ' ').trim();
return {marker: !!document.querySelector(arguments[0]), ids: ids.slice(0, 5), text: text.slice(0, 160),
        title: document.title, url: location.href};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, log):
        self.base = f"http://127.0.0.1:{free_port()}"
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.base.rsplit(':', 1)[1]}"],
                                     stdout=log, stderr=subprocess.STDOUT)
        self.session = None
        deadline = time.time() + 15
        while True:
            try:
                self.request("GET", "/status")
                return
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("WebKitWebDriver did not start") from None
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read()[:300]!r}") from None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def close(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=20)
            except (OSError, RuntimeError):
                pass  # the program may have gone already
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def window_shot(shot):
    """Saves the program's window as shot; its number of colours (0: none)."""
    listing = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    wins = [line.split()[0] for line in listing.splitlines() if '"TALVIR"' in line]
    part = shot + ".part.png"
    for win in wins:
        if subprocess.run(["import", "-window", win, part], capture_output=True).returncode != 0:
            continue
        out = subprocess.run(["identify", "-format", "%k", part], capture_output=True, text=True)
        if int(out.stdout or 0) > 1:
            os.replace(part, shot)
            return int(out.stdout)
    return 0


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    program, shot, seconds = os.path.realpath(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    log_path = os.path.join(os.path.dirname(os.path.abspath(shot)), "webdriver.log")
    start = time.time()
    with open(log_path, "w") as log:
        driver = Driver(log)
        try:
            caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": program, "args": ["--automation", *sys.argv[4:]]}}}}
            driver.session = driver.request("POST", "/session", caps, timeout=seconds)["value"]["sessionId"]
            seen = None
            while time.time() - start < seconds:
                try:
                    seen = driver.request("POST", driver.s("/execute/sync"),
                                          {"script": DESCRIBE, "args": [MARKER]}, timeout=20)["value"]
                except (OSError, RuntimeError) as e:
                    seen = {"error": str(e)}
                if seen.get("marker"):
                    break
                time.sleep(0.5)
            else:
                print(f"check failed: the page did not render its main screen within {seconds:.0f}s; "
                      f"the window showed {describe(seen)}", file=sys.stderr)
                return 1
            # The screen is in the page; give its drawing a moment, then the
            # window must hold a drawn page, not a flat colour.
            time.sleep(1)
            n = window_shot(shot)
            if n < 200:
                print(f"check failed: the main screen is in the page but the window shows {n} colours", file=sys.stderr)
                return 1
            print(f"page: main screen rendered ({time.time() - start:.1f}s); screenshot: {shot} ({n} colours)")
            return 0
        except (OSError, RuntimeError) as e:
            print(f"check failed: the program under WebKitWebDriver did not answer: {e}", file=sys.stderr)
            return 1
        finally:
            driver.close()


def describe(seen):
    if not seen:
        return "nothing (no answer from the page)"
    if "error" in seen:
        return f"no page that answers ({seen['error'][:200]})"
    if seen["ids"]:
        return f"the screens {', '.join(seen['ids'])}"
    return f"a page without the built page's screens (title {seen['title']!r}, text {seen['text']!r})"


if __name__ == "__main__":
    sys.exit(main())
