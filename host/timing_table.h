// The timing table printed after a run: one row per part (local run) or per
// band (node run), in the plugin's report order, then one row per worker
// node with the seconds it reported for itself.
//
//   table  aligned columns for people: kind, node, index, tag (hex), seconds
//   csv    a header line, then kind,node,index,tag,seconds (tag decimal,
//          index empty for a node's own seconds)
//   json   {"mode": "...", "rows": [{"kind", "node", "index", "tag",
//          "seconds"}, ...]} with index null for a node's own seconds
// Seconds are printed with six decimals.
#pragma once

#include <string>
#include <vector>

#include "host/run.h"

namespace host {

enum class TimingFormat { kTable, kCsv, kJson };

std::string FormatTimingTable(const std::vector<TimingRow>& rows, TimingFormat format, const std::string& mode);

}  // namespace host
