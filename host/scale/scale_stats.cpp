/*
 * Turns the render times of a scaling study into figures, fits and verdicts, keeping no state
 * between calls. FiguresOf reduces each point's times to a median, speed-up and rates; SeriesOf
 * needs those figures in the same order as the points, groups them, and runs the Amdahl fit and
 * the efficiency limit over each group. MergePoints and Compare pair points by PointKey, so the
 * text LayoutName prints also decides which points count as the same.
 */
#include "host/scale/scale_stats.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace host {
namespace {

std::string JoinBands(const std::vector<int>& bands) {
  std::string s;
  for (const int b : bands) s += (s.empty() ? "" : ",") + std::to_string(b);
  return s;
}

// With f = 0.1 the point (4 workers, speed-up 3) is set against 1 / (0.1 + 0.9 / 4) = 3.08 and
// adds about 0.006.
double SquaredError(double f, const std::vector<std::pair<double, double>>& points) {
  double sum = 0;
  for (const auto& [n, s] : points) {
    const double d = s - AmdahlSpeedup(f, n);
    sum += d * d;
  }
  return sum;
}

}  // namespace

// Bands 4,4,4,3 make 15 workers. An empty band list makes 0, which FiguresOf raises to 1 before
// dividing.
int Workers(const ScalePoint& p) {
  if (p.run == "local") return p.threads;
  return std::accumulate(p.nodeBands.begin(), p.nodeBands.end(), 0);
}

std::string LayoutName(const ScalePoint& p) {
  if (p.run == "local") return std::to_string(p.threads) + (p.threads == 1 ? " thread" : " threads");
  return p.run + " " + JoinBands(p.nodeBands);
}

// A local run's parts are left out, so runs on 4 threads that were cut differently share a key.
// Band order counts: 5,4 and 4,5 are different layouts.
std::string PointKey(const ScalePoint& p) { return std::to_string(p.preset) + " " + LayoutName(p); }

// Works on its own copy, since sorting would lose the order in which the renders ran. Times 3, 1,
// 2, 10 give the median (2 + 3) / 2 = 2.5.
Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.min = v.front();
  s.max = v.back();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  return s;
}

std::vector<PointFigures> FiguresOf(const std::vector<ScalePoint>& points) {
  std::vector<PointFigures> figures;
  // Filled in a first pass over all points, because the one-thread point may stand after the
  // points measured against it. emplace keeps the first such point of a preset.
  std::map<int, double> oneThread;  // preset -> median
  for (const ScalePoint& p : points) {
    figures.push_back({});
    figures.back().seconds = SpreadOf(p.seconds);
    if (p.run == "local" && p.threads == 1 && !p.seconds.empty()) oneThread.emplace(p.preset, figures.back().seconds.median);
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    const ScalePoint& p = points[i];
    PointFigures& f = figures[i];
    const int workers = std::max(Workers(p), 1);
    const double median = f.seconds.median;
    // Without a positive median the speed-up and efficiency stay unset and the rates stay 0.
    if (median <= 0) continue;
    if (const auto one = oneThread.find(p.preset); one != oneThread.end()) {
      // A one-thread median of 8 s against 2.5 s on 4 threads gives speed-up 3.2 and efficiency
      // 0.8.
      f.speedup = one->second / median;
      f.efficiency = *f.speedup / workers;
    }
    f.megapixelsPerSecond = static_cast<double>(p.pixels) / median / 1e6;
    f.megapixelsPerSecondPerWorker = f.megapixelsPerSecond / workers;
  }
  return figures;
}

double AmdahlSpeedup(double f, double n) { return 1.0 / (f + (1.0 - f) / n); }

std::optional<double> FitSerialFraction(const std::vector<std::pair<double, double>>& points) {
  // At one worker the law gives 1 whatever f is, so such points alone cannot determine it.
  if (std::none_of(points.begin(), points.end(), [](const auto& p) { return p.first > 1.0; })) return std::nullopt;
  // Each term is unimodal in f (the law's speed-up falls with f), the sum
  // nearly always; a grid finds the best cell, golden sections refine it.
  constexpr int kCells = 1000;
  int best = 0;
  double bestError = SquaredError(0.0, points);
  for (int i = 1; i <= kCells; ++i) {
    const double e = SquaredError(static_cast<double>(i) / kCells, points);
    if (e < bestError) {
      bestError = e;
      best = i;
    }
  }
  // The bracket is the two cells around the best grid point, cut off at 0 and 1: best = 50
  // searches 0.049 to 0.051.
  double a = std::max(0, best - 1) / static_cast<double>(kCells);
  double b = std::min(kCells, best + 1) / static_cast<double>(kCells);
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  // Each step keeps about 0.618 of the bracket, so 60 steps take a width of at most 0.002 below
  // 1e-14.
  for (int step = 0; step < 60; ++step) {
    const double c = b - ratio * (b - a), d = a + ratio * (b - a);
    if (SquaredError(c, points) <= SquaredError(d, points)) b = d;
    else a = c;
  }
  const double f = (a + b) / 2.0;
  // The sum can have more than one dip, so the refined f is used only when it is no worse than the
  // grid's best.
  return SquaredError(f, points) <= bestError ? f : static_cast<double>(best) / kCells;
}

std::optional<double> HalfEfficiencyWorkers(double f) {
  if (f <= 0) return std::nullopt;
  // Solves 1 / (f n + 1 - f) = 1/2 for n; f = 0.05 gives 21 workers.
  return (1.0 + f) / f;
}

EfficiencyLimit EfficiencyThreshold(const std::vector<std::pair<int, double>>& points, double threshold) {
  EfficiencyLimit limit;
  for (const auto& [n, e] : points) {
    // Efficiencies 1.0, 0.9, 0.45, 0.55 at 1, 2, 4, 8 workers give upTo 2 and firstUnder 4; the
    // later recovery is not looked at. A value equal to the threshold still passes.
    if (e < threshold) {
      limit.firstUnder = n;
      break;
    }
    limit.upTo = n;
  }
  return limit;
}

std::vector<ScaleSeries> SeriesOf(const std::vector<ScalePoint>& points, const std::vector<PointFigures>& figures) {
  std::vector<ScaleSeries> series;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const ScalePoint& p = points[i];
    auto it = std::find_if(series.begin(), series.end(), [&](const ScaleSeries& s) { return s.preset == p.preset && s.run == p.run; });
    if (it == series.end()) {
      series.push_back({p.preset, p.run, {}, {}, {}, {}});
      // push_back may move the elements, so the iterator is taken anew.
      it = series.end() - 1;
    }
    it->points.push_back(i);
  }
  for (ScaleSeries& s : series) {
    std::stable_sort(s.points.begin(), s.points.end(),
                     [&](std::size_t a, std::size_t b) { return Workers(points[a]) < Workers(points[b]); });
    std::vector<std::pair<double, double>> speedups;
    std::vector<std::pair<int, double>> efficiencies;
    for (const std::size_t i : s.points) {
      // A point without a speed-up stays listed in the series but takes no part in the fit or the
      // limit.
      if (!figures[i].speedup) continue;
      speedups.emplace_back(Workers(points[i]), *figures[i].speedup);
      efficiencies.emplace_back(Workers(points[i]), *figures[i].efficiency);
    }
    s.serialFraction = FitSerialFraction(speedups);
    if (s.serialFraction) s.halfEfficiencyWorkers = HalfEfficiencyWorkers(*s.serialFraction);
    s.limit = EfficiencyThreshold(efficiencies);
  }
  return series;
}

void MergePoints(std::vector<ScalePoint>& points, const std::vector<ScalePoint>& more) {
  for (const ScalePoint& m : more) {
    const std::string key = PointKey(m);
    // The search also covers points just added, so equal keys within `more` are merged too.
    auto it = std::find_if(points.begin(), points.end(), [&](const ScalePoint& p) { return PointKey(p) == key; });
    if (it == points.end()) {
      points.push_back(m);
      continue;
    }
    it->seconds.insert(it->seconds.end(), m.seconds.begin(), m.seconds.end());
    if (it->pixels == 0) it->pixels = m.pixels;
  }
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kSame:
      return "same";
    case Verdict::kFaster:
      return "faster";
    case Verdict::kSlower:
      return "slower";
    case Verdict::kOnlyHere:
      return "only here";
    case Verdict::kOnlyBase:
      return "only in base";
  }
  return "?";
}

std::vector<PointComparison> Compare(const std::vector<ScalePoint>& here, const std::vector<ScalePoint>& base) {
  std::vector<PointComparison> out;
  // Marks base points already paired, so that equal keys pair off one to one and the leftovers can
  // be listed at the end.
  std::vector<bool> matched(base.size(), false);
  for (std::size_t i = 0; i < here.size(); ++i) {
    PointComparison c;
    c.here = i;
    const std::string key = PointKey(here[i]);
    for (std::size_t k = 0; k < base.size() && !c.base; ++k)
      if (!matched[k] && PointKey(base[k]) == key) {
        matched[k] = true;
        c.base = k;
      }
    const Spread h = SpreadOf(here[i].seconds);
    // Past this test all three divisors below are positive, as h.max is at least h.min.
    if (!c.base || h.median <= 0 || h.min <= 0) {
      c.verdict = Verdict::kOnlyHere;
      out.push_back(c);
      continue;
    }
    const Spread b = SpreadOf(base[*c.base].seconds);
    c.ratio = b.median / h.median;
    c.low = b.min / h.max;
    c.high = b.max / h.min;
    // Times of 2.0..2.2 here against 2.5..2.7 in the base are faster, with a ratio range of 1.14
    // to 1.35. Ranges that merely touch count as the same.
    if (h.max < b.min) c.verdict = Verdict::kFaster;
    else if (h.min > b.max) c.verdict = Verdict::kSlower;
    else c.verdict = Verdict::kSame;
    out.push_back(c);
  }
  for (std::size_t k = 0; k < base.size(); ++k)
    if (!matched[k]) {
      PointComparison c;
      c.base = k;
      c.verdict = Verdict::kOnlyBase;
      out.push_back(c);
    }
  return out;
}

}  // namespace host
