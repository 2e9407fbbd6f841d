"""Pointer input at positions, keyring queries and small image helpers for the
scenarios of the lock screen, key deletion, the avatar editor, the update
card and the join screen. Built on real_page.RealPage.
"""
import os
import re
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_page as rp  # noqa: E402


# ---- a start that stops at the lock screen ----
def start_locked(page, timeout=30):
    """Starts the program like RealPage.start, for a start held by the re-entry
    lock: no view state and no notice until it opens. Waits for the lock
    screen (true) or for the main screen (false)."""
    caps = {"capabilities": {"alwaysMatch": {
        "unhandledPromptBehavior": "ignore",
        "webkitgtk:browserOptions": {"binary": rp.REAL_BIN, "args": ["--automation"]}}}}
    r = page.wd.request("POST", "/session", caps, timeout=60)
    page.wd.session = r["value"]["sessionId"]
    page.wd.found_program(rp.REAL_BIN)
    shown = rp.wait_for(lambda: page.find("reentry_screen") or page._try(lambda: page.find("main_screen")), timeout)
    if not shown:
        raise rp.PageError("neither the lock screen nor the main screen showed")
    return page.find("reentry_screen") is not None


def restart_locked(page, timeout=30):
    page.stop()
    return start_locked(page, timeout)


def accept_notice(page, timeout=10):
    """Puts away the page's one notice of a load once it shows."""
    return page.put_away_notice(timeout)


# ---- a program that restarted itself ----
def browser_pid(page):
    """The program's process: the one child of the page's driver."""
    return page.program_pid()


def inspector_target(pid):
    """The ip:port on which the driver's program waits for automation."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"WEBKIT_INSPECTOR_SERVER="):
                return entry.split(b"=", 1)[1].decode()
    return None


class AttachedDriver(rp.w.WebDriver):
    """A driver for a program that is already running: one that replaced
    itself in place keeps its automation endpoint."""

    def __init__(self, target, log_name="webdriver-attached.log"):
        super().__init__(log_name=log_name, target=target)

    def attach(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            try:
                r = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
                    "unhandledPromptBehavior": "ignore"}}}, timeout=30)
                self.session = r["value"]["sessionId"]
                return self.session
            except RuntimeError:
                if time.time() > deadline:
                    raise
                time.sleep(0.5)


def attach_after_restart(page, pid, target):
    """The program replaced itself (same process, same automation endpoint):
    waits until the first session has lost it, attaches a second driver and
    accepts the new load's notice. Returns the new driver, now page.wd."""
    t0 = time.monotonic()
    deadline = time.time() + 20
    while time.time() < deadline and page._try(lambda: page.execute("return 1;")) == 1:
        time.sleep(0.2)
    print(f"time: the first session lost its program after {time.monotonic() - t0:.1f} s")
    driver = AttachedDriver(target)
    driver.attach()
    page.wd = driver
    rp.check("the same process runs on after the restart", os.path.exists(f"/proc/{pid}"))
    accept_notice(page)
    return driver


def close_restarted(page, first_driver, driver, pid):
    """Ends a program that restarted itself. The driver attached to it leaves
    the window of a program it did not start open when its session ends, so
    the window is closed through that session first: the program ends on
    that, as on its own driver's DELETE. Then the attached driver goes, and
    the first session (which lost its program at the restart; its end frees
    the driver for the next start)."""
    try:
        driver.request("DELETE", driver.s("/window"), timeout=20)
        closed = True
    except Exception as e:  # noqa: BLE001 - reported as the check below
        print(f"note: closing the restarted program's window: {e}")
        closed = False
    rp.check("the attached session closes the restarted program's window", closed)
    rp.w.program_ended(pid, 60, "the restarted program outlived its window")
    driver.stop()
    page.wd = first_driver
    page.stop()
    rp.w.program_gone()


# ---- pointer input at viewport positions ----
def scroll_into_view(page, testid):
    page.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", rp.by_testid(testid))


def center_of(page, testid, dx=0.0, dy=0.0):
    """The viewport position of the element's centre, shifted by dx, dy as
    fractions of its width and height."""
    r = page.rect(testid)
    if r is None:
        raise rp.PageError(f"no element {testid!r}")
    return int(r["x"] + r["width"] * (0.5 + dx)), int(r["y"] + r["height"] * (0.5 + dy))


def pointer(page, steps):
    """One pointer action sequence of the primary button at viewport positions;
    steps are ("move", x, y), ("down",), ("up",) or ("pause", ms)."""
    actions = []
    for s in steps:
        if s[0] == "move":
            actions.append({"type": "pointerMove", "origin": "viewport", "x": s[1], "y": s[2], "duration": 0})
        elif s[0] == "down":
            actions.append({"type": "pointerDown", "button": 0})
        elif s[0] == "up":
            actions.append({"type": "pointerUp", "button": 0})
        elif s[0] == "pause":
            actions.append({"type": "pause", "duration": s[1]})
    page.request("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
    page.request("DELETE", "/actions")


def click_at(page, x, y):
    pointer(page, [("move", x, y), ("down",), ("up",)])


def drag_at(page, x, y, dx, dy):
    """A press that moves (dx, dy) before its release."""
    pointer(page, [("move", x, y), ("down",), ("move", x + dx, y + dy), ("up",)])


def drop_at(page, paths, testid, dx=0.0, dy=0.0):
    """Drops files the way the shell reports a drop from the desktop, at the
    element's centre (shifted by fractions of its size)."""
    ratio = page.execute("return window.devicePixelRatio || 1;")
    x, y = center_of(page, testid, dx, dy)
    page.value("test_drop_files", {"paths": paths, "x": x * ratio, "y": y * ratio})


# ---- the program's own file dialog ----
def choose_in_file_dialog(known_windows, path, timeout=15, save=False):
    """Types path into the file dialog that opened beside known_windows (ids
    of windows shown before) and accepts it, with real key events (xdotool).
    A save dialog (save=True) proposes a name, of which it selects only the
    part before the extension: the whole name is selected first, so that path
    replaces it. True once the dialog has gone."""
    dialog = rp.wait_for(lambda: [w for w in rp.w.x_windows() if w[0] not in known_windows], timeout)
    if not dialog:
        raise rp.PageError("no file dialog opened")
    wid = dialog[0][0]
    select = [["key", "--clearmodifiers", "ctrl+a"]] if save else []
    for args in (["windowfocus", "--sync", wid], ["key", "--clearmodifiers", "ctrl+l"], *select,
                 ["type", "--delay", "10", path], ["key", "Return"]):
        subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=30)
        time.sleep(0.2)
    return bool(rp.wait_for(lambda: all(w[0] != wid for w in rp.w.x_windows()), timeout))


def shown_windows():
    """Ids of the mapped top-level X windows, whatever their titles."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    ids = [m.group(1) for m in (re.match(r"\s*(0x[0-9a-f]+) ", line) for line in out.splitlines()) if m]
    return {i for i in ids
            if "IsViewable" in subprocess.run(["xwininfo", "-id", i], capture_output=True, text=True).stdout}


def xdotool(*steps):
    """Runs each step's xdotool arguments in turn, with a pause after each."""
    for args in steps:
        subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=30)
        time.sleep(0.2)


def decode_rgb(jpeg_path, side):
    """The picture's pixels as rows of (r, g, b), decoded by ImageMagick; None
    when it is not there."""
    out = subprocess.run(["convert", jpeg_path, "-depth", "8", "rgb:-"], capture_output=True, timeout=30)
    if out.returncode != 0 or len(out.stdout) != side * side * 3:
        return None
    data = out.stdout
    return [[tuple(data[(y * side + x) * 3:(y * side + x) * 3 + 3]) for x in range(side)] for y in range(side)]


def near(rgb, want, tolerance=48):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


# ---- the session's Secret Service ----
def keyring_items(service="talvir-desktop"):
    """Object paths of the Secret Service items of this service (unlocked and
    locked), through dbus-send."""
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
         "org.freedesktop.Secret.Service.SearchItems", f"dict:string:string:service,{service}"],
        capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        raise rp.PageError(f"SearchItems: {out.stderr.strip()}")
    return sorted(set(re.findall(r'object path "([^"]+)"', out.stdout)))


def keyring_label(item):
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", item,
         "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Item", "string:Attributes"],
        capture_output=True, text=True, timeout=10)
    names = re.findall(r'string "([^"]*)"', out.stdout)
    return dict(zip(names[0::2], names[1::2]))


# ---- files ----
def files_under(root):
    """path -> bytes of every regular file under root."""
    found = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    found[p] = f.read()
    return found


# ---- pictures ----
def write_png(path, width, height, pixel):
    """An 8-bit RGB PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)
    return path


def jpeg_size(data):
    """(width, height) from a JPEG's first start-of-frame marker, or None when
    the bytes are no JPEG."""
    if len(data) < 4 or data[:3] != b"\xff\xd8\xff":
        return None
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
            i += 2
            continue
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        # Start of frame: every SOFn except DHT (C4), JPG (C8) and DAC (CC).
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            if i + 9 > len(data):
                return None
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    return None


def timed(label, fn):
    t0 = time.monotonic()
    value = fn()
    print(f"time: {label} {time.monotonic() - t0:.1f} s")
    return value
