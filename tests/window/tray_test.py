#!/usr/bin/env python3
"""Closing the real window with and without a tray host: a stand-in
StatusNotifier watcher (with a host behind it) on the private session bus
receives the program's item; closing hides the window while the host is there,
the item's left click and its menu bring it back or quit, and without a host
(never there, or gone) closing ends the client.

Run by tests/window/run.sh inside a private session bus with an unlocked
keyring (persistent mode, where the tray exists) and DISPLAY set.
    tray_test.py <build-dir>
"""
import ctypes
import os
import subprocess
import sys
import threading
import time
import traceback

try:
    import gi
except ImportError:
    # The system's own interpreter has the GObject bindings (python3-gi) when
    # the one first on PATH does not.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.argv = sys.argv[:2]
import window_test as w  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


class Watcher:
    """The StatusNotifier watcher with a host behind it, on a connection of its own."""

    def __init__(self):
        self.items = []
        self.conn = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.reg = self.conn.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call,
                                             self.on_get, None)
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                    GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        assert reply.unpack()[0] == 1, "the watcher's name is taken"

    def on_call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            self.items.append(params.unpack()[0])
        inv.return_value(None)

    def on_get(self, conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", self.items)

    def stop(self):
        """The host goes away: the watcher leaves the bus."""
        self.conn.unregister_object(self.reg)
        self.conn.close_sync(None)

    def item_call(self, path, iface, method, params, reply_type=None):
        return self.conn.call_sync(self.items[-1], path, iface, method, params,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NO_AUTO_START, 5000, None)

    def item_property(self, name):
        return self.item_call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)").unpack()[0]


# ---- a close request, as a window manager sends it ----
class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


X = ctypes.CDLL("libX11.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XInternAtom.restype = ctypes.c_ulong
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
X.XFlush.argtypes = [ctypes.c_void_p]
X.XCloseDisplay.argtypes = [ctypes.c_void_p]


def send_close(win_id):
    d = X.XOpenDisplay(None)
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(win_id, 16)
    ev.xclient.message_type = X.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = X.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    X.XSendEvent(d, int(win_id, 16), 0, 0, ctypes.byref(ev))
    X.XFlush(d)
    X.XCloseDisplay(d)


def shown_ids():
    return [i for i, _, _ in w.x_windows()]


def start(tag):
    log = open(os.path.join(w.OUT_DIR, f"tray-{tag}.log"), "w")
    return subprocess.Popen([w.PLACEHOLDER_BIN], stdout=log, stderr=subprocess.STDOUT), log.name


def ended(p, timeout):
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def stop(p):
    if p.poll() is None:
        p.terminate()
        if ended(p, 10) is None:
            p.kill()
            p.wait()


def tail(log):
    with open(log, errors="replace") as f:
        return f.read()[-600:]


def menu_items(watcher):
    """(id, label, enabled) of the item's menu, in order."""
    path = watcher.item_property("Menu")
    _, (_, _, children) = watcher.item_call(path, "com.canonical.dbusmenu", "GetLayout",
                                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    return path, [(c[0], c[1].get("label"), c[1].get("enabled")) for c in children]


def menu_click(watcher, path, item_id):
    watcher.item_call(path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))


def test_close_hides_while_a_host_shows_the_icon():
    watcher = Watcher()
    p, log = start("host")
    try:
        wins = w.wait_for(shown_ids, 60)
        w.check("tray: the window is shown", len(wins) == 1, tail(log))
        registered = w.wait_for(lambda: watcher.items, 20)
        w.check("tray: the item is offered to the watcher", bool(registered), tail(log))
        if len(wins) != 1 or not registered:
            return
        win = wins[0]
        w.check("tray: item id and tooltip", watcher.item_property("Id") == "talvir"
                and watcher.item_property("ToolTip")[2] == "TALVIR", str(watcher.item_property("ToolTip")))
        icon = watcher.item_property("IconPixmap")
        w.check("tray: the window icon, 32 x 32", len(icon) == 1 and icon[0][:2] == (32, 32)
                and len(icon[0][2]) == 4096, str([x[:2] for x in icon]))
        path, items = menu_items(watcher)
        w.check("tray: open and quit, both enabled",
                len(items) == 2 and all(label and enabled for _, label, enabled in items), str(items))

        send_close(win)
        w.check("tray: closing hides the window", w.wait_for(lambda: win not in shown_ids(), 10), str(shown_ids()))
        # Long enough for the web engine's deferred clean-up to have run in
        # the background as well.
        w.check("tray: the client keeps running hidden", ended(p, 15) is None, f"rc={p.poll()} {tail(log)}")

        watcher.item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          GLib.Variant("(ii)", (0, 0)))
        w.check("tray: a left click shows the same window",
                w.wait_for(lambda: shown_ids() == [win], 10), str(shown_ids()))

        send_close(win)
        hidden = w.wait_for(lambda: win not in shown_ids(), 10)
        menu_click(watcher, path, items[0][0])
        w.check("tray: the open item shows the same window again",
                hidden and w.wait_for(lambda: shown_ids() == [win], 10), str(shown_ids()))

        with open(f"/proc/{p.pid}/limits") as f:
            core = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
        w.check("tray: the release program writes no core dump", core == [["0", "0"]], str(core))
        # An attachment opened in this run, where the program leaves it.
        opened = os.path.join(os.environ["XDG_RUNTIME_DIR"], f"talvir-open-{p.pid}")
        os.makedirs(os.path.join(opened, "deep"), mode=0o700, exist_ok=True)
        with open(os.path.join(opened, "0000000000000000-report.pdf"), "w") as f:
            f.write("plaintext")

        menu_click(watcher, path, items[1][0])
        rc = ended(p, 20)
        w.check("tray: the quit item ends the client with 0", rc == 0, f"rc={rc} {tail(log)}")
        w.check("tray: quitting removes the attachments opened in the run", not os.path.exists(opened),
                str(os.listdir(os.environ["XDG_RUNTIME_DIR"])))
    finally:
        stop(p)
        watcher.stop()


def test_close_ends_the_client_without_a_host(host_leaves):
    watcher = Watcher() if host_leaves else None
    tag = "host-gone" if host_leaves else "no-host"
    p, log = start(tag)
    try:
        wins = w.wait_for(shown_ids, 60)
        w.check(f"{tag}: the window is shown", len(wins) == 1, tail(log))
        if len(wins) != 1:
            return
        if watcher:
            w.check(f"{tag}: the item is offered to the watcher", bool(w.wait_for(lambda: watcher.items, 20)))
            watcher.stop()
            watcher = None
        send_close(wins[0])
        rc = ended(p, 30)
        w.check(f"{tag}: closing ends the client", rc == 0, f"rc={rc} {tail(log)}")
    finally:
        stop(p)
        if watcher:
            watcher.stop()


def main():
    if os.environ.get("TALVIR_REAL_KEYRING") != "1":
        print("tray tests skipped: no keyring here, so the client runs in memory without a tray")
        return 0
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    for test in (test_close_hides_while_a_host_shows_the_icon,
                 lambda: test_close_ends_the_client_without_a_host(True),
                 lambda: test_close_ends_the_client_without_a_host(False)):
        try:
            test()
        except Exception as e:  # noqa: BLE001 - report and fail
            w.failures.append(f"tray scenario: {e}")
            print(f"FAIL tray scenario: {e}")
            traceback.print_exc()
        w.wait_for(lambda: not shown_ids(), 10)
    loop.quit()
    print(f"tray: {w.passed} passed, {len(w.failures)} failed")
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
