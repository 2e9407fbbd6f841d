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
beside this one. Prints the medians over the runs, each open beside the
300-message chat of the same page.
"""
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


def one_run(page_dir, count, scratch):
    home = tempfile.mkdtemp(prefix="home-", dir=scratch)
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    log_path = os.path.join(home, "open.log")
    uri = f"file://{os.path.join(page_dir, 'chat_open.html')}?count={count}"
    with open(log_path, "w") as log:
        p = subprocess.Popen([BARE, "--tuned", "--page", uri], stdout=log, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)

    def figures():
        with open(log_path, errors="replace") as f:
            text = f.read()
        if "bench_message done" not in text:
            return None
        o, s = OPEN.search(text), SCROLL.search(text)
        return float(o[1]), int(o[2]), float(s[2]), float(s[3])
    try:
        got = w.wait_for(figures, 180, 0.05)
        if got is None:
            with open(log_path, errors="replace") as f:
                raise RuntimeError(f"no figures within 180 s:\n{f.read()[-2000:]}")
        return got
    finally:
        w.stop(p)
        time.sleep(0.3)


def main():
    for name, d in PAGES.items():
        if not os.path.exists(os.path.join(d, "chat_open.html")):
            print(f"chat open bench: {d}/chat_open.html is missing ({name})", file=sys.stderr)
            return 1
    scratch = tempfile.mkdtemp(prefix="talvir-open-bench-")
    got = {(n, c): [] for n in PAGES for c in COUNTS}
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    try:
        for i in range(RUNS):
            for count in COUNTS:
                for name, d in PAGES.items():
                    r = one_run(d, count, scratch)
                    got[(name, count)].append(r)
                    print(f"run {i + 1} {name:6} {count:5}: open {r[0]:7.1f} ms ({r[1]} reads), "
                          f"scroll p95 {r[2]:6.1f} ms, worst {r[3]:6.1f} ms", flush=True)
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
                  f"worst {statistics.median(r[3] for r in rs):6.1f} ms")
    longest = statistics.median(r[0] for r in got[("now", COUNTS[-1])])
    base = statistics.median(r[0] for r in got[("now", COUNTS[0])])
    p95 = max(statistics.median(r[2] for r in got[("now", c)]) for c in COUNTS)
    print(f"goals: {COUNTS[-1]} open <= {OPEN_SHARE_GOAL} x {COUNTS[0]} ({longest / base:.2f}) and < {OPEN_MS_GOAL} ms "
          f"({longest:.0f}); scroll p95 <= {P95_GOAL_MS} ms ({p95:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
