// The statistics of a scaling study: plain functions over render times, no
// input or output (the sweep is host/scale_command.h, its outputs
// host/scale_output.h and host/scale_report.h).
//
// A point is one layout of one preset rendered several times: a local run
// on T threads, an in-process node run or an MPI job with bands per worker.
// Its workers are the threads, or the bands in all. Speed-up and parallel
// efficiency are taken against the median of the one-thread local point of
// the same preset (none in the sweep: no speed-up). A series is the points
// of one preset and one kind of run, in worker order; over a series the
// serial fraction f of Amdahl's law, S(n) = 1 / (f + (1 - f) / n), is fitted
// by least squares on the speed-ups, and the efficiency threshold is the
// worker count beyond which efficiency first falls under one half.
//
// Two results are compared point by point (the same preset, kind and
// layout): the ratio is the base's median time over this one's (above 1:
// faster here); where the two min..max ranges of render times overlap the
// difference is within the noise ("same").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct ScalePoint {
  int preset = 0;              // row of the preset table: 0..7, 8 the whole figure
  std::string run = "local";   // "local", "nodes" or "mpi"
  int threads = 0;             // local: the run's threads
  int parts = 0;               // local: the run's parts (0: not known)
  std::vector<int> nodeBands;  // nodes, mpi: the bands each worker node took, in node order
  long long pixels = 0;        // the image's width x height
  std::vector<double> seconds; // every render's time, in the order they ran
};

// Threads, or the bands of all worker nodes.
int Workers(const ScalePoint& point);
// "4 threads", "nodes 5,5,5", "mpi 4,4,4,3".
std::string LayoutName(const ScalePoint& point);
// Points with equal keys are the same layout of the same preset.
std::string PointKey(const ScalePoint& point);

struct Spread {
  double median = 0, min = 0, max = 0;  // zeros for no values
};
// The median of an even count is the mean of the middle two.
Spread SpreadOf(std::vector<double> values);

struct PointFigures {
  Spread seconds;
  std::optional<double> speedup;     // one-thread median over this median
  std::optional<double> efficiency;  // speed-up over workers
  double megapixelsPerSecond = 0;    // pixels over the median, in millions (0: pixels not known)
  double megapixelsPerSecondPerWorker = 0;
};
// One entry per point, in the points' order.
std::vector<PointFigures> FiguresOf(const std::vector<ScalePoint>& points);

// Amdahl's speed-up on n workers for serial fraction f.
double AmdahlSpeedup(double serialFraction, double workers);
// The f in [0, 1] that minimises the sum of squared differences between the
// measured speed-ups and AmdahlSpeedup(f, n): nothing without a point of
// more than one worker.
std::optional<double> FitSerialFraction(const std::vector<std::pair<double, double>>& workersAndSpeedups);
// The worker count at which the fitted law's efficiency is one half,
// (1 + f) / f; nothing for f = 0.
std::optional<double> HalfEfficiencyWorkers(double serialFraction);

// In worker order: upTo, the last count before efficiency first falls under
// the threshold (the sweep's last count when it never does); firstUnder,
// that first count (nothing when it never falls).
struct EfficiencyLimit {
  std::optional<int> upTo;
  std::optional<int> firstUnder;
};
EfficiencyLimit EfficiencyThreshold(const std::vector<std::pair<int, double>>& workersAndEfficiencies,
                                    double threshold = 0.5);

struct ScaleSeries {
  int preset = 0;
  std::string run;
  std::vector<std::size_t> points;  // indices into the points, in worker order
  std::optional<double> serialFraction;
  std::optional<double> halfEfficiencyWorkers;  // of the fit
  EfficiencyLimit limit;                        // measured
};
// In the order each series first appears among the points.
std::vector<ScaleSeries> SeriesOf(const std::vector<ScalePoint>& points, const std::vector<PointFigures>& figures);

// Adds `more` to `points`: a point whose key is already there gets the
// render times appended, others are added at the end.
void MergePoints(std::vector<ScalePoint>& points, const std::vector<ScalePoint>& more);

enum class Verdict { kSame, kFaster, kSlower, kOnlyHere, kOnlyBase };
const char* VerdictName(Verdict verdict);  // "same", "faster", "slower", "only here", "only in base"

struct PointComparison {
  std::optional<std::size_t> here, base;  // indices into each result's points
  double ratio = 0;                       // base median over this median
  double low = 0, high = 0;               // base min over this max .. base max over this min
  Verdict verdict = Verdict::kSame;
};
// This result's points in their order, then the base's points it lacks.
std::vector<PointComparison> Compare(const std::vector<ScalePoint>& here, const std::vector<ScalePoint>& base);

}  // namespace host
