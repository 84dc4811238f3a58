// The timing table printed after a run.
//
// Node run: one row per band in the plugin's report order, then one row per
// worker node with the seconds it reported for itself:
//   kind ("band" | "elapsed"), node, index (none for "elapsed"), tag, seconds
// Local run, by default: one row per host thread of the run, in thread
// order, summing the parts that thread ran:
//   kind ("thread"), thread, parts, lines (painted), seconds (the parts'
//   reported seconds summed)
// Local run with every part shown (--timing-detail): one row per part in
// the plugin's report order:
//   kind ("part"), node, index, tag, thread, lines, seconds
//
//   table  aligned columns for people ("-" for none)
//   csv    a header line with the column names, then one line per row (an
//          empty field for none)
//   json   one object: {"mode": "...", "rows": [{column: value, ...}, ...],
//          "summary": {...}} with null for none; the summary when the caller
//          gives the figures (host/output/run_figures.h): "preset" (the
//          text as typed, null when none), "view", "iteration_limit",
//          "run": "local" with "parts" and "threads", or "nodes" / "mpi"
//          with "node_bands" (the bands each worker node took, in node
//          order), "kernel", "seconds": {"load", "render", "encode",
//          "write", "renders": every render's time (--repeat)}, "width"
//          and "height" of the image, "output" (the file, "-" for standard
//          output), "bytes", and "machine" (MachineJson below) when the
//          figures hold it: what `sprindaval scale --compare` and
//          `--merge` read. For repeated renders also "repeat":
//          {"renders": N, "render": {"min", "median", "max"}, "encode":
//          {...}} (the "seconds" are those of the median render; load and
//          write happen once). CSV then ends with one row a statistic
//          ("render-min", "render-median", ... "encode-max", the seconds in
//          the last column).
// Tags are written the same way in all three, in hex ("0x53500001"; a JSON
// string). Seconds are printed with six decimals.
#pragma once

#include <string>
#include <vector>

#include "host/base/machine_facts.h"
#include "host/output/run_figures.h"
#include "host/record/run_recorder.h"

namespace host {

enum class TimingFormat { kTable, kCsv, kJson };

// {"cpu": ..., "hardware_threads": ..., "kernel", "version", "date",
//  "load_before": [1, 5, 15 min], "load_after": [...], "others_cpus": x | null,
//  "busy": true | false} (host/base/machine_facts.h)
std::string MachineJson(const MachineFacts& facts);

// everyPart: a local run's parts one by one instead of grouped by thread.
// threads: a local run's thread count; threads 0 .. threads-1 each get a
// row, also one that ran no part (0: only the threads seen in the rows).
std::string FormatTimingTable(const std::vector<TimingRow>& rows, TimingFormat format, const std::string& mode,
                              bool everyPart = false, int threads = 0, const RunFigures* figures = nullptr);

}  // namespace host
