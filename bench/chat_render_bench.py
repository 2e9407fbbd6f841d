#!/usr/bin/env python3
"""The chat screen with 1,000 messages drawn in the web engine, per engine
option set, in alternating runs (run by bench/window_bench.sh --render).

    chat_render_bench.py <build-dir> [runs]

The page (page/bench/chat_render.jsx, built into <build-dir>/bench/chat-render
by the bench's page build) mounts the chat view with the messages, waits for
its layout and two frames, and unmounts it, five times in one load. Each run
is the bare window tuned as the client's web view, in a fresh HOME, with one
set of JSC_ options in its environment. Prints, per set, the medians over the
runs of the first round (a fresh engine: the one a user waits for) and of the
later rounds (the tiers warmed up), beside the defaults' figures.
TALVIR_RENDER_SETS="name:NAME=V,NAME=V;..." replaces the option sets.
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
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
BARE = os.path.join(BUILD, "bench", "talvir-bare-window")
PAGE = os.path.join(BUILD, "bench", "chat-render", "chat_render.html")
COUNT, ROUNDS = 1000, 5
DEFAULT_SETS = "defaults:;no-dfg:JSC_useDFGJIT=0;no-jit:JSC_useJIT=0"
RENDER = re.compile(r"bench_message render ms=([\d.]+)")


def option_sets():
    out = []
    for part in os.environ.get("TALVIR_RENDER_SETS", DEFAULT_SETS).split(";"):
        name, _, opts = part.partition(":")
        env = dict(kv.split("=", 1) for kv in opts.split(",") if "=" in kv)
        out.append((name, env))
    return out


def one_run(env_add, scratch):
    home = tempfile.mkdtemp(prefix="home-", dir=scratch)
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"), **env_add)
    log_path = os.path.join(home, "render.log")
    uri = f"file://{PAGE}?count={COUNT}&rounds={ROUNDS}"
    with open(log_path, "w") as log:
        p = subprocess.Popen([BARE, "--tuned", "--page", uri], stdout=log, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)

    def rounds():
        with open(log_path, errors="replace") as f:
            text = f.read()
        return [float(m) for m in RENDER.findall(text)] if "bench_message done" in text else None
    try:
        got = w.wait_for(rounds, 120, 0.05)
        if got is None:
            with open(log_path, errors="replace") as f:
                raise RuntimeError(f"no render figures within 120 s:\n{f.read()[-2000:]}")
        return got
    finally:
        w.stop(p)
        time.sleep(0.3)


def main():
    if not os.path.exists(PAGE):
        print(f"render bench: {PAGE} is missing (the bench build makes it)", file=sys.stderr)
        return 1
    scratch = tempfile.mkdtemp(prefix="talvir-render-bench-")
    sets = option_sets()
    first = {n: [] for n, _ in sets}
    warm = {n: [] for n, _ in sets}
    print(f"load average at start: {os.getloadavg()[0]:.1f}; {COUNT} messages, {ROUNDS} rounds a load", flush=True)
    try:
        for i in range(RUNS):
            for name, env_add in sets:
                r = one_run(env_add, scratch)
                first[name].append(r[0])
                warm[name].append(statistics.median(r[1:]))
                print(f"run {i + 1} {name:10}: rounds {' '.join(f'{x:.0f}' for x in r)} ms", flush=True)
    finally:
        subprocess.run(["rm", "-rf", scratch])
    base = sets[0][0]
    print(f"\nmedians of {RUNS} alternating runs (ms):")
    for name, env_add in sets:
        f, wm = statistics.median(first[name]), statistics.median(warm[name])
        print(f"  {name:10} first round {f:6.1f} ({f / statistics.median(first[base]):.2f} of {base}), "
              f"later rounds {wm:6.1f} ({wm / statistics.median(warm[base]):.2f}) "
              f"[{' '.join(f'{k}={v}' for k, v in env_add.items())}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
