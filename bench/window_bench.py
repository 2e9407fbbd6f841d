#!/usr/bin/env python3
"""Idle memory and start-up of the client against bare WebKitGTK windows.

    window_bench.py <build-dir> [runs]        (run by bench/window_bench.sh)

Runs three programs in turn, round after round (each round starting with the
next one), each in a fresh HOME:
  bare    a bare WebKitGTK window at its defaults (bench/bare_window.c);
  tuned   the same window tuned as the client's web view is (--tuned);
  client  the client.
For every run it takes exec -> first message (the bare page's one script
message; the client's first "app_state" as it arrives, and as its answer
leaves), the client's start-up steps (its trace lines, the web process's
"web-" steps among them: the document's request, its window made, its load
ended), and after 10 s idle (TALVIR_BENCH_IDLE_S seconds when set) the
memory of the program and all its descendants (the web engine's processes)
from /proc/PID/smaps_rollup: PSS; USS (private clean + private
dirty), which does not move with what else maps the same libraries while
they run, but does with whether anything else maps them at all (a library
page no other process holds counts as private); and the anonymous memory
(heaps, stacks, JIT code), which moves with neither. For the client it also
lists the threads of each of its processes by name (the web process's grow
with what its page runs: the script engine's collector threads, say), and
when the last of the dictionary's texts reached the page. Prints the medians
beside their references and the goals.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
import window_test as w  # noqa: E402 - its process helpers; it reads the build dir from argv too

BUILD = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
IDLE_S = int(os.environ.get("TALVIR_BENCH_IDLE_S", "10"))
CLIENT = os.path.join(BUILD, "desktop", "talvir-desktop")
BARE = os.path.join(BUILD, "bench", "talvir-bare-window")
BEFORE = os.environ.get("TALVIR_BENCH_BEFORE", "")
COMMANDS = {"bare": [BARE], "tuned": [BARE, "--tuned"], "client": [CLIENT], "before": [BEFORE]}
KINDS = ("bare", "tuned", "client") + (("before",) if BEFORE else ())
CLIENTS = [k for k in KINDS if k in ("client", "before")]
# The goals: the client's idle PSS at most this share of the default bare
# window's; its own private memory (USS beyond the tuned bare window's) under
# this many MiB; its start-up at most this share of the bare window's.
PSS_GOAL, OWN_USS_GOAL_MIB, START_GOAL = 0.8, 20, 1.0

FIRST = {
    "bare": re.compile(r"first_message monotonic_ns=(\d+)"),
    "tuned": re.compile(r"first_message monotonic_ns=(\d+)"),
    "client": re.compile(r"ipc app_state monotonic_ns=(\d+)"),
}
FIRST["before"] = FIRST["client"]
# The client's trace lines: "[TALVIR] <step> monotonic_ns=N"; the first of each.
STEP = re.compile(r"\[TALVIR\] ((?:startup|scheme|ipc|ipc-answer) [^\s]+) monotonic_ns=(\d+)")


CLIENT_ENV = dict(kv.split("=", 1) for kv in os.environ.get("TALVIR_BENCH_CLIENT_ENV", "").split() if "=" in kv)


def fresh_env(scratch, kind):
    home = tempfile.mkdtemp(prefix="home-", dir=scratch)
    env = dict(os.environ, HOME=home, TALVIR_IPC_TRACE="1",
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    for d in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[d])
    env.pop("TALVIR_BENCH_CLIENT_ENV", None)
    env.pop("TALVIR_BENCH_BEFORE", None)
    env.pop("TALVIR_BENCH_SMAPS", None)
    if kind == "client":
        env.update(CLIENT_ENV)
    return env


SMAPS_DIR = os.environ.get("TALVIR_BENCH_SMAPS", "")


def keep_smaps(root, label):
    os.makedirs(SMAPS_DIR, exist_ok=True)
    for pid in w.descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip().replace("/", "_")
            with open(f"/proc/{pid}/smaps") as f:
                text = f.read()
        except OSError:
            continue
        with open(os.path.join(SMAPS_DIR, f"{label}-{name}-{pid}"), "w") as out:
            out.write(text)


def memory_kib(root):
    """(PSS, USS, anonymous, {process name: (PSS, USS, anonymous)}) in KiB over root and its descendants."""
    pss, uss, anon, parts = 0, 0, 0, {}
    for pid in w.descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                rollup = dict(re.findall(r"^(\w+):\s+(\d+) kB", f.read(), re.M))
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if "Pss" in rollup:
            p = int(rollup["Pss"])
            u = int(rollup.get("Private_Clean", 0)) + int(rollup.get("Private_Dirty", 0))
            a = int(rollup.get("Anonymous", 0))
            pss += p
            uss += u
            anon += a
            held = parts.get(name, (0, 0, 0))
            parts[name] = (held[0] + p, held[1] + u, held[2] + a)
    return pss, uss, anon, parts


def process_threads(root):
    """{process name: {thread name: count}} over root and its descendants."""
    out = {}
    for pid in w.descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        held = out.setdefault(name, {})
        for n, c in thread_names(pid).items():
            held[n] = held.get(n, 0) + c
    return out


def thread_names(pid):
    """{thread name: count} of one process."""
    names = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return names
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return names


def steps_ms(log_path, t0):
    """The first time of each traced step, in ms after exec, and the last
    dictionary answer ("dictionary": the whole table, or the last text of one
    asked key by key): the page's texts are all there."""
    out = {}
    with open(log_path, errors="replace") as f:
        for m in STEP.finditer(f.read()):
            ms = (int(m.group(2)) - t0) / 1e6
            out.setdefault(m.group(1), ms)
            if m.group(1) in ("ipc-answer i18n_t", "ipc-answer i18n_dictionary"):
                out["startup dictionary"] = ms
    return out


def one_run(kind, scratch, label):
    """{"first": ms to the first message, "pss", "uss": KiB, "parts", "steps"}."""
    env = fresh_env(scratch, kind)
    log_path = os.path.join(env["HOME"], f"{kind}.log")
    with open(log_path, "w") as log:
        t0 = time.monotonic_ns()
        p = subprocess.Popen(COMMANDS[kind], stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)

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
        pss, uss, anon, parts = memory_kib(p.pid)
        if SMAPS_DIR:
            keep_smaps(p.pid, label)
        return {"first": (t - t0) / 1e6, "pss": pss, "uss": uss, "anon": anon, "parts": parts,
                "threads": process_threads(p.pid), "steps": steps_ms(log_path, t0)}
    finally:
        w.stop(p)
        # The client is single-instance: the next start must not find this one.
        time.sleep(0.5)


def mib(kib):
    return kib / 1024


def main():
    for binary in (BARE, CLIENT) + ((BEFORE,) if BEFORE else ()):
        if not os.access(binary, os.X_OK):
            print(f"window bench: {binary} is missing (build with -DTALVIR_BENCH=ON and the desktop)", file=sys.stderr)
            return 1
    # Every run's HOME (its profile, keyring and log) lives here and goes with it.
    scratch = tempfile.mkdtemp(prefix="talvir-window-bench-")
    try:
        return measure(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def measure(scratch):
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    if CLIENT_ENV:
        print("client environment adds: " + " ".join(f"{k}={v}" for k, v in sorted(CLIENT_ENV.items())), flush=True)
    results = {k: [] for k in KINDS}
    for i in range(RUNS):
        # Each round starts one kind later: a kind that always ran just after
        # another (whose engine processes may still be ending) or always last
        # would carry that in every one of its runs.
        for kind in KINDS[i % len(KINDS):] + KINDS[:i % len(KINDS)]:
            r = one_run(kind, scratch, f"{i + 1}-{kind}")
            results[kind].append(r)
            detail = ", ".join(f"{n} {mib(v[0]):.0f}/{mib(v[1]):.0f}/{mib(v[2]):.0f}"
                               for n, v in sorted(r["parts"].items()))
            print(f"run {i + 1} {kind:6}: first message {r['first']:6.0f} ms, idle PSS {mib(r['pss']):6.1f} MiB, "
                  f"USS {mib(r['uss']):6.1f} MiB, anonymous {mib(r['anon']):6.1f} MiB (PSS/USS/anonymous: {detail})",
                  flush=True)
            if kind in CLIENTS:
                for proc, threads in sorted(r["threads"].items()):
                    print(f"    threads of {proc}: {sum(threads.values())}: " +
                          ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(threads.items())), flush=True)
                steps = sorted(r["steps"].items(), key=lambda kv: kv[1])
                print("    steps: " + ", ".join(f"{n.split(' ', 1)[1]} {ms:.0f}" for n, ms in steps
                                            if n.startswith("startup") or n.endswith("index.html")), flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")

    def med(kind, key):
        return statistics.median(r[key] for r in results[kind])
    print(f"\nmedians of {RUNS} alternating runs:")
    for kind in KINDS:
        print(f"  {kind:6}: first message {med(kind, 'first'):6.0f} ms, idle PSS {mib(med(kind, 'pss')):6.1f} MiB, "
              f"USS {mib(med(kind, 'uss')):6.1f} MiB, anonymous {mib(med(kind, 'anon')):6.1f} MiB")
    for kind in ("tuned",) + tuple(CLIENTS):
        names = sorted({n for r in results[kind] for n in r["parts"]})
        for n in names:
            vals = [r["parts"].get(n, (0, 0, 0)) for r in results[kind]]
            print(f"    {kind} {n:18}: PSS {mib(statistics.median(v[0] for v in vals)):6.1f}, "
                  f"USS {mib(statistics.median(v[1] for v in vals)):6.1f}, "
                  f"anonymous {mib(statistics.median(v[2] for v in vals)):6.1f} MiB")

    for kind in KINDS:
        steps = {}
        for r in results[kind]:
            for name, ms in r["steps"].items():
                steps.setdefault(name, []).append(ms)
        print(f"  {kind} start-up steps (median ms after exec, runs that reached them):")
        for name, values in sorted(steps.items(), key=lambda kv: statistics.median(kv[1])):
            if name.startswith("ipc") and not name.endswith(" app_state"):
                continue
            print(f"    {statistics.median(values):7.0f}  {name} ({len(values)})")

    bare_first = med("bare", "first")
    for c in CLIENTS:
        answer = [r["steps"].get("ipc-answer app_state") for r in results[c]]
        answer = [a for a in answer if a is not None]
        own = [x["uss"] - t["uss"] for x, t in zip(results[c], results["tuned"])]
        own_anon = [x["anon"] - t["anon"] for x, t in zip(results[c], results["tuned"])]
        print(f"{c}:")
        print(f"  start-up {c}/bare: first app_state {med(c, 'first') / bare_first:.2f} (goal <= {START_GOAL}); "
              f"its answer {statistics.median(answer) / bare_first if answer else float('nan'):.2f}; "
              f"tuned/bare {med('tuned', 'first') / bare_first:.2f}")
        print(f"  idle PSS {c}/bare: {med(c, 'pss') / med('bare', 'pss'):.2f} (goal <= {PSS_GOAL}); "
              f"tuned/bare {med('tuned', 'pss') / med('bare', 'pss'):.2f}")
        print(f"  own private memory ({c} USS - tuned bare USS, median of the rounds): "
              f"{mib(statistics.median(own)):.1f} MiB (goal < {OWN_USS_GOAL_MIB}); of the medians "
              f"{mib(med(c, 'uss') - med('tuned', 'uss')):.1f} MiB; USS {c}/bare "
              f"{med(c, 'uss') / med('bare', 'uss'):.2f}")
        print(f"  own anonymous memory ({c} - tuned bare, median of the rounds): "
              f"{mib(statistics.median(own_anon)):.1f} MiB")
        # Each round's kinds ran one after another under the same load: the
        # ratio within a round moves less with the machine than the medians.
        per_round = [x["first"] / b["first"] for x, b in zip(results[c], results["bare"])]
        print(f"  start-up {c}/bare within each round (median of the rounds): {statistics.median(per_round):.2f}")
        if c != "client" and "client" in results:
            per_round = [x["first"] / b["first"] for x, b in zip(results["client"], results[c])]
            print(f"  start-up client/{c} within each round (median of the rounds): "
                  f"{statistics.median(per_round):.2f}")
        # The page's own part: from its page's creation in the web process.
        own_page = []
        for step, name in (("ipc app_state", "first app_state"), ("startup web-document-loaded", "document loaded"),
                           ("startup dictionary", "dictionary")):
            after = [r["steps"][step] - r["steps"]["startup web-page-created"] for r in results[c]
                     if step in r["steps"] and "startup web-page-created" in r["steps"]]
            if after:
                own_page.append(f"{name} +{statistics.median(after):.0f}")
        if own_page:
            print(f"  after its page is created (ms, median of the rounds): {', '.join(own_page)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
