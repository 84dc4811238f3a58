#!/usr/bin/env python3
"""What seeing a run costs: builds Release in its own tree and prints, in one
run, as ratios to the render measured on this machine at the same time:

  (a) in the process (bench/report_bench.cpp): the render on 15 threads or
      on in-process worker nodes; the report and the trace of that render
      from its record to a file (a new file, and one replaced), and the text
      alone; the events the render feeds its recorder, replayed
  (b) end to end: `sprindaval render` with and without --report and --trace,
      the wall time of the whole program, interleaved in random order

The recorder is fed on every run (the progress line and the timing table
read it), so "nothing when not asked" means: its events cost nothing
measurable beside the render, and the report and the trace are built only
when asked for. Every figure is a median over --reps repetitions.

  bench/report_cost.py [--reps N] [--tree DIR] [--no-build]
"""
import argparse
import json
import os
import subprocess
import tempfile

# The program runner and the interleaving of the performance summary.
from summary import ROOT, Program, interleaved, median

RUNS = ["local15", "nodes2,1", "nodes8x5"]


def build(tree):
    subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                    "-DSPRINDAVAL_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "--target", "report_bench", "sprindaval", "Sprindaval"], check=True,
                   stdout=subprocess.DEVNULL)


def in_process(tree, reps):
    bench = os.path.join(tree, "bin", "report_bench")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([bench, f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = json.load(open(out.name))
    ms = {}
    size = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        name = b["run_name"].replace("/real_time", "")
        ms[name] = b["real_time"] * scale
        if "bytes" in b:
            size[name] = b["bytes"]
    print("(a) in the process, medians; each figure as a share of its render")
    print(f"  {'run':10}{'render ms':>10}{'report new':>18}{'report replace':>18}{'report text':>18}"
          f"{'trace new':>18}{'trace replace':>18}{'recorder events':>20}")
    for run in RUNS:
        render = ms.get(f"Render/{run}")
        if not render:
            continue
        cell = lambda key, width=18: (f"{ms[key]:7.3f} ms {100.0 * ms[key] / render:5.1f}%").rjust(width) if key in ms else "-".rjust(width)
        events = ms.get(f"RecorderEvents/{run}", 0.0)
        print(f"  {run:10}{render:10.2f}{cell(f'Report/{run}/new')}{cell(f'Report/{run}/replace')}"
              f"{cell(f'ReportText/{run}')}{cell(f'Trace/{run}/new')}{cell(f'Trace/{run}/replace')}"
              f"{(f'{events * 1000.0:7.1f} us {100.0 * events / render:5.2f}%'):>20}")
    for run in RUNS:
        if f"Report/{run}/new" in size:
            print(f"  {run}: report {size[f'Report/{run}/new'] / 1024:.0f} KiB, trace {size[f'Trace/{run}/new'] / 1024:.0f} KiB")


def end_to_end(tree, reps):
    print("\n(b) end to end, the whole program's wall time, medians; with --report and --trace against without")
    print(f"  {'run':22}{'without ms':>11}{'with ms':>10}{'added ms':>10}{'render ms':>11}{'added / render':>16}")
    cases = {"local, 15 threads": ["--threads", "15"], "nodes 2,1": ["--nodes", "2,1"],
             "8 nodes x 5 bands": ["--nodes", "8", "--bands", "5"]}
    with tempfile.TemporaryDirectory(prefix="sprindaval-report-cost.") as workdir:
        program = Program(tree, workdir)
        views = ["--report", os.path.join(workdir, "r.html"), "--trace", os.path.join(workdir, "t.json")]
        for name, args in cases.items():
            rows = interleaved(reps, {"without": lambda args=args: program.run(args),
                                      "with": lambda args=args: program.run(args + views)})
            without = median(rows["without"], "wall")
            with_views = median(rows["with"], "wall")
            render = median(rows["without"] + rows["with"], "render")
            added = with_views - without
            print(f"  {name:22}{without:11.1f}{with_views:10.1f}{added:10.1f}{render:11.1f}{100.0 * added / render:15.1f}%")
    print("  (wall times hold process start and exit and the PNG's write; on a shared machine their noise")
    print("   is of the order of the difference: (a) is the precise figure)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=15, help="repetitions per figure (median)")
    parser.add_argument("--tree", default=os.path.join(ROOT, "build-bench"), help="the Release build tree")
    parser.add_argument("--no-build", action="store_true", help="use the tree as it is")
    opts = parser.parse_args()
    opts.tree = os.path.abspath(opts.tree)
    reps = max(1, opts.reps)
    if not opts.no_build:
        build(opts.tree)
    hardware = len(os.sched_getaffinity(0))
    print(f"sprindaval: what the report, the trace and the run's record cost; {hardware} hardware threads, "
          f"medians of {reps} runs\n")
    in_process(opts.tree, reps)
    end_to_end(opts.tree, reps)


if __name__ == "__main__":
    main()
