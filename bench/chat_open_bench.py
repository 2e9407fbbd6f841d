#!/usr/bin/env python3
"""Opening and scrolling a chat of 300, 1,000 and 5,000 messages, drawn in
the web engine the client runs (run by bench/window_bench.sh --open).

    chat_open_bench.py <build-dir> [runs]

The page (page/bench/chat_open.jsx, built into <build-dir>/bench/chat-render
by the bench's page build) mounts the chat's data holder and view against a
stand-in for the program, in the bare window tuned as the client's web view
in a fresh HOME: the open is the mount until every visible bubble is drawn
and no read of the dialog is left; the scroll moves the list one step a frame
and takes the frames' p95 and worst. TALVIR_CHAT_BEFORE=<folder> names a
second build of the page (an older tree's), measured in alternating runs
beside this one. Each round also scrolls the floor: 5,000 plain rows in a
box of the list's size, without the chat's view, which is what the engine's
painting alone costs. Prints the medians over the runs, each open beside the
300-message chat of the same page.

Then the same in the real client, driven through WebKitWebDriver as the
window tests drive it: each chat is made once, in a profile of its own (the
owner of a group of two made by talvir-test-group, the notes to oneself sent
one by one through the core's dispatch as the page's send goes, no relay),
and opened from the feed in a fresh
process for every run: the open is the click on the note button until every
visible bubble is drawn, the scroll as above. TALVIR_CHAT_BEFORE_CLIENT=<an
earlier talvir-desktop> is measured on the same profiles in alternating
runs. TALVIR_CHAT_CLIENT=0 leaves the client out, TALVIR_CHAT_ENGINE=0 the
engine's part before it.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
import window_test as w  # noqa: E402 - its process helpers; it reads the build dir from argv too

BUILD = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
BARE = os.path.join(BUILD, "bench", "talvir-bare-window")
PAGES = {"now": os.path.join(BUILD, "bench", "chat-render")}
if os.environ.get("TALVIR_CHAT_BEFORE"):
    PAGES = {"before": os.path.abspath(os.environ["TALVIR_CHAT_BEFORE"]), **PAGES}
COUNTS = (300, 1000, 5000)
OPEN = re.compile(r"bench_message open ms=([\d.]+) reads=(\d+)")
SCROLL = re.compile(r"bench_message scroll frames=(\d+) p95=([\d.]+) worst=([\d.]+)")
# The goals: the longest chat opens within this share of the 300-message one
# and under this many ms; a scroll frame's p95 within two frames.
OPEN_SHARE_GOAL, OPEN_MS_GOAL, P95_GOAL_MS = 1.5, 500, 33.4
CLIENT = os.path.join(BUILD, "desktop", "talvir-desktop")
CLIENTS = {"now": CLIENT}
if os.environ.get("TALVIR_CHAT_BEFORE_CLIENT"):
    CLIENTS = {"before": os.path.abspath(os.environ["TALVIR_CHAT_BEFORE_CLIENT"]), **CLIENTS}


def cpu_ms(root):
    """User and system time of root and its descendants, in ms."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in w.descendants(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total * 1000 / ticks


def one_run(page_dir, count, scratch, query=""):
    home = tempfile.mkdtemp(prefix="home-", dir=scratch)
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    log_path = os.path.join(home, "open.log")
    uri = f"file://{os.path.join(page_dir, 'chat_open.html')}?count={count}{query}"
    with open(log_path, "w") as log:
        p = subprocess.Popen([BARE, "--tuned", "--page", uri], stdout=log, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)

    def log_has(marker):
        with open(log_path, errors="replace") as f:
            return marker in f.read()

    def figures():
        with open(log_path, errors="replace") as f:
            text = f.read()
        if "bench_message done" not in text:
            return None
        o, s = OPEN.search(text), SCROLL.search(text)
        return float(o[1]), int(o[2]), float(s[2]), float(s[3]), int(s[1])
    try:
        # Processor time of the window and its engine over the scroll: what
        # a frame costs whatever else the machine runs.
        cpu = [None, None]
        if w.wait_for(lambda: log_has("bench_message scroll_begin"), 180, 0.05):
            cpu[0] = cpu_ms(p.pid)
        if w.wait_for(lambda: log_has("bench_message scroll_end"), 60, 0.05):
            cpu[1] = cpu_ms(p.pid)
        got = w.wait_for(figures, 180, 0.05)
        if got is None:
            with open(log_path, errors="replace") as f:
                raise RuntimeError(f"no figures within 180 s:\n{f.read()[-2000:]}")
        per_frame = (cpu[1] - cpu[0]) / got[4] if None not in cpu and got[4] else float("nan")
        return got[:4] + (per_frame,)
    finally:
        w.stop(p)
        time.sleep(0.3)


# The notes, as the engine's bench page words them (page/bench/bench_page.js).
WORDS = "the quick brown fox jumps over a lazy dog while seven tired owls keep watch".split()


def note_text(i):
    return f"{i} " + " ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(4 + i % 23))


# The click on the note button until every bubble in the list's view is
# drawn, the last message among them; then, after the layout has settled,
# the scroll one step a frame. Answers [open ms, frames, p95, worst, [click to
# the last read's ask, the read, its answer to drawn (ms), reads]].
OPEN_AND_SCROLL = """
const [count, frames, step, done] = arguments;
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function drawn() {
  const list = document.querySelector('[data-testid=chat_messages]');
  if (!list || !document.querySelector(`[data-testid=chat_bubble_${count - 1}]`)) return false;
  const box = list.getBoundingClientRect();
  const seen = [...list.querySelectorAll('[data-testid^=chat_bubble_]')].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom;
  });
  return seen.length > 0 && seen[0].getBoundingClientRect().top <= box.top + 16;
}
// Where the open's time goes: each read of the dialog from the page's
// message to the program until its answer is back in the page.
const asks = [];
const handler = window.webkit.messageHandlers.talvir;
const post = handler.postMessage.bind(handler);
handler.postMessage = (message) => {
  if (message?.cmd !== 'open_dialog_snapshot') return post(message);
  const ask = { at: performance.now() };
  asks.push(ask);
  return post(message).then((reply) => {
    ask.back = performance.now();
    return reply;
  });
};
(async () => {
  await frame();
  const t0 = performance.now();
  document.querySelector('[data-testid=note_button]').click();
  while (!drawn()) {
    await frame();
    if (performance.now() - t0 > 60000) throw new Error('the chat was not drawn within 60 s');
  }
  const open = performance.now() - t0;
  const read = asks.filter((a) => a.back !== undefined).pop();
  const split = read ? [read.at - t0, read.back - read.at, t0 + open - read.back, asks.length] : [NaN, NaN, NaN, 0];
  await sleep(1000);
  const list = document.querySelector('[data-testid=chat_messages]');
  const times = [];
  let last = await frame();
  for (let i = 0; i < frames && list.scrollTop > 0; i += 1) {
    list.scrollTop -= step;
    const now = await frame();
    times.push(now - last);
    last = now;
  }
  times.sort((a, b) => a - b);
  const p95 = times[Math.min(times.length - 1, Math.floor(0.95 * times.length))];
  done([open, times.length, p95, times[times.length - 1], split]);
})().catch((e) => done(String(e)));
"""


def client_profiles(rp, scratch):
    """{count: RealPage} with that many notes to oneself in its own dialog:
    talvir-test-group stores them through the core's own dispatch (as the
    page's send does, sealed as the program writes them) in the owner of a
    group of two, talvir-desktop-seed gives the profile that owner; the
    program then opens the profile once, to check the notes.
    Each page is stopped, its driver left up."""
    import members as mb  # noqa: E402 - it reads the build dir from argv too
    pages = {}
    for count in COUNTS:
        t0 = time.monotonic()
        root = tempfile.mkdtemp(prefix=f"group-{count}-", dir=scratch)
        texts = "".join(note_text(i) + "\n" for i in range(count))
        out = subprocess.run([os.path.join(mb.TOOLS, "test_group", "talvir-test-group"), "--notes",
                              os.path.join(root, "m"), "2"], input=texts, capture_output=True, text=True,
                             timeout=3600)
        if out.returncode != 0:
            raise RuntimeError(f"talvir-test-group: {out.stderr.strip()}")
        owner = json.loads(out.stdout.splitlines()[0])
        page = rp.RealPage(home=tempfile.mkdtemp(prefix=f"client-{count}-", dir=scratch), name=f"chat-{count}")
        pages[count] = page
        mb.seed(page, owner)
        rp.REAL_BIN = CLIENT
        page.start()
        if not page.wait_state(lambda s: s["persistence_active"] and s["groups_count"] == 1, 20):
            raise RuntimeError(f"the seeded profile did not open with its group: {page.state()}")
        to_feed(page)
        page.click("note_button")
        if not page.wait_state(lambda s: s["screen"] == "Chat", 20):
            raise RuntimeError("the notes did not open")
        snap = page.value("open_dialog_snapshot")
        messages = (snap or {}).get("messages", [])
        if [m.get("text") for m in messages] != [note_text(i) for i in range(count)]:
            raise RuntimeError(f"the dialog holds {len(messages)} notes, not the {count} stored")
        print(f"client profile {count:5}: {count} notes stored in {time.monotonic() - t0:.1f} s", flush=True)
        page.stop()
    return pages


def to_feed(page):
    """From where the program starts (the chat screen the store kept open,
    or the main screen) to the owner's feed of the one group, its menu
    closed."""
    if page.state()["screen"] != "GroupFeedOwner":
        if page.find("chat_back"):
            page.click("chat_back")
            page.wait_state(lambda s: s["screen"] != "Chat", 10)
        if page.state()["screen"] == "Main":
            page.click("main_menu_button")
            page.click("menu_row_groups")
            page.click("entity_row_0")
        if not page.wait_state(lambda s: s["screen"] == "GroupFeedOwner", 10):
            raise RuntimeError(f"the feed did not open: {page.state()['screen']}")
    page.wait("note_button")
    if page.state()["menu_open"]:
        page.click("menu_close")


def client_run(rp, page, binary, count):
    rp.REAL_BIN = binary
    page.start()
    try:
        to_feed(page)
        r = page.execute_async(OPEN_AND_SCROLL, count, 240, 60)
        if isinstance(r, str):
            raise RuntimeError(r)
        return r[0], r[2], r[3], r[4]
    finally:
        page.stop()


def client_part(scratch):
    for name, b in CLIENTS.items():
        if not os.access(b, os.X_OK):
            print(f"chat open bench: {b} is missing ({name} client)", file=sys.stderr)
            return 1
    sys.argv = [sys.argv[0], BUILD]
    import real_page as rp  # noqa: E402 - it takes the build dir from argv
    pages = client_profiles(rp, scratch)
    got = {(n, c): [] for n in CLIENTS for c in COUNTS}
    try:
        for i in range(RUNS):
            for count in COUNTS:
                for name, binary in CLIENTS.items():
                    r = client_run(rp, pages[count], binary, count)
                    got[(name, count)].append(r)
                    print(f"client run {i + 1} {name:6} {count:5}: open {r[0]:7.1f} ms (to the read "
                          f"{r[3][0]:.0f}, read {r[3][1]:.0f}, to drawn {r[3][2]:.0f}; {r[3][3]} reads), "
                          f"scroll p95 {r[1]:6.1f} ms, worst {r[2]:6.1f} ms", flush=True)
    finally:
        for page in pages.values():
            page.close()
    print(f"\nreal client, medians of {RUNS} runs (load average at end {os.getloadavg()[0]:.1f}):")
    for name in CLIENTS:
        base = statistics.median(r[0] for r in got[(name, COUNTS[0])])
        base_p95 = statistics.median(r[1] for r in got[(name, COUNTS[0])])
        for count in COUNTS:
            rs = got[(name, count)]
            o = statistics.median(r[0] for r in rs)
            p95 = statistics.median(r[1] for r in rs)
            parts = [statistics.median(r[3][k] for r in rs) for k in range(3)]
            print(f"  {name:6} {count:5} messages: open {o:7.1f} ms ({o / base:.2f} of {COUNTS[0]}; to the read "
                  f"{parts[0]:.0f}, read {parts[1]:.0f}, to drawn {parts[2]:.0f}), "
                  f"scroll p95 {p95:6.1f} ms ({p95 / base_p95:.2f} of {COUNTS[0]}), "
                  f"worst {statistics.median(r[2] for r in rs):6.1f} ms")
    p95 = max(statistics.median(r[1] for r in got[("now", c)]) for c in COUNTS)
    longest = statistics.median(r[0] for r in got[("now", COUNTS[-1])])
    base = statistics.median(r[0] for r in got[("now", COUNTS[0])])
    print(f"client goals: {COUNTS[-1]} open <= {OPEN_SHARE_GOAL} x {COUNTS[0]} ({longest / base:.2f}) and "
          f"< {OPEN_MS_GOAL} ms ({longest:.0f}); scroll p95 <= {P95_GOAL_MS} ms ({p95:.1f})")
    return 0


def main():
    if os.environ.get("TALVIR_CHAT_ENGINE", "1") == "0":
        return client_part_in_scratch()
    for name, d in PAGES.items():
        if not os.path.exists(os.path.join(d, "chat_open.html")):
            print(f"chat open bench: {d}/chat_open.html is missing ({name})", file=sys.stderr)
            return 1
    scratch = tempfile.mkdtemp(prefix="talvir-open-bench-")
    got = {(n, c): [] for n in PAGES for c in COUNTS}
    # The floor: the longest chat's count of plain rows in a box of the list's
    # size, scrolled the same way in the same rounds; what the engine's
    # painting of any such list costs, whatever the chat's view does.
    floor = []
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    try:
        for i in range(RUNS):
            for count in COUNTS:
                for name, d in PAGES.items():
                    r = one_run(d, count, scratch)
                    got[(name, count)].append(r)
                    print(f"run {i + 1} {name:6} {count:5}: open {r[0]:7.1f} ms ({r[1]} reads), "
                          f"scroll p95 {r[2]:6.1f} ms, worst {r[3]:6.1f} ms, "
                          f"processor {r[4]:5.1f} ms a frame", flush=True)
            r = one_run(PAGES["now"], COUNTS[-1], scratch, "&plain=1")
            floor.append(r)
            print(f"run {i + 1} floor  {COUNTS[-1]:5}: plain rows, scroll p95 {r[2]:6.1f} ms, worst {r[3]:6.1f} ms, "
                  f"processor {r[4]:5.1f} ms a frame", flush=True)
    finally:
        subprocess.run(["rm", "-rf", scratch])
    print(f"\nmedians of {RUNS} runs (load average at end {os.getloadavg()[0]:.1f}):")
    for name in PAGES:
        base = statistics.median(r[0] for r in got[(name, COUNTS[0])])
        for count in COUNTS:
            rs = got[(name, count)]
            o = statistics.median(r[0] for r in rs)
            print(f"  {name:6} {count:5} messages: open {o:7.1f} ms ({o / base:.2f} of {COUNTS[0]}), "
                  f"reads {max(r[1] for r in rs)}, scroll p95 {statistics.median(r[2] for r in rs):6.1f} ms, "
                  f"worst {statistics.median(r[3] for r in rs):6.1f} ms, "
                  f"processor {statistics.median(r[4] for r in rs):5.1f} ms a frame")
    print(f"  floor  {COUNTS[-1]:5} plain rows:{'':29}scroll p95 {statistics.median(r[2] for r in floor):6.1f} ms, "
          f"worst {statistics.median(r[3] for r in floor):6.1f} ms, "
          f"processor {statistics.median(r[4] for r in floor):5.1f} ms a frame")
    longest = statistics.median(r[0] for r in got[("now", COUNTS[-1])])
    base = statistics.median(r[0] for r in got[("now", COUNTS[0])])
    p95 = max(statistics.median(r[2] for r in got[("now", c)]) for c in COUNTS)
    print(f"goals: {COUNTS[-1]} open <= {OPEN_SHARE_GOAL} x {COUNTS[0]} ({longest / base:.2f}) and < {OPEN_MS_GOAL} ms "
          f"({longest:.0f}); scroll p95 <= {P95_GOAL_MS} ms ({p95:.1f})")
    if os.environ.get("TALVIR_CHAT_CLIENT", "1") == "0":
        return 0
    return client_part_in_scratch()


def client_part_in_scratch():
    scratch = tempfile.mkdtemp(prefix="talvir-open-bench-client-")
    try:
        return client_part(scratch)
    finally:
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    sys.exit(main())
