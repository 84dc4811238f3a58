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
// and one "X" event "elapsed" per node on its own track (tid 1000000) with
// the seconds it reported, ending at its last stripe's arrival; on process
// 0 a "stages" track (tid 1000001) with an "X" event per stage of the
// command (load, render, encode, write) and "i" events for the dispatch,
// the first message and the timeout. Times are microseconds from the first
// render's load; with --repeat every render is there, in the order they
// ran, its events' args naming it ("render": k). otherData carries the
// shown run's figures, the balance among them with the number of tracks it
// is taken over.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/output/run_figures.h"
#include "host/output/run_view.h"

namespace host {

// views: every render of the command in order (--repeat), each where it
// ran; `shown` the one whose figures otherData carries (the median).
std::string FormatTrace(const std::vector<RunView>& views, std::size_t shown, const RunFigures& figures);

}  // namespace host
