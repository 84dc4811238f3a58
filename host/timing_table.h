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
//   table  aligned columns for people (tag in hex, "-" for none)
//   csv    a header line with the column names, then one line per row (tag
//          decimal, an empty field for none)
//   json   {"mode": "...", "rows": [{column: value, ...}, ...]} with null
//          for none
// Seconds are printed with six decimals.
#pragma once

#include <string>
#include <vector>

#include "host/run.h"

namespace host {

enum class TimingFormat { kTable, kCsv, kJson };

// everyPart: a local run's parts one by one instead of grouped by thread.
std::string FormatTimingTable(const std::vector<TimingRow>& rows, TimingFormat format, const std::string& mode,
                              bool everyPart = false);

}  // namespace host
