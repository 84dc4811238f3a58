#!/usr/bin/env python3
"""The performance summary: builds Release in its own tree and prints, in one
run, ratios measured side by side on this machine:

  (a) per view, each escape kernel against the scalar one, single thread
  (b) local render speed-up from 1 thread to all hardware threads, per preset
  (c) node mode (in-process worker nodes) against local mode, same threads
  (d) where the end-to-end wall time of `sprindaval render --preset 1` goes:
      process start and exit, loading, rendering, encoding, writing
  (e) peak resident memory of a render
  (f) the start spread: how long after the first thread the last one starts
      on the work (from --trace), fresh and with --repeat, local and nodes
  (g) pinned to two CPUs, this build against a reference build (--ref)
  (d) and (f) also show the reference build beside this one when --ref is given

Every figure is a median over --reps repetitions; the runs that are compared
are interleaved in random order, so that a noisy neighbour on a shared
machine slows both sides of a ratio alike.

  bench/summary.py [--reps N] [--tree DIR] [--no-build] [--quick] [--sections abcdefg] [--ref DIR]
"""
import argparse
import json
import math
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRESETS = ["0", "1", "2", "3", "4", "5", "6", "7", "8"]  # 8: the whole figure
VIEW_NAMES = {"8": "whole"}
TIME = "/usr/bin/time"


def build(tree):
    subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree], check=True, stdout=subprocess.DEVNULL)


class Program:
    """Runs the built program and reads its summary line and resources."""

    def __init__(self, tree, workdir):
        # Absolute: the runs start in workdir.
        self.path = os.path.join(os.path.abspath(tree), "bin", "sprindaval")
        self.workdir = workdir

    def run(self, args, env=None, memory=False, trace=False, pin=None):
        """memory: run under /usr/bin/time for the peak resident memory. The
        high-water mark a process inherits from the one that forked it
        survives exec, so a child of this (large) Python process would
        report Python's; /usr/bin/time is small and forks the program.
        trace: also write --trace and return its lanes' first events as
        row["starts"]. pin: a CPU list for taskset."""
        out = os.path.join(self.workdir, "bench.png")
        trace_path = os.path.join(self.workdir, "bench-trace.json")
        full_env = dict(os.environ)
        full_env.update(env or {})
        command = [self.path, "render"] + args + ["-o", out, "--timing", "json"]
        if trace:
            command += ["--trace", trace_path]
        if memory:
            command = [TIME, "-f", "peak-rss-kb %M"] + command
        if pin:
            command = ["taskset", "-c", pin] + command
        start = time.monotonic()
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                              cwd=self.workdir)
        wall = (time.monotonic() - start) * 1000.0
        stderr = proc.stderr.decode()
        if proc.returncode != 0:
            sys.exit(f"sprindaval {' '.join(args)} failed ({proc.returncode}): {stderr.strip()}")
        try:
            seconds = json.loads(proc.stdout)["summary"]["seconds"]
        except (ValueError, KeyError) as e:
            sys.exit(f"no --timing json summary from sprindaval {' '.join(args)} ({e}): {stderr.strip()}")
        row = {"wall": wall, "bytes": os.path.getsize(out)}
        row.update({k: seconds[k] * 1000.0 for k in ("load", "render", "encode", "write")})
        if memory:
            row["rss_mb"] = int(re.search(r"peak-rss-kb (\d+)", stderr).group(1)) / 1024.0
        if trace:
            row["starts"], row["render_start"] = first_events(json.load(open(trace_path)))
        return row


def first_events(trace):
    """The start of each lane's first piece of work in a --trace file, ms
    from the render's start: a local run's pool threads (their first part)
    or a node run's bands (their first line or stripe, as the master saw
    it). Only work lanes count (named "thread N" or "band N ...": not the
    stages track nor a node's own-seconds track), and with --repeat only
    the shown render's events (the trace holds every render; each event
    names its render in args.render, the shown one's render stage says
    shown; line events without a render, from builds before they named
    one, count for the render during which they came). A lane that got no work counts as starting when the
    last work ended: it came too late for any. Also returns when the shown
    render began (its render stage), on the same clock."""
    events = trace["traceEvents"]
    shown, began, renders = None, None, []
    for e in events:
        if e.get("cat") == "stage" and e.get("name") == "render":
            renders.append((e["ts"], e.get("args", {}).get("render")))
            if e.get("args", {}).get("shown"):
                shown = e["args"].get("render")
                began = e["ts"] / 1000.0
    renders.sort(key=lambda r: r[0])
    if began is None and renders:
        began = renders[0][0] / 1000.0

    def render_of(e):
        if "render" in e.get("args", {}):
            return e["args"]["render"]
        during = [k for at, k in renders if at <= e["ts"]]
        return during[-1] if during else shown

    lanes, first, end = set(), {}, 0.0
    for e in events:
        lane = (e.get("pid"), e.get("tid"))
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            if str(e.get("args", {}).get("name", "")).startswith(("thread ", "band ")):
                lanes.add(lane)
        elif e.get("cat") in ("part", "stripe", "line") and e.get("tid", -1) >= 0:
            if shown is not None and render_of(e) != shown:
                continue
            first[lane] = min(first.get(lane, math.inf), e["ts"] / 1000.0)
            end = max(end, (e["ts"] + e.get("dur", 0.0)) / 1000.0)
    return sorted(first.get(lane, end) for lane in lanes | set(first)), (began or 0.0)


def interleaved(reps, jobs):
    """jobs: name -> callable returning a dict; returns name -> list of dicts."""
    results = {name: [] for name in jobs}
    names = list(jobs)
    for _ in range(reps):
        random.shuffle(names)
        for name in names:
            results[name].append(jobs[name]())
    return results


def median(rows, key):
    return statistics.median(r[key] for r in rows)


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def kernels(tree, program, reps, hardware):
    print("(a) escape kernels against scalar, single thread, pixel-iterations per second")
    bench = os.path.join(tree, "bin", "kernel_bench")
    if os.path.exists(bench):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run([bench, f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
                            f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            data = json.load(open(out.name))
        rates = {}
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if "pixel_iter_per_s" in b:
                rates[b["run_name"]] = b["pixel_iter_per_s"]
        names = sorted({n.split("/")[1] for n in rates if "/" in n} - {"scalar"})
        views = []
        for n in rates:
            v = n.split("/")[0]
            if v not in views:
                views.append(v)
        width = {k: max(16, len(k) + 11) for k in names}
        print(f"  {'view':10}" + "".join(f"{k + ' / scalar':>{width[k]}}" for k in names))
        ratios = {k: [] for k in names}
        for v in views:
            base = rates.get(f"{v}/scalar")
            if not base:
                continue
            cells = ""
            for k in names:
                r = rates.get(f"{v}/{k}", 0.0) / base
                ratios[k].append(r)
                cells += f"{r:{width[k] - 1}.2f}x"
            print(f"  {v:10}{cells}")
        for k in names:
            if ratios[k]:
                print(f"  {k}: geometric mean {geomean(ratios[k]):.2f}x, lowest {min(ratios[k]):.2f}x over {len(ratios[k])} views")
        return
    print(f"  (no bench/kernel_bench in this build: configure {tree} with -DSPRINDAVAL_BUILD_BENCH=ON)")


def speedup(program, reps, hardware):
    print(f"\n(b) local render, 1 thread against {hardware} threads (default parts), render phase")
    print(f"  {'preset':8}{'1 thread ms':>13}{f'{hardware} threads ms':>16}{'speed-up':>10}")
    for p in PRESETS:
        res = interleaved(reps, {
            "one": lambda p=p: program.run(["--preset", p, "--threads", "1"]),
            "all": lambda p=p: program.run(["--preset", p, "--threads", str(hardware)]),
        })
        one, many = median(res["one"], "render"), median(res["all"], "render")
        print(f"  {VIEW_NAMES.get(p, p):8}{one:13.1f}{many:16.1f}{one / many:9.2f}x")


def nodes(program, reps, hardware):
    count = 3 if hardware >= 3 else 1
    bands = max(1, hardware // count)
    threads = count * bands
    print(f"\n(c) node mode ({count} in-process worker nodes x {bands} bands) against local mode, {threads} threads, render phase")
    print(f"  {'preset':8}{'local ms':>10}{'nodes ms':>10}{'nodes / local':>15}")
    for p in ["0", "1", "5", "8"]:
        res = interleaved(reps, {
            "local": lambda p=p: program.run(["--preset", p, "--threads", str(threads)]),
            "nodes": lambda p=p: program.run(["--preset", p, "--nodes", str(count), "--bands", str(bands)]),
        })
        lo, no = median(res["local"], "render"), median(res["nodes"], "render")
        print(f"  {VIEW_NAMES.get(p, p):8}{lo:10.1f}{no:10.1f}{no / lo:14.2f}x")


def shares(program, reps, reference=None):
    """Each preset's wall time and the program's own phases as shares of it;
    with a reference build, its wall and render beside them, the runs of
    both interleaved."""
    print("\n(d) end-to-end `sprindaval render --preset N` (PNG to a file), all hardware threads")
    print(f"  {'preset':8}{'wall ms':>9}{'start+exit':>12}{'load':>7}{'render':>8}{'encode':>8}{'write':>7}"
          f"{'wall / render':>15}{'bytes':>10}")
    presets = ["0", "1", "5"]
    jobs = {p: (lambda p=p: program.run(["--preset", p])) for p in presets}
    if reference is not None:
        jobs.update({"ref " + p: (lambda p=p: reference.run(["--preset", p])) for p in presets})
    runs = interleaved(reps, jobs)
    for p in presets:
        rows = runs[p]
        wall = median(rows, "wall")
        parts = {k: median(rows, k) for k in ("load", "render", "encode", "write")}
        rest = statistics.median(r["wall"] - r["load"] - r["render"] - r["encode"] - r["write"] for r in rows)
        share = lambda v: f"{100.0 * v / wall:5.1f}%"
        print(f"  {p:8}{wall:9.1f}{share(rest):>12}{share(parts['load']):>7}{share(parts['render']):>8}"
              f"{share(parts['encode']):>8}{share(parts['write']):>7}{wall / parts['render']:14.2f}x{rows[0]['bytes']:10d}")
    print("  (start+exit: what the wall time holds beyond the program's own phases: process start, dynamic")
    print("   linking, option parsing, the timing table, process exit; encode: what encoding adds after the")
    print("   last part, the rest overlapping the render's tail)")
    if reference is None:
        return
    print(f"  against the reference build, the same runs interleaved (medians; ratios of the medians):")
    print(f"  {'preset':8}{'wall ms':>9}{'ref wall':>10}{'wall / ref':>12}{'encode+write':>14}{'ref':>7}"
          f"{'wall / render':>15}{'ref':>7}")
    for p in presets:
        this, ref = runs[p], runs["ref " + p]
        w, rw = median(this, "wall"), median(ref, "wall")
        tail = statistics.median(r["encode"] + r["write"] for r in this)
        rtail = statistics.median(r["encode"] + r["write"] for r in ref)
        print(f"  {p:8}{w:9.1f}{rw:10.1f}{w / rw:11.2f}x{tail:14.2f}{rtail:7.2f}"
              f"{w / median(this, 'render'):14.2f}x{rw / median(ref, 'render'):6.2f}x")


def memory(program, reps, hardware):
    print("\n(e) peak resident memory of a render (/usr/bin/time, the program's maximum resident set)")
    cases = {
        f"local, preset 1, {hardware} threads": ["--preset", "1"],
        "local, preset 1, 1 thread": ["--preset", "1", "--threads", "1"],
        "nodes 3, preset 1": ["--preset", "1", "--nodes", "3"],
    }
    if not os.access(TIME, os.X_OK):
        print(f"  ({TIME} is missing: scripts/setup.sh installs it)")
        return
    res = interleaved(max(3, reps // 2), {name: (lambda a=a: program.run(a, memory=True)) for name, a in cases.items()})
    for name in cases:
        print(f"  {name:34}{median(res[name], 'rss_mb'):7.1f} MB (largest {max(r['rss_mb'] for r in res[name]):.1f} MB)")


def spread(row):
    starts = row["starts"]
    return starts[-1] - starts[0] if starts else 0.0


def first_start(row):
    """From the render's start to the first thread's (band's) first work:
    for node runs, the work order's way to the nodes and the first line's
    way back."""
    starts = row["starts"]
    return starts[0] - row["render_start"] if starts else 0.0


def start(program, reps, hardware, reference=None):
    """The time between the first and the last thread's start on work: the
    cost of waking threads, which no ratio hides. With a reference build,
    its runs are interleaved with these and shown beside them."""
    count = 3 if hardware >= 3 else 1
    bands = max(1, hardware // count)
    runs = max(reps, 10)
    print(f"\n(f) start spread: from the first to the last pool thread's first part (nodes: band's first line),")
    print(f"    `--trace` of `render --preset 1`, median of {runs} runs (--repeat 10: the median render's trace);")
    print(f"    first: from the render's start to the first of them")
    cases = {
        f"local, {hardware} threads, fresh process": ["--preset", "1", "--threads", str(hardware)],
        f"local, {hardware} threads, --repeat 10": ["--preset", "1", "--threads", str(hardware), "--repeat", "10"],
        f"nodes {count} x {bands} bands, fresh process": ["--preset", "1", "--nodes", str(count), "--bands", str(bands)],
        f"nodes {count} x {bands} bands, --repeat 10": ["--preset", "1", "--nodes", str(count), "--bands", str(bands),
                                                       "--repeat", "10"],
    }
    jobs = {name: (lambda a=a: program.run(a, trace=True)) for name, a in cases.items()}
    if reference is not None:
        jobs.update({("ref", name): (lambda a=a: reference.run(a, trace=True)) for name, a in cases.items()})
    res = interleaved(runs, jobs)
    print(f"  {'case':44}{'spread ms':>10}{'lowest':>8}{'highest':>9}{'first ms':>10}{'render ms':>11}"
          + (f"{'ref spread':>12}{'ref first':>11}{'ref render':>12}" if reference is not None else ""))
    for name in cases:
        spreads = [spread(r) for r in res[name]]
        line = (f"  {name:44}{statistics.median(spreads):10.2f}{min(spreads):8.2f}{max(spreads):9.2f}"
                f"{statistics.median(first_start(r) for r in res[name]):10.2f}{median(res[name], 'render'):11.1f}")
        if reference is not None:
            ref = res[("ref", name)]
            line += (f"{statistics.median(spread(r) for r in ref):12.2f}{statistics.median(first_start(r) for r in ref):11.2f}"
                     f"{median(ref, 'render'):12.1f}")
        print(line)
    print(f"  (load average {open('/proc/loadavg').read().split()[0]} at the end)")


def pinned(program, reference, reps):
    """Two CPUs (taskset -c 0,1), this build against a reference build in the
    same run: whatever helps many threads must not cost a small machine."""
    print("\n(g) pinned to CPUs 0 and 1 (taskset), this build against the reference build, wall and render phase")
    if reference is None:
        print("  (no --ref TREE given: build the reference, e.g. main, in a tree of its own and name it)")
        return
    print(f"  {'case':28}{'wall ms':>9}{'ref wall':>10}{'wall / ref':>12}{'render':>9}{'ref':>8}{'render / ref':>14}")
    cases = {"local, preset 1": ["--preset", "1"], "local, preset 5": ["--preset", "5"],
             "local, preset 1, repeat 5": ["--preset", "1", "--repeat", "5"],
             "nodes 2, preset 1": ["--preset", "1", "--nodes", "2"]}
    for name, a in cases.items():
        res = interleaved(reps, {"this": lambda a=a: program.run(a, pin="0,1"),
                                 "ref": lambda a=a: reference.run(a, pin="0,1")})
        w, rw = median(res["this"], "wall"), median(res["ref"], "wall")
        r, rr = median(res["this"], "render"), median(res["ref"], "render")
        print(f"  {name:28}{w:9.1f}{rw:10.1f}{w / rw:11.2f}x{r:9.1f}{rr:8.1f}{r / rr:13.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=7, help="repetitions per figure (median)")
    parser.add_argument("--tree", default=os.path.join(ROOT, "build-bench"), help="the Release build tree")
    parser.add_argument("--no-build", action="store_true", help="use the tree as it is")
    parser.add_argument("--quick", action="store_true", help="3 repetitions")
    parser.add_argument("--sections", default="abcdefg", help="the parts of the summary to run (default abcdefg)")
    parser.add_argument("--ref", help="a reference build tree (e.g. of main) for (d), (f) and (g), used as it is")
    opts = parser.parse_args()
    opts.tree = os.path.abspath(opts.tree)
    reps = 3 if opts.quick else max(1, opts.reps)
    if not opts.no_build:
        build(opts.tree)
    hardware = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="sprindaval-bench.") as workdir:
        program = Program(opts.tree, workdir)
        # The reference writes in a folder of its own, so that neither build
        # replaces the other's file (the cost of a replace depends on what
        # is replaced).
        reference = None
        if opts.ref:
            os.mkdir(os.path.join(workdir, "ref"))
            reference = Program(os.path.abspath(opts.ref), os.path.join(workdir, "ref"))
        cpu = "unknown CPU"
        try:
            for line in open("/proc/cpuinfo"):
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        except OSError:
            pass
        print(f"sprindaval performance summary: {hardware} hardware threads, {cpu}; medians of {reps} runs\n")
        sections = {
            "a": lambda: kernels(opts.tree, program, reps, hardware),
            "b": lambda: speedup(program, reps, hardware),
            "c": lambda: nodes(program, reps, hardware),
            "d": lambda: shares(program, max(reps, 11), reference),
            "e": lambda: memory(program, reps, hardware),
            "f": lambda: start(program, reps, hardware, reference),
            "g": lambda: pinned(program, reference, max(reps, 11)),
        }
        for key in opts.sections:
            if key not in sections:
                sys.exit(f"--sections: unknown section '{key}' (a to g)")
            sections[key]()


if __name__ == "__main__":
    main()
