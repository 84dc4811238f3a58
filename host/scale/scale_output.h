// A scaling study's result and its text outputs: the table for people, CSV
// and JSON for other tools, and the JSON read back (for --compare and
// --merge). The HTML report is host/scale_report.h.
//
// JSON (one object):
//   "scale": 1 (the format), "machine": MachineJson (host/machine_facts.h),
//   "repeat", "warmup": renders a point and warm-up renders before them
//   (0 for a merged result), "sources": the files merged (empty for a sweep),
//   "points": [{"preset" (row 0..8 of the preset table, 8 the whole figure),
//     "view", "run" ("local", "nodes" or "mpi"), "threads" and "parts"
//     (local) or "node_bands" (the bands each worker took), "workers",
//     "pixels", "seconds": [every render], "median", "min", "max",
//     "speedup", "efficiency" (null without a one-thread point),
//     "megapixels_per_second", "megapixels_per_second_per_worker"}],
//   "series": [{"preset", "run", "serial_fraction" (the Amdahl fit, or null),
//     "fit_half_efficiency_workers" (null for no fit or f = 0),
//     "efficiency_half": {"up_to", "first_under"} (measured; null for none)}],
//   and with a comparison "comparison": {"base": the file, "machine": the
//     base's, "points": [{"preset", "layout", "here": {"median", "min",
//     "max"} | null, "base": {...} | null, "ratio", "low", "high" (null
//     unless both), "verdict"}]}.
// Times are in seconds with six decimals.
// CSV: one line a render: preset,run,threads,node_bands,workers,render,seconds
// (render: 1-based within the point; node_bands quoted, "5,5,5").
//
// Read back: this JSON (only the points' preset, run, threads, parts,
// node_bands, pixels and seconds, and the machine; the statistics are
// computed again), or the JSON of `render --timing json` of either program
// (one point: its summary's run, layout, width x height and render times).
#pragma once

#include <string>
#include <vector>

#include "host/base/machine_facts.h"
#include "host/scale/scale_stats.h"

namespace host {

struct ScaleResult {
  MachineFacts machine;
  int repeat = 0;   // renders a point; 0 when merged
  int warmups = 0;  // before each point's renders
  std::vector<std::string> sources;  // the files merged; empty for a sweep
  std::vector<ScalePoint> points;
};

struct ScaleComparison {
  std::string baseName;  // the file, as named
  ScaleResult base;
  std::vector<PointComparison> points;  // Compare(result.points, base.points)
};

// The preset table's row a preset text selects (0..7, 8 the whole figure).
int PresetRow(const std::string& typed);
// "x -1.825, y -0.05, extent 0.1" of a row.
std::string PresetView(int row);

// The cells of the points table and of the comparison table, a header row
// first, as plain text: the table and the HTML report show the same.
std::vector<std::vector<std::string>> PointTable(const ScaleResult& result);
std::vector<std::vector<std::string>> ComparisonTable(const ScaleResult& result, const ScaleComparison& comparison);

// The table: the machine, one line a point, one a series, a warning when
// the machine was busy, and the comparison when there is one.
std::string FormatScaleTable(const ScaleResult& result, const ScaleComparison* comparison);
std::string FormatScaleCsv(const ScaleResult& result);
std::string FormatScaleJson(const ScaleResult& result, const ScaleComparison* comparison);

// Reads either kind of JSON; false with *error ("NAME: ...") when the text
// is neither or holds values out of range (a render time that is not a
// positive number, a preset outside 0..8, no layout).
bool ReadScaleJson(const std::string& text, const std::string& name, ScaleResult* result, std::string* error);

}  // namespace host
