#!/usr/bin/env python3
"""Quitting the real program while a call rings in it, again and again: B, a
member called by A, quits from its tray's menu while its overlay shows
INCOMING (its ring and notification up), while a stand-in tray host keeps
calling B's item and menu, and while B's update thread waits on a feed that
answers just as the quit goes in. Each quit must end B without a report of
AddressSanitizer or UBSan (B writes its reports to files here), within a
bounded time, with no thread of its own left beside its main one.

TALVIR_EXIT_RUNS sets how many quits (8 unless told).

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    exit_while_ringing_test.py <build-dir>
"""
import glob
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# First: it moves to the system's interpreter when this one lacks the GObject
# bindings.
import tray_test as tt  # noqa: E402
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402
import window_call_test as wc  # noqa: E402

GLib = tt.GLib

check = rp.check
RUNS = int(os.environ.get("TALVIR_EXIT_RUNS", "8"))
CALL_ID = "0123456789abcdef0123456789abcdef"
SEEN = set()  # report files already read


class BusWatcher(tt.Watcher):
    """The stand-in tray host on the bus at `address`."""

    def __init__(self, address):
        saved = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        try:
            super().__init__()
        finally:
            if saved is None:
                del os.environ["DBUS_SESSION_BUS_ADDRESS"]
            else:
                os.environ["DBUS_SESSION_BUS_ADDRESS"] = saved


class TrayHammer:
    """Keeps calling the item and its menu until stopped: the tray is at work
    while the program ends."""

    def __init__(self, watcher, menu_path):
        self.watcher, self.menu_path = watcher, menu_path
        self.stop_flag = False
        self.calls = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag:
            try:
                self.watcher.item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                       GLib.Variant("(ii)", (0, 0)))
                self.watcher.item_call(self.menu_path, "com.canonical.dbusmenu", "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
                self.calls += 1
            except GLib.Error:
                time.sleep(0.01)  # the item has gone with the program

    def stop(self):
        self.stop_flag = True
        self.thread.join(10)


def program_pids(home):
    """Pids of talvir-desktop processes whose HOME is `home`."""
    found = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(os.path.join(d, "cmdline"), "rb") as f:
                if not f.read().split(b"\0")[0].endswith(b"/talvir-desktop"):
                    continue
            with open(os.path.join(d, "environ"), "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    found.append(int(os.path.basename(d)))
        except OSError:
            continue
    return found


def sanitizer_reports(prefix):
    """The texts of the sanitizers' error reports written so far (memory
    errors, undefined behaviour); a leak report alone is printed as a note
    (other tests look after leaks)."""
    errors = []
    for path in sorted(glob.glob(prefix + ".*")):
        if path in SEEN:
            continue
        SEEN.add(path)
        with open(path, errors="replace") as f:
            text = f.read()
        if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
            errors.append(text)
        else:
            print(f"note: {os.path.basename(path)}: {text.strip().splitlines()[:1]}")
    return errors


def runtime_up(page):
    return page.value("call_action", {"action": "TOGGLE_MUTE", "callId": CALL_ID}) is True


def a_calls(a, b):
    """A calls B from its open dialog; True once B shows INCOMING."""
    wc.tap(a, "chat_voice_call")
    if not rp.wait_for(lambda: wc.call_view(a).get("phase") == "CONFIRM_OUTGOING", 15):
        return False
    wc.tap(a, "call_btn_call")
    return bool(rp.wait_for(lambda: wc.call_view(b).get("phase") == "INCOMING", 40))


def a_settles(a):
    """A leaves the call B left: cancels its outgoing call or dismisses the
    end; True once A's view is HIDDEN again."""
    buttons = {"OUTGOING": "call_btn_hangup", "FAILED": "call_btn_ended"}
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        phase = wc.call_view(a).get("phase")
        if phase == "HIDDEN":
            return True
        testid = buttons.get(phase)
        if testid and a.find(testid) is not None:
            try:
                wc.tap(a, testid)
            except RuntimeError:
                pass  # the overlay changed under the click
        time.sleep(0.3)
    return False


def end_session(page):
    """Ends the driver's session of a program that has gone by itself."""
    if page.wd.session:
        try:
            page.wd.request("DELETE", page.wd.s(""), timeout=20)
        except Exception:  # noqa: BLE001 - the program is gone already
            pass
        page.wd.session = None


def scenario(a, b, session, relay, feed, watcher, reports):
    group = mb.make_group(2)
    mb.seed(a, group[0])
    mb.seed(b, group[1])
    audio_a = wc.FifoAudio(a.home, tone=True)
    audio_b = wc.FifoAudio(b.home, tone=False)
    quits = []
    reported = []
    try:
        for p in (a, b):
            p.start()
            if not p.use_relay(relay.url, 30):
                raise rp.PageError(f"{p.name} did not come online")
            wc.give_consent(p)
        check("both members publish their call capability",
              rp.wait_for(lambda: len(wc.published_capabilities(relay)) == 2, 30),
              str(wc.published_capabilities(relay)))
        wc.tap(a, "main_menu_button")
        wc.tap(a, "menu_row_groups")
        wc.tap(a, "entity_row_0")
        a.wait_state(lambda s: s["screen"] == "GroupFeedOwner", 10)
        wc.tap(a, "slot_occupied_2")
        check("A's dialog with B opens", a.wait_state(lambda s: s["screen"] == "Chat", 10) is not None)

        for run in range(RUNS):
            tag = f"run {run + 1}/{RUNS}"
            if run > 0:
                b.start()
                b.use_relay(relay.url, 30)
            if not rp.wait_for(lambda: runtime_up(b), 20):
                check(f"{tag}: B's call runtime is up", False)
                break
            if not rp.wait_for(lambda: watcher.items, 20):
                check(f"{tag}: B's tray item is offered", False)
                break
            if not rp.wait_for(lambda: feed.held() > 0, 20):
                check(f"{tag}: B's update thread waits on the feed", False)
                break
            if not a_calls(a, b):
                check(f"{tag}: B rings", False, f"A {rp.json_of(wc.call_view(a))} B {rp.json_of(wc.call_view(b))}")
                break
            pids = program_pids(b.home)
            path, items = tt.menu_items(watcher)
            quit_id = [i for i, _, _ in items][1]
            hammer = TrayHammer(watcher, path)
            time.sleep(0.3)
            # The feed answers around the quit, at a point that moves from
            # run to run, so the update thread resumes while B goes.
            offset = (run % 5) * 0.05
            release = feed.release
            timer = threading.Timer(offset, release.set)
            timer.start()
            t0 = time.monotonic()
            tt.menu_click(watcher, path, quit_id)
            gone = rp.wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in pids), 40)
            took = time.monotonic() - t0
            hammer.stop()
            timer.join()
            feed.hold_next()
            watcher.items.clear()
            end_session(b)
            found = sanitizer_reports(reports)
            quits.append(took)
            check(f"{tag}: B ends after the quit (in {took:.1f} s, {hammer.calls} tray calls during it)",
                  bool(gone) and pids != [], f"pids {pids}")
            if gone:
                rp.check_threads_at_exit(b.threads_file, f"{tag}: ")
            # Each quit is judged on its own: a report does not end the runs.
            check(f"{tag}: no sanitizer report", not found, found[0][:4000] if found else "")
            if found:
                reported.append(run + 1)
            if not a_settles(a):
                check(f"{tag}: A's call ends", False, rp.json_of(wc.call_view(a)))
                break
        check(f"every run quit while ringing ({len(quits)} of {RUNS})", len(quits) == RUNS)
        if quits:
            print(f"exit_while_ringing: {len(quits)} quits, slowest {max(quits):.1f} s, "
                  f"sanitizer reports in runs {reported or 'none'}")
        a.stop()
    finally:
        audio_a.close()
        audio_b.close()


def main():
    t0 = time.monotonic()
    a = b = session = relay = turn = feed = watcher = None
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    try:
        if not shutil.which("turnserver"):
            raise rp.PageError("needs turnserver (scripts/packages/turn.txt)")
        turn = wc.Coturn()
        relay = wc.TurnRelay(turn)
        work = os.path.join(rp.OUT_DIR, "exit-ringing")
        os.makedirs(work, exist_ok=True)
        feed = rp.HeldFeed(work)
        session = mb.PrivateSession("member-b")
        watcher = BusWatcher(session.env["DBUS_SESSION_BUS_ADDRESS"])
        reports = os.path.join(work, "asan")
        asan = os.environ.get("ASAN_OPTIONS", "")
        ubsan = os.environ.get("UBSAN_OPTIONS", "")
        b_env = dict(session.env, TALVIR_TEST_UPDATE_FEED=feed.base, TALVIR_TEST_UPDATE_FIRST_CHECK_MS="0",
                     SSL_CERT_FILE=feed.cert, ASAN_OPTIONS=(asan + ":" if asan else "") + f"log_path={reports}",
                     UBSAN_OPTIONS=(ubsan + ":" if ubsan else "") + f"print_stacktrace=1:log_path={reports}")
        a = rp.RealPage(name="member-a")
        b = rp.RealPage(name="member-b", extra_env=b_env)
        scenario(a, b, session, relay, feed, watcher, reports)
    except Exception as e:  # noqa: BLE001 - report and fail
        rp.scenario_failed("exit_while_ringing", e, (a, b))
    finally:
        rp.close_all(b, a)
        if watcher is not None:
            watcher.stop()
        rp.close_all(session, relay, turn, feed)
        loop.quit()
    return rp.finish("exit_while_ringing", t0)


if __name__ == "__main__":
    sys.exit(main())
