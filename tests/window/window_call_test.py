#!/usr/bin/env python3
"""A voice call between two real programs, members of one made group, each
with its own HOME, session bus, keyring and ALSA FIFOs, over the loopback
relay whose call service hands out a coturn started here. Once both have
published their call capability, A calls B from the dialog and confirms: B's
overlay shows INCOMING with A's name, its notification (the Notify call on
B's bus, as a bus monitor sees it) offers "answer" and "decline"; answering
from the overlay brings both ACTIVE, A's tone reaches B's playback FIFO, and
A's hang-up ends B's call.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    window_call_test.py <build-dir>
"""
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "i18n", "locales", "en.json"),
          encoding="utf-8") as f:
    EN = json.load(f)
CHUNK = 480  # 10 ms of 48 kHz mono S16
TONE_HZ = 440


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Coturn:
    def __init__(self):
        self.dir = os.path.join(rp.OUT_DIR, "coturn")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.user, self.password = "u", "call-window-test"
        base = 20000 + (os.getpid() % 12000)
        self.log = open(os.path.join(rp.OUT_DIR, "coturn.log"), "w")
        self.proc = subprocess.Popen(
            ["turnserver", "-n", "-v", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             f"--listening-port={self.port}", f"--min-port={base}", f"--max-port={base + 63}", "--lt-cred-mech",
             f"--user={self.user}:{self.password}", "--realm=test", "--allow-loopback-peers", "--no-cli",
             "--no-dtls", "--no-tls", f"--userdb={self.dir}/turndb", f"--pidfile={self.dir}/pid",
             "--log-file=stdout", "--simple-log"], stdout=self.log, stderr=subprocess.STDOUT)
        if not rp.wait_for(self.listening, 10):
            self.close()
            raise rp.PageError("coturn did not start")

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.5).close()
            return True
        except OSError:
            return False

    @property
    def url(self):
        return f"turn:127.0.0.1:{self.port}?transport=udp"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class TurnRelay(rp.Relay):
    def __init__(self, turn):
        binary = os.path.join(rp.BUILD, "tests", "tools", "test_relay", "talvir-test-relay")
        self.log = open(os.path.join(rp.OUT_DIR, "relay.log"), "a")
        # Earlier scenarios of the run append to the same file.
        self.log_start = self.log.tell()
        self.proc = subprocess.Popen([binary, "--log", "--turn", turn.url, "--turn-user", turn.user,
                                      "--turn-pass", turn.password], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http"):
            self.close()
            raise rp.PageError("the test relay did not start")


class FifoAudio:
    """The default ALSA device of a HOME: playback into one FIFO, capture from
    another, pumped here at the real rate (a tone or silence in, the played
    peak kept)."""

    def __init__(self, home, tone):
        self.capture = os.path.join(home, "capture.fifo")
        self.playback = os.path.join(home, "playback.fifo")
        for p in (self.capture, self.playback):
            os.mkfifo(p, 0o600)
        slave = "format S16_LE rate 48000 channels 1"
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write('pcm.!default {\n  type asym\n  playback.pcm "talvir_playback"\n  capture.pcm "talvir_capture"\n}\n'
                    f'pcm.talvir_playback {{\n  type plug\n  slave {{ pcm {{ type file slave.pcm "null" file "{self.playback}" '
                    f'format "raw" }} {slave} }}\n}}\n'
                    f'pcm.talvir_capture {{\n  type plug\n  slave {{ pcm {{ type file slave.pcm "null" file "/dev/null" '
                    f'infile "{self.capture}" format "raw" }} {slave} }}\n}}\n')
        self.in_fd = os.open(self.capture, os.O_RDWR | os.O_NONBLOCK)
        self.out_fd = os.open(self.playback, os.O_RDWR | os.O_NONBLOCK)
        self.tone = tone
        self.peaks = []  # (monotonic time, peak of 10 ms played)
        self.stop = False
        self.thread = threading.Thread(target=self.pump, daemon=True)
        self.thread.start()

    def pump(self):
        n = 0
        pending = b""
        nxt = time.monotonic()
        while not self.stop:
            if self.tone:
                chunk = struct.pack(f"<{CHUNK}h", *(int(8000 * math.sin(2 * math.pi * TONE_HZ * (n + i) / 48000))
                                                    for i in range(CHUNK)))
            else:
                chunk = bytes(2 * CHUNK)
            n += CHUNK
            try:
                os.write(self.in_fd, chunk)
            except BlockingIOError:
                pass
            try:
                pending += os.read(self.out_fd, 2 * CHUNK * 4)
            except BlockingIOError:
                pass
            while len(pending) >= 2 * CHUNK:
                samples = struct.unpack(f"<{CHUNK}h", pending[:2 * CHUNK])
                pending = pending[2 * CHUNK:]
                self.peaks.append((time.monotonic(), max(abs(s) for s in samples)))
            nxt += 0.01
            time.sleep(max(0.0, nxt - time.monotonic()))

    def recent_peak(self, secs):
        since = time.monotonic() - secs
        return max((p for t, p in self.peaks[-400:] if t >= since), default=0)

    def close(self):
        self.stop = True
        self.thread.join(5)
        os.close(self.in_fd)
        os.close(self.out_fd)


def give_consent(page):
    if not page.state()["consent_given"]:
        if page.find("menu_drawer") is not None:
            print(f"note: {page.name} starts with the menu open")
            tap(page, "menu_close")
            page.gone("menu_drawer", 5)
        tap(page, "consent_checkbox")
        if not page.wait_state(lambda s: s["consent_given"]):
            raise rp.PageError(f"{page.name}: consent not given")


def tap(page, testid):
    """A real click; where the driver finds the element's centre covered (the
    menu drawer's rows), the element's own click."""
    try:
        return page.click(testid)
    except RuntimeError as e:
        if "intercepted" not in str(e):
            raise
        print(f"note: {testid}: the driver's click was intercepted; clicking the element")
        page.execute(f"document.querySelector('{rp.by_testid(testid)}').click();")


def published_capabilities(relay):
    """The mailboxes whose call capability the relay's call service holds."""
    return {line.split(" caller=")[1].split()[0] for line in relay.requests()
            if line.startswith("POST /realtime/v1/capability 200") and " caller=" in line}


def call_view(page):
    return page.value("call_state") or {}


def scenario(a, b, session, relay):
    group = mb.make_group(2)
    mb.seed(a, group[0])
    mb.seed(b, group[1])
    audio_a = FifoAudio(a.home, tone=True)
    audio_b = FifoAudio(b.home, tone=False)
    watch = mb.NotifyWatch(session.env, "b")
    try:
        for p in (a, b):
            p.start()
            if not p.use_relay(relay.url, 30):
                raise rp.PageError(f"{p.name} did not come online")
            give_consent(p)
        # A call finds B only once B's runtime has published its capability.
        check("both members publish their call capability",
              rp.wait_for(lambda: len(published_capabilities(relay)) == 2, 30), str(published_capabilities(relay)))
        # A opens the dialog with B (slot 2) from its feed and calls.
        tap(a, "main_menu_button")
        tap(a, "menu_row_groups")
        tap(a, "entity_row_0")
        check("A's feed opens", a.wait_state(lambda s: s["screen"] == "GroupFeedOwner", 10) is not None,
              a.state()["screen"])
        tap(a, "slot_occupied_2")
        check("A's dialog with B opens", a.wait_state(lambda s: s["screen"] == "Chat", 10) is not None)
        tap(a, "chat_voice_call")
        check("A is asked to confirm", rp.wait_for(lambda: call_view(a).get("phase") == "CONFIRM_OUTGOING", 15),
              rp.json_of(call_view(a)))
        tap(a, "call_btn_call")
        st = rp.wait_for(lambda: (lambda v: v if v.get("phase") == "INCOMING" else None)(call_view(b)), 40)
        check("B's overlay shows INCOMING", bool(st) and b.appears("call_btn_answer", 10),
              f"B {rp.json_of(call_view(b))}, A {rp.json_of(call_view(a))} {a.text('call_text')}")
        # The made group names nobody: B knows A by the creator's label.
        a_name = EN["group_feed.creator_temp"]
        check("with A's name", bool(st) and st.get("peer_name") == a_name
              and b.text("call_title") == EN["call.incoming_from"].replace("{name}", a_name),
              f"{rp.json_of(st)} {b.text('call_title')!r} {b.text('call_text')!r}")
        notified = rp.wait_for(lambda: '"answer"' in watch.text() and '"decline"' in watch.text(), 10)
        check("the notification offers answer and decline", notified, watch.text()[-600:])
        tap(b, "call_btn_answer")
        both = rp.wait_for(lambda: call_view(a).get("phase") == "ACTIVE" and call_view(b).get("phase") == "ACTIVE", 40)
        check("answering brings both ACTIVE", both, f"{rp.json_of(call_view(a))} {rp.json_of(call_view(b))}")
        heard = rp.wait_for(lambda: audio_b.recent_peak(0.3) > 1000, 15)
        check("A's tone reaches B's playback FIFO", heard, str(audio_b.recent_peak(3)))
        if both:
            tap(a, "call_btn_hangup")
            check("B's call ends", rp.wait_for(lambda: call_view(b).get("phase") != "ACTIVE", 20),
                  rp.json_of(call_view(b)))
        b.stop()
        a.stop()
    finally:
        watch.close()
        audio_a.close()
        audio_b.close()


def main():
    t0 = time.monotonic()
    a = b = session = relay = turn = None
    try:
        if not shutil.which("turnserver"):
            raise rp.PageError("needs turnserver (scripts/packages/turn.txt)")
        turn = Coturn()
        relay = TurnRelay(turn)
        session = mb.PrivateSession("member-b")
        a = rp.RealPage(name="member-a")
        b = rp.RealPage(name="member-b", extra_env=session.env)
        scenario(a, b, session, relay)
    except Exception as e:  # noqa: BLE001 - report and fail
        rp.scenario_failed("window_call", e, (a, b))
    finally:
        rp.close_all(b, a, session, relay, turn)
    return rp.finish("window_call", t0)


if __name__ == "__main__":
    sys.exit(main())
