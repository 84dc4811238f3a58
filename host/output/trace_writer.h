// The trace of a run in the Trace Event Format (JSON object form), which
// the Perfetto UI (ui.perfetto.dev, "Open trace file") and chrome://tracing
// open:
//   {"traceEvents": [...], "displayTimeUnit": "ms", "otherData": {...}}
// Local run: process 0 ("local run"), one thread track per pool thread.
// Node run: process 0 is the master, one process per worker node (pid = its
// node id), one track per band (tid = the band's number in the run).
// Events: "M" process_name / thread_name / thread_sort_index metadata; one
// "X" complete event per part or stripe (ts and dur in microseconds from
// the render's start; args: lines, first, last); "C" counter "lines
// painted" on process 0 at every bar's end; node runs: an "i" instant event
// "line" (thread scope, args: percent of the band's lines) on a band's track
// for every line its worker computed, when its progress message arrived,
// and one "X" event "elapsed" per node on its own track (tid -1) with the
// seconds it reported. otherData carries the run's figures, the balance among them
// with the number of tracks that had lines it is taken over.
#pragma once

#include <string>

#include "host/output/run_figures.h"
#include "host/output/run_view.h"

namespace host {

std::string FormatTrace(const RunView& view, const RunFigures& figures);

}  // namespace host
