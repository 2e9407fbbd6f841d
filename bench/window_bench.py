#!/usr/bin/env python3
"""Idle memory and start-up of the client against a bare WebKitGTK window.

    window_bench.py <build-dir> [runs]        (run by bench/window_bench.sh)

Runs the bare window and the client alternately, each in a fresh HOME, and
for every run takes exec -> first message (the bare page's one script
message, the client's first app_state) and, after 10 s idle, the PSS of the
program and all its descendants (the web engine's processes) from
/proc/PID/smaps_rollup, with their private dirty memory beside it. Prints both
medians and the client/bare ratios.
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
IDLE_S = 10
CLIENT = os.path.join(BUILD, "desktop", "talvir-desktop")
BARE = os.path.join(BUILD, "bench", "talvir-bare-window")
# The goals: the client's idle PSS at most this share of the bare window's,
# its start-up at most this share of the bare window's.
PSS_GOAL, START_GOAL = 0.75, 1.0

FIRST = {
    "bare": re.compile(r"first_message monotonic_ns=(\d+)"),
    "client": re.compile(r"ipc app_state monotonic_ns=(\d+)"),
}


def fresh_env(scratch):
    home = tempfile.mkdtemp(prefix="home-", dir=scratch)
    env = dict(os.environ, HOME=home, TALVIR_IPC_TRACE="1",
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    for d in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[d])
    return env


def memory_kib(root):
    """(PSS, private dirty memory, {process name: PSS}) in KiB over root and
    its descendants. Other programs mapping the same libraries lower the PSS;
    the private dirty part does not move with them."""
    pss, private, parts = 0, 0, {}
    for pid in w.descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                rollup = dict(re.findall(r"^(\w+):\s+(\d+) kB", f.read(), re.M))
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if "Pss" in rollup:
            pss += int(rollup["Pss"])
            private += int(rollup["Private_Dirty"])
            parts[name] = parts.get(name, 0) + int(rollup["Pss"])
    return pss, private, parts


def one_run(kind, scratch):
    """(ms from exec to the first message, idle PSS, private dirty memory, parts)."""
    env = fresh_env(scratch)
    log_path = os.path.join(env["HOME"], f"{kind}.log")
    with open(log_path, "w") as log:
        t0 = time.monotonic_ns()
        p = subprocess.Popen([BARE if kind == "bare" else CLIENT], stdout=log, stderr=subprocess.STDOUT,
                             env=env, start_new_session=True)

    def first():
        with open(log_path, errors="replace") as f:
            m = FIRST[kind].search(f.read())
        return int(m.group(1)) if m else None
    try:
        t = w.wait_for(first, 60, 0.01)
        if t is None:
            with open(log_path, errors="replace") as f:
                raise RuntimeError(f"{kind}: no first message within 60 s:\n{f.read()[-2000:]}")
        time.sleep(IDLE_S)
        return ((t - t0) / 1e6, *memory_kib(p.pid))
    finally:
        w.stop(p)
        # The client is single-instance: the next start must not find this one.
        time.sleep(0.5)


def main():
    for binary in (BARE, CLIENT):
        if not os.access(binary, os.X_OK):
            print(f"window bench: {binary} is missing (build with -DTALVIR_BENCH=ON and the desktop)", file=sys.stderr)
            return 1
    scratch = tempfile.mkdtemp(prefix="talvir-window-bench-")
    results = {"bare": [], "client": []}
    for i in range(RUNS):
        for kind in ("bare", "client"):
            ms, pss, private, parts = one_run(kind, scratch)
            results[kind].append((ms, pss, private))
            detail = ", ".join(f"{n} {v / 1024:.0f}" for n, v in sorted(parts.items()))
            print(f"run {i + 1} {kind:6}: first message {ms:6.0f} ms, idle PSS {pss / 1024:6.1f} MiB ({detail}), "
                  f"private dirty {private / 1024:6.1f} MiB", flush=True)
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
    for kind in ("bare", "client"):
        ms, pss, private = med[kind]
        print(f"median {kind:6}: first message {ms:.0f} ms, idle PSS {pss / 1024:.1f} MiB, "
              f"private dirty {private / 1024:.1f} MiB")
    ratio = [c / b for c, b in zip(med["client"], med["bare"])]
    print(f"ratio client/bare: idle PSS {ratio[1]:.2f} (goal <= {PSS_GOAL}), "
          f"start-up {ratio[0]:.2f} (goal <= {START_GOAL}); private dirty {ratio[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
