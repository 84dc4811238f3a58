/*
 * Builds one HTML page from a scaling result: tables of facts, points and series, then inline SVG
 * plots, and a last section when there is a comparison. FormatScaleReport computes figures and
 * series once and passes them by reference in a Context to the plot functions, which use the same
 * point indexes throughout. Each plot first settles its value range, then maps data to viewBox
 * coordinates through Axes or RowPlot and appends SVG text. A series' position in the list decides
 * its colour and dash, so lines, fits, dots and legends agree. Helpers that wrap ready markup do
 * not escape it; text from the data is escaped before it gets there.
 */
#include "host/scale/scale_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/output/report_writer.h"
#include "host/base/text_escape.h"

namespace host {
namespace {

// The plot area inside each SVG's viewBox.
constexpr double kWidth = 640, kHeight = 300;
// The margins leave room for tick labels and axis names. The plot area runs from 56 to 624 across
// and from 12 to 260 down, that is 568 by 248 units.
constexpr double kLeft = 56, kRight = 16, kTop = 12, kBottom = 40;
// Rows of the dot plots.
constexpr double kRowHeight = 16, kLabelWidth = 200;

// Fixed notation keeps exponents out of coordinates and labels.
std::string Num(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Dark enough for print; each series also has its own dash pattern.
const char* const kColours[] = {"#1f5fa8", "#c0392b", "#23803a", "#7b3fa0", "#c46a00", "#6b4a2b", "#b8327c", "#12808a", "#555555"};
// No dotted pattern: the fits are dotted.
const char* const kDashes[] = {"", "8 3", "12 3 3 3", "4 2"};

// Wraps round after the ninth colour, so an index of any size is valid.
std::string Colour(std::size_t i) { return kColours[i % std::size(kColours)]; }
std::string Dash(std::size_t i) {
  // The pattern moves on with each series and once more per full round of colours. Series 9 has
  // the colour of series 0 again but pattern (1 + 9) % 4 = 2, so the two still differ.
  const std::string d = kDashes[(i / std::size(kColours) + i) % std::size(kDashes)];
  // The empty pattern writes no attribute, which leaves the line solid.
  return d.empty() ? "" : " stroke-dasharray=\"" + d + "\"";
}

// A round step giving about `ticks` ticks over `range`.
double NiceStep(double range, int ticks) {
  // For a range of 16.32 and 8 ticks, raw is 2.04 and the magnitude 1; 1 and 2 are too small, so
  // the step is 5 and the ticks fall on 0, 5, 10 and 15.
  const double raw = range / ticks;
  // The logarithm is undefined at zero and below, so such a range falls back to magnitude 1 and
  // gets a step of 1.
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw > 0 ? raw : 1.0)));
  for (const double m : {1.0, 2.0, 5.0, 10.0})
    if (m * magnitude >= raw) return m * magnitude;
  // A fallback for rounding in log10 or pow that leaves even ten times the magnitude just short of
  // raw.
  return 10.0 * magnitude;
}

// Gives just enough decimals to tell ticks apart: 0.5 needs one, 0.05 needs two. The small
// subtraction stops a rounding error at exact powers of ten, such as 0.1, from adding a decimal.
int DecimalsFor(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

// Maps data to viewBox units. Each maximum must be above its minimum, since the difference is a
// divisor; the plots see to this when they choose their ranges.
struct Axes {
  double xMin = 0, xMax = 1, yMin = 0, yMax = 1;
  double X(double x) const { return kLeft + (x - xMin) / (xMax - xMin) * (kWidth - kLeft - kRight); }
  // SVG's y grows downwards, so the fraction is turned round: yMin lands at 260, the bottom of the
  // frame, and yMax at 12.
  double Y(double y) const { return kTop + (1.0 - (y - yMin) / (yMax - yMin)) * (kHeight - kTop - kBottom); }
};

// Leaves the element open; the caller appends its content and the closing tag. The height is a
// parameter because the dot plots grow with their rows. Only the label is escaped, so ids must be
// plain words.
std::string SvgOpen(const std::string& id, double height, const std::string& label) {
  return "<svg class=\"plot\" id=\"" + id + "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Num(kWidth, 0) + " " +
         Num(height, 0) + "\" role=\"img\" aria-label=\"" + HtmlEscape(label) + "\">\n";
}

// Grid, ticks and axis names of a line plot.
std::string Frame(const Axes& a, const std::string& xName, const std::string& yName) {
  std::string s;
  const double xStep = NiceStep(a.xMax - a.xMin, 8), yStep = NiceStep(a.yMax - a.yMin, 6);
  // Starts at the first multiple of the step inside the range. The tolerance keeps the last tick
  // when repeated addition has carried x slightly past the maximum.
  for (double x = std::ceil(a.xMin / xStep) * xStep; x <= a.xMax + xStep * 1e-6; x += xStep)
    s += "<line class=\"grid\" x1=\"" + Num(a.X(x), 1) + "\" y1=\"" + Num(kTop, 1) + "\" x2=\"" + Num(a.X(x), 1) + "\" y2=\"" +
         Num(kHeight - kBottom, 1) + "\"/><text class=\"scale\" x=\"" + Num(a.X(x), 1) + "\" y=\"" + Num(kHeight - kBottom + 14, 1) +
         "\" text-anchor=\"middle\">" + Num(x, DecimalsFor(xStep)) + "</text>\n";
  for (double y = std::ceil(a.yMin / yStep) * yStep; y <= a.yMax + yStep * 1e-6; y += yStep)
    s += "<line class=\"grid\" x1=\"" + Num(kLeft, 1) + "\" y1=\"" + Num(a.Y(y), 1) + "\" x2=\"" + Num(kWidth - kRight, 1) +
         "\" y2=\"" + Num(a.Y(y), 1) + "\"/><text class=\"scale\" x=\"" + Num(kLeft - 5, 1) + "\" y=\"" + Num(a.Y(y) + 4, 1) +
         "\" text-anchor=\"end\">" + Num(y, DecimalsFor(yStep)) + "</text>\n";
  // Drawn after the grid so that the border covers the ends of the grid lines.
  s += "<rect class=\"frame\" x=\"" + Num(kLeft, 1) + "\" y=\"" + Num(kTop, 1) + "\" width=\"" + Num(kWidth - kLeft - kRight, 1) +
       "\" height=\"" + Num(kHeight - kTop - kBottom, 1) + "\"/>\n";
  s += "<text class=\"name\" x=\"" + Num((kLeft + kWidth - kRight) / 2, 1) + "\" y=\"" + Num(kHeight - 6, 1) +
       "\" text-anchor=\"middle\">" + HtmlEscape(xName) + "</text>\n";
  // The text is moved first and then turned about its own anchor, so it reads upwards, centred on
  // the plot's height at y = 136.
  s += "<text class=\"name\" transform=\"translate(14," + Num((kTop + kHeight - kBottom) / 2, 1) +
       ") rotate(-90)\" text-anchor=\"middle\">" + HtmlEscape(yName) + "</text>\n";
  return s;
}

std::string Polyline(const Axes& a, const std::vector<std::pair<double, double>>& points, const std::string& attributes) {
  std::string s = "<polyline fill=\"none\" " + attributes + " points=\"";
  // Values outside the y range are drawn on the frame's edge and not beyond it. x is not clamped,
  // so callers must keep it within the axis.
  for (const auto& [x, y] : points) s += Num(a.X(x), 1) + "," + Num(a.Y(std::clamp(y, a.yMin, a.yMax)), 1) + " ";
  return s + "\"/>\n";
}

std::string SeriesName(const ScaleSeries& s) {
  return "preset " + std::to_string(s.preset) + (s.run == "local" ? std::string() : ", " + s.run);
}

// Takes the colour and dash by list position, so it must get the same series list, in the same
// order, as the plot it explains. `extra` is inserted as markup.
std::string Legend(const std::vector<ScaleSeries>& series, const std::string& extra) {
  std::string s = "<div class=\"legend\">";
  for (std::size_t i = 0; i < series.size(); ++i)
    s += "<span class=\"lentry\"><svg width=\"26\" height=\"10\" viewBox=\"0 0 26 10\"><line x1=\"1\" y1=\"5\" x2=\"25\" y2=\"5\" stroke=\"" +
         Colour(i) + "\" stroke-width=\"2.5\"" + Dash(i) + "/></svg> " + HtmlEscape(SeriesName(series[i])) + "</span>";
  return s + extra + "</div>\n";
}

// Holds references only, so the result, figures and series must outlive it. figures runs parallel
// to result.points, and each series lists indexes into both.
struct Context {
  const ScaleResult& result;
  const std::vector<PointFigures>& figures;
  const std::vector<ScaleSeries>& series;
};

double MostWorkers(const Context& c) {
  // Starting at 1 keeps the x axis from collapsing to zero width when there are no points.
  double most = 1;
  for (const ScalePoint& p : c.result.points) most = std::max(most, static_cast<double>(Workers(p)));
  return most;
}

// A line a series of `value(point)` over workers, a dot a point with its
// title; `before` is drawn under the series.
template <typename Value>
std::string SeriesPlot(const Context& c, const std::string& id, const std::string& yName, const Axes& axes,
                       const std::string& before, Value value, const std::string& unit) {
  // The grid comes first, then `before`, then the series, since SVG paints later elements over
  // earlier ones. `value` receives a point's index, not the point, and may return nothing.
  std::string s = SvgOpen(id, kHeight, yName + " against workers") + Frame(axes, "workers (threads, or bands in all)", yName) + before;
  for (std::size_t k = 0; k < c.series.size(); ++k) {
    std::vector<std::pair<double, double>> line;
    std::string dots;
    for (const std::size_t i : c.series[k].points) {
      const std::optional<double> v = value(i);
      // A point without a value gets no dot, and the line runs straight from its neighbour before
      // to the one after.
      if (!v) continue;
      const double x = Workers(c.result.points[i]);
      line.emplace_back(x, *v);
      // The dot is clamped into the frame like the line, but its title gives the unclamped value.
      dots += "<circle class=\"dot\" cx=\"" + Num(axes.X(x), 1) + "\" cy=\"" + Num(axes.Y(std::clamp(*v, axes.yMin, axes.yMax)), 1) +
              "\" r=\"3.5\" fill=\"" + Colour(k) + "\"><title>" +
              HtmlEscape(SeriesName(c.series[k]) + ", " + LayoutName(c.result.points[i]) + ": " + Num(*v, 3) + unit) +
              "</title></circle>\n";
    }
    // A series without values writes no group. The others keep their colours, because k still
    // counts it.
    if (line.empty()) continue;
    // The dots are collected apart and added after the line, so that they lie on top of it.
    s += "<g class=\"series\" data-series=\"" + std::to_string(k) + "\">" +
         Polyline(axes, line, "stroke=\"" + Colour(k) + "\" stroke-width=\"2\"" + Dash(k)) + dots + "</g>\n";
  }
  return s + "</svg>\n";
}

// Title, caption and legend are inserted as they are, so a caption with text from the data must be
// escaped by the caller.
std::string Figure(const std::string& title, const std::string& svg, const std::string& caption, const std::string& legend) {
  return "<figure class=\"plot\">\n<h3>" + title + "</h3>\n" + svg + legend + "<figcaption>" + caption + "</figcaption>\n</figure>\n";
}

std::string SpeedupPlot(const Context& c) {
  const double most = MostWorkers(c);
  // Starting from the worker count makes room for the whole ideal line; a speed-up above the
  // number of workers raises the top further.
  double top = most;
  for (const PointFigures& f : c.figures)
    if (f.speedup) top = std::max(top, *f.speedup);
  // The margins keep the outermost dots off the frame: with 16 workers at most and no higher
  // speed-up, x runs to 16.32 and y to 16.8.
  Axes a{0, most * 1.02, 0, top * 1.05};
  std::string under = Polyline(a, {{0, 0}, {most, most}}, "class=\"ideal\"");
  for (std::size_t k = 0; k < c.series.size(); ++k) {
    if (!c.series[k].serialFraction) continue;
    std::vector<std::pair<double, double>> fit;
    // The fit is a curve, so it is sampled at 61 evenly spaced worker counts from 1 to the
    // largest, fractions included. For 16 workers, step 30 is 8.5. By Amdahl's law a serial
    // fraction of 0.05 gives a speed-up of about 9.1 at 16.
    for (int step = 0; step <= 60; ++step) {
      const double n = 1.0 + (most - 1.0) * step / 60.0;
      fit.emplace_back(n, AmdahlSpeedup(*c.series[k].serialFraction, n));
    }
    // Shares the colour of the series with index k, so the fit can be matched to its measured
    // line; the dots of "1 3" mark it as a fit.
    under += "<g class=\"fit\">" + Polyline(a, fit, "stroke=\"" + Colour(k) + "\" stroke-width=\"1.2\" stroke-dasharray=\"1 3\"") +
             "<title>" + HtmlEscape(SeriesName(c.series[k]) + ": Amdahl fit, serial fraction " + Num(*c.series[k].serialFraction, 4)) +
             "</title></g>\n";
  }
  const std::string svg = SeriesPlot(c, "speedup", "speed-up", a, under, [&](std::size_t i) { return c.figures[i].speedup; }, "x");
  const std::string extra =
      "<span class=\"lentry\"><svg width=\"26\" height=\"10\" viewBox=\"0 0 26 10\"><line class=\"ideal\" x1=\"1\" y1=\"5\" "
      "x2=\"25\" y2=\"5\"/></svg> ideal</span><span class=\"lentry\">dotted: each series' Amdahl fit</span>";
  return Figure("Speed-up", svg, "Speed-up against the one-thread render of the same preset (medians).", Legend(c.series, extra));
}

std::string EfficiencyPlot(const Context& c) {
  const double most = MostWorkers(c);
  // The axis reaches at least 100% even when the measured values are low, so plots of different
  // runs stay comparable by eye.
  double top = 1.0;
  for (const PointFigures& f : c.figures)
    if (f.efficiency) top = std::max(top, *f.efficiency * 100.0);
  Axes a{0, most * 1.02, 0, top * 1.08};
  // Runs to the axis' right end, 2% beyond the last point, so that it crosses the whole frame.
  const std::string half = Polyline(a, {{0, 50}, {most * 1.02, 50}}, "class=\"ideal\"");
  const std::string svg =
      SeriesPlot(c, "efficiency", "efficiency %", a, half,
                 [&](std::size_t i) -> std::optional<double> {
                   // A missing efficiency must stay missing: turned into 0 it would draw a false
                   // dot on the axis.
                   if (!c.figures[i].efficiency) return std::nullopt;
                   return *c.figures[i].efficiency * 100.0;
                 },
                 "%");
  return Figure("Efficiency", svg, "Parallel efficiency: speed-up over workers; the dashed line is 50%.", Legend(c.series, ""));
}

std::string ThroughputPlot(const Context& c) {
  double top = 0;
  for (const PointFigures& f : c.figures) top = std::max(top, f.megapixelsPerSecond);
  // The floor of 1e-6 keeps the y range above zero when no point has a throughput, which would
  // otherwise make Y divide by zero.
  Axes a{0, MostWorkers(c) * 1.02, 0, std::max(top, 1e-6) * 1.08};
  const std::string svg = SeriesPlot(c, "throughput", "megapixels per second", a, "",
                                     [&](std::size_t i) -> std::optional<double> {
                                       // Without a pixel count there is no throughput to show, so
                                       // the point is left out and not drawn at 0.
                                       if (c.result.points[i].pixels <= 0) return std::nullopt;
                                       return c.figures[i].megapixelsPerSecond;
                                     },
                                     " Mpx/s");
  return Figure("Throughput", svg, "Throughput, comparable across machines: the image's pixels over the median render time.",
                Legend(c.series, ""));
}

// One row a point: a label on the left, a horizontal scale on the right.
struct RowPlot {
  // hi must be above lo, as their difference divides. lo lands at 200, right of the labels, and hi
  // at 624.
  double lo, hi;
  double X(double v) const { return kLabelWidth + (v - lo) / (hi - lo) * (kWidth - kLabelWidth - kRight); }
};

// `bottom` is where the rows end. Tick labels go 14 units below it and the name 32, which fits in
// the 40 units that both callers add to the height.
std::string RowAxis(const RowPlot& r, double bottom, const std::string& name, const std::string& unit) {
  std::string s;
  const double step = NiceStep(r.hi - r.lo, 6);
  for (double v = std::ceil(r.lo / step) * step; v <= r.hi + step * 1e-6; v += step)
    s += "<line class=\"grid\" x1=\"" + Num(r.X(v), 1) + "\" y1=\"0\" x2=\"" + Num(r.X(v), 1) + "\" y2=\"" + Num(bottom, 1) +
         "\"/><text class=\"scale\" x=\"" + Num(r.X(v), 1) + "\" y=\"" + Num(bottom + 14, 1) + "\" text-anchor=\"middle\">" +
         Num(v, DecimalsFor(step)) + unit + "</text>\n";
  return s + "<text class=\"name\" x=\"" + Num((kLabelWidth + kWidth - kRight) / 2, 1) + "\" y=\"" + Num(bottom + 32, 1) +
         "\" text-anchor=\"middle\">" + HtmlEscape(name) + "</text>\n";
}

std::string DistributionPlot(const Context& c) {
  const auto& points = c.result.points;
  // At least 2% is shown to each side, so tiny noise is not stretched over the full width and made
  // to look large.
  double most = 2.0;  // percent
  for (std::size_t i = 0; i < points.size(); ++i)
    for (const double s : points[i].seconds)
      if (c.figures[i].seconds.median > 0) most = std::max(most, std::abs(s / c.figures[i].seconds.median - 1.0) * 100.0);
  // The same span on both sides puts the median in the middle, with a tenth more as margin: 2%
  // gives -2.2 to 2.2.
  const RowPlot r{-most * 1.1, most * 1.1};
  // The height follows the number of points at 16 units a row plus 4: three points end at 52.
  const double bottom = kRowHeight * static_cast<double>(points.size()) + 4;
  std::string s = SvgOpen("distribution", bottom + 40, "every render of every point") + RowAxis(r, bottom, "difference from the point's median", "%");
  s += "<line class=\"ideal\" x1=\"" + Num(r.X(0), 1) + "\" y1=\"0\" x2=\"" + Num(r.X(0), 1) + "\" y2=\"" + Num(bottom, 1) + "\"/>\n";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double y = kRowHeight * static_cast<double>(i) + kRowHeight / 2 + 2;
    const double median = c.figures[i].seconds.median;
    // Finds the series that lists this point, to give its dots the colour they have in the line
    // plots. If none does, k equals the number of series, which Colour still accepts.
    const auto k = static_cast<std::size_t>(std::find_if(c.series.begin(), c.series.end(), [&](const ScaleSeries& ss) {
                                              return std::find(ss.points.begin(), ss.points.end(), i) != ss.points.end();
                                            }) - c.series.begin());
    s += "<g class=\"prow\"><text class=\"label\" x=\"4\" y=\"" + Num(y + 4, 1) + "\">" +
         HtmlEscape("preset " + std::to_string(points[i].preset) + ", " + LayoutName(points[i]) + " (" + Num(median * 1000.0, 2) + " ms)") +
         "</text>\n";
    for (std::size_t n = 0; n < points[i].seconds.size(); ++n) {
      const double v = points[i].seconds[n];
      // Places the dot by its relative difference: 10.3 ms against a median of 10 ms is +3%. A
      // median of 0 would divide by zero, so the dot then goes to the middle.
      s += "<circle class=\"render\" cx=\"" + Num(r.X(median > 0 ? (v / median - 1.0) * 100.0 : 0), 1) + "\" cy=\"" + Num(y, 1) +
           "\" r=\"3\" fill=\"" + Colour(k) + "\"><title>render " + std::to_string(n + 1) + ": " + Num(v * 1000.0, 3) +
           " ms</title></circle>";
    }
    s += "</g>\n";
  }
  return Figure("Every render", s + "</svg>\n", "Every render of every point as a dot, placed by its difference from the point's median.", "");
}

std::string ComparisonPlot(const Context& c, const ScaleComparison& cmp) {
  // Both start at 1, so the line for "no change" is in view even when all ratios lie on one side
  // of it.
  double lo = 1.0, hi = 1.0;
  std::vector<const PointComparison*> both;
  for (const PointComparison& p : cmp.points) {
    // Points that only one side has carry no ratio. Leaving them out here is also what makes
    // reading *p.here below valid.
    if (p.verdict == Verdict::kOnlyHere || p.verdict == Verdict::kOnlyBase) continue;
    // Stores pointers into the comparison's own list, which is const here and outlives this
    // function.
    both.push_back(&p);
    // The range's ends set the axis, not the ratio alone, so that whole bars fit. With base times
    // of 18 to 22 ms and 10 to 12 ms here, the bar runs from 18/12 = 1.5 to 22/10 = 2.2.
    lo = std::min(lo, p.low);
    hi = std::max(hi, p.high);
  }
  // Eight percent of the span, but at least 0.02: from 0.9 to 1.4 the pad is 0.04. The minimum
  // keeps the axis from zero width when no point can be compared.
  const double pad = std::max((hi - lo) * 0.08, 0.02);
  const RowPlot r{lo - pad, hi + pad};
  const double bottom = kRowHeight * static_cast<double>(both.size()) + 4;
  std::string s = SvgOpen("comparison", bottom + 40, "each point's ratio to the base") +
                  RowAxis(r, bottom, "base median / median here (above 1: faster here)", "");
  s += "<line class=\"ideal\" x1=\"" + Num(r.X(1), 1) + "\" y1=\"0\" x2=\"" + Num(r.X(1), 1) + "\" y2=\"" + Num(bottom, 1) + "\"/>\n";
  for (std::size_t i = 0; i < both.size(); ++i) {
    const PointComparison& p = *both[i];
    const ScalePoint& point = c.result.points[*p.here];
    const double y = kRowHeight * static_cast<double>(i) + kRowHeight / 2 + 2;
    const std::string verdict = VerdictName(p.verdict);
    // These class names are the ones that kStyle colours. "slower" can be the last case because
    // the one-sided verdicts were filtered out above.
    s += "<g class=\"prow " + std::string(p.verdict == Verdict::kSame ? "same" : p.verdict == Verdict::kFaster ? "faster" : "slower") +
         "\"><text class=\"label\" x=\"4\" y=\"" + Num(y + 4, 1) + "\">" +
         HtmlEscape("preset " + std::to_string(point.preset) + ", " + LayoutName(point) + ": " + verdict) + "</text>" +
         "<line class=\"range\" x1=\"" + Num(r.X(p.low), 1) + "\" y1=\"" + Num(y, 1) + "\" x2=\"" + Num(r.X(p.high), 1) + "\" y2=\"" +
         Num(y, 1) + "\"/><circle class=\"ratio\" cx=\"" + Num(r.X(p.ratio), 1) + "\" cy=\"" + Num(y, 1) + "\" r=\"4\"><title>" +
         HtmlEscape(Num(p.ratio, 3) + " (" + Num(p.low, 3) + " to " + Num(p.high, 3) + "): " + verdict) + "</title></circle></g>\n";
  }
  return Figure("Ratio to the base", s + "</svg>\n",
                "Each point's ratio to " + HtmlEscape(cmp.baseName) +
                    " (dot: the medians; bar: base min over max here to base max over min here). "
                    "Same: the two ranges of render times overlap.",
                "");
}

// Cells are taken as markup and must already be escaped. Rows depends on the text starting with
// exactly "<tr>".
std::string Row(const std::vector<std::string>& cells, const char* tag = "td") {
  std::string s = "<tr>";
  for (const std::string& c : cells) s += std::string("<") + tag + ">" + c + "</" + tag + ">";
  return s + "</tr>\n";
}

// A header row and rows of text cells; a row whose last cell is a verdict
// of a difference gets it as its class.
std::string Rows(const std::vector<std::vector<std::string>>& rows) {
  std::string s;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The conditional yields a temporary string, either empty or a copy of the cell; binding it to
    // a const reference keeps it alive to the end of the loop body.
    const std::string& last = rows[i].empty() ? std::string() : rows[i].back();
    std::vector<std::string> cells;
    for (const std::string& c : rows[i]) cells.push_back(HtmlEscape(c));
    const std::string row = Row(cells, i == 0 ? "th" : "td");
    // substr(4) drops the four characters of the plain "<tr>" so that the one with the class
    // replaces it. The match is on the verdict's text; in the points table the last cell is a
    // number or "-", so no row there gets a class.
    s += i > 0 && (last == "faster" || last == "slower") ? "<tr class=\"" + last + "\">" + row.substr(4) : row;
  }
  return s;
}

// The value is inserted as markup, which lets MachineRows pass tags; plain text has to be escaped
// first.
std::string FigureRow(const std::string& name, const std::string& valueHtml) {
  return "<tr><th>" + name + "</th><td>" + valueHtml + "</td></tr>\n";
}

std::string Loads(const std::array<double, 3>& l) { return Num(l[0], 2) + ", " + Num(l[1], 2) + ", " + Num(l[2], 2); }

// Serves both this result's machine and the base's. Unlike the text table, it keeps the rows for
// kernel, version and date even when they are empty.
std::string MachineRows(const MachineFacts& m) {
  std::string s = FigureRow("CPU", m.cpu.empty() ? "<i>not known</i>" : HtmlEscape(m.cpu));
  s += FigureRow("hardware threads", std::to_string(m.hardwareThreads));
  s += FigureRow("kernel", HtmlEscape(m.kernel));
  s += FigureRow("version", HtmlEscape(m.version));
  s += FigureRow("date", HtmlEscape(m.date));
  std::string load = "before " + Loads(m.loadBefore) + "; after " + Loads(m.loadAfter) + " (1, 5, 15 minutes)";
  if (m.othersCpus >= 0) load += "; other processes kept " + Num(m.othersCpus, 2) + " processors busy meanwhile";
  s += FigureRow("load average", load);
  if (MachineWasBusy(m)) s += FigureRow("warning", "<span class=\"failed\">the machine was busy: the times carry its noise</span>");
  return s;
}

// The selectors rely on the markup above: the verdict being the last cell of its row, and preset
// and layout being the first two columns, which nth-child(-n+2) aligns to the left.
constexpr const char* kStyle = R"(
.plot{margin:12px 0 18px;max-width:720px}.plot h3{font-size:14px;margin:0 0 4px}.plot svg.plot{width:100%;height:auto;display:block;background:#fff}
figcaption{font-size:13px;color:#444;margin-top:4px}
svg .grid{stroke:#ddd;stroke-width:1}svg .frame{fill:none;stroke:#888;stroke-width:1}
svg text.name{font-size:12px;fill:#222}svg .ideal{stroke:#444;stroke-width:1.2;stroke-dasharray:5 4;fill:none}
svg .dot{stroke:#fff;stroke-width:1}svg .render{opacity:.8}
svg .range{stroke:#333;stroke-width:3}svg .ratio{fill:#333}
svg .prow.faster .ratio{fill:#23803a}svg .prow.slower .ratio{fill:#c0392b}
svg .prow.faster text{fill:#23803a;font-weight:600}svg .prow.slower text{fill:#c0392b;font-weight:600}
.wide{overflow-x:auto;max-width:100%}
table.points{border-collapse:collapse;font-size:13px}table.points th,table.points td{padding:2px 8px;text-align:right;border-bottom:1px solid #e4e4e4}
table.points th{font-weight:600;background:#f0f0f0}table.points td:nth-child(-n+2){text-align:left;white-space:nowrap}
table.points tr.faster td:last-child{color:#23803a;font-weight:600}table.points tr.slower td:last-child{color:#b00020;font-weight:600}
@media print{body{background:#fff;margin:0}.plot{break-inside:avoid}.wide{overflow:visible}}
)";

}  // namespace

std::string FormatScaleReport(const ScaleResult& r, const ScaleComparison* cmp) {
  const std::vector<PointFigures> figures = FiguresOf(r.points);
  const std::vector<ScaleSeries> series = SeriesOf(r.points, figures);
  // Refers to the two locals above and the caller's result, so it must not be kept beyond this
  // call.
  const Context c{r, figures, series};
  std::string h = ReportPageStart("sprindaval scale", kStyle);
  h += "<h1>sprindaval scale</h1>\n<pre id=\"errors\"></pre>\n<table class=\"figures\" id=\"figures\">\n";
  if (r.sources.empty())
    h += FigureRow("sweep", std::to_string(r.points.size()) + " points, " + std::to_string(r.repeat) + " renders each after " +
                                std::to_string(r.warmups) + " warm-up");
  else {
    std::string files;
    // Each name is escaped by itself before joining, as FigureRow does not escape.
    for (const std::string& f : r.sources) files += (files.empty() ? "" : ", ") + HtmlEscape(f);
    h += FigureRow("merged from", files);
  }
  h += MachineRows(r.machine) + "</table>\n";

  h += "<h2>Points</h2>\n<div class=\"wide\"><table class=\"points\" id=\"points\">\n" + Rows(PointTable(r));
  h += "</table></div>\n<h2>Series</h2>\n<div class=\"wide\"><table class=\"points\" id=\"series\">\n" +
       Row({"series", "serial fraction (Amdahl fit)", "fit: 50% efficiency at", "efficiency under 50% beyond"}, "th");
  for (const ScaleSeries& s : series) {
    // "-" stays when the series has no limit at all. Otherwise there are three cases: under 50%
    // from the first point, under it beyond upTo workers, or at or above it up to upTo, the last
    // point measured.
    std::string beyond = "-";
    if (s.limit.firstUnder && !s.limit.upTo) beyond = "under from the first point (" + std::to_string(*s.limit.firstUnder) + " workers)";
    else if (s.limit.firstUnder) beyond = std::to_string(*s.limit.upTo) + " workers";
    else if (s.limit.upTo) beyond = "not within the sweep (" + std::to_string(*s.limit.upTo) + " workers at or above)";
    // Row does not escape, unlike Rows, so the name is escaped here; the other cells are numbers
    // and fixed words.
    h += Row({HtmlEscape(SeriesName(s)), s.serialFraction ? Num(*s.serialFraction, 4) : "-",
              s.halfEfficiencyWorkers ? Num(*s.halfEfficiencyWorkers, 1) + " workers" : "-", beyond});
  }
  h += "</table></div>\n<h2>Plots</h2>\n" + SpeedupPlot(c) + EfficiencyPlot(c) + ThroughputPlot(c) + DistributionPlot(c);

  // The base gets its own machine table, since ratios between different machines must be read with
  // both in view.
  if (cmp != nullptr) {
    h += "<h2>Compared with " + HtmlEscape(cmp->baseName) + "</h2>\n<table class=\"figures\" id=\"base\">\n" + MachineRows(cmp->base.machine) +
         "</table>\n<div class=\"wide\"><table class=\"points\" id=\"compared\">\n" + Rows(ComparisonTable(r, *cmp));
    h += "</table></div>\n" + ComparisonPlot(c, *cmp);
  }
  // The script leaves an attribute on the body, from which it can be seen that scripts ran in the
  // page. The closing tags end what ReportPageStart opened.
  h += "<script>\ndocument.body.setAttribute('data-script','ran');\n</script>\n</body></html>\n";
  return h;
}

}  // namespace host
