/*
 * Turns a scaling result into an aligned text table, CSV or JSON, and reads such JSON, or that of
 * a single render, back into a result. The table and JSON writers first derive figures from the
 * points and then use them by the same index, so figures[i] belongs to points[i]. The table cells
 * are built apart from their alignment, as plain strings in rows. Reading goes through small
 * checkers that throw on a bad value; ReadScaleJson picks the reader by the keys it finds, turns
 * exceptions into an error text, and hands over the result only once the whole text has passed.
 */
#include "host/scale/scale_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/session/presets.h"
#include "host/base/text_escape.h"
#include "host/output/timing_table.h"
#include "platform/wide_string.h"

namespace host {
namespace {

using nlohmann::json;

// The precision is passed as an argument through "%.*f", which writes plain digits without an
// exponent. snprintf bounds the text to the buffer, so at most 63 characters come back.
std::string Num(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Six decimals resolve a microsecond: 0.0123456 s becomes "0.012346". JSON and CSV both use this
// form.
std::string Seconds(double s) { return Num(s, 6); }
// Takes seconds, not milliseconds: 0.01234 gives "12.34".
std::string Ms(double s) { return Num(s * 1000.0, 2); }
// An absent value becomes the bare word null, without quotes, so that a JSON parser sees a null
// and not a string.
std::string OrNull(const std::optional<double>& v, int decimals) { return v ? Num(*v, decimals) : "null"; }
std::string OrNull(const std::optional<int>& v) { return v ? std::to_string(*v) : "null"; }

// Aligned columns: the first `left` columns to the left, the others to the
// right.
std::string Columns(const std::vector<std::vector<std::string>>& rows, std::size_t left) {
  // Two passes are needed: a column's width is known only after its longest cell in any row has
  // been seen.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Taking the larger of both sizes lets the list grow for a longer row but not shrink for a
    // shorter one, which would lose widths already found.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The subtraction cannot wrap below zero, because the first pass made widths[c] at least as
      // large as this cell's size. Both count bytes.
      const std::string pad(widths[c] - row[c].size(), ' ');
      if (c > 0) line += "  ";
      // A left-hand column is padded after its text, except when it ends the row, which would
      // leave trailing spaces. Other columns are padded in front: "3" in a column six wide becomes
      // five spaces and "3".
      line += c < left ? row[c] + (c + 1 < row.size() ? pad : "") : pad + row[c];
    }
    out += line + "\n";
  }
  return out;
}

std::string Loads(const std::array<double, 3>& l) { return Num(l[0], 2) + " " + Num(l[1], 2) + " " + Num(l[2], 2); }

// Empty facts are left out with their commas, except the CPU, which gets a substitute text. The
// thread count is printed whatever its value.
std::string MachineLine(const MachineFacts& m) {
  std::string s = m.cpu.empty() ? std::string("CPU not known") : m.cpu;
  s += ", " + std::to_string(m.hardwareThreads) + " hardware threads";
  if (!m.kernel.empty()) s += ", kernel " + m.kernel;
  if (!m.version.empty()) s += ", version " + m.version;
  if (!m.date.empty()) s += ", " + m.date;
  return s;
}

std::string SeriesLine(const ScaleSeries& s, const std::vector<ScalePoint>& points) {
  std::string line = "preset " + std::to_string(s.preset) + ", " + s.run + ": ";
  // Without a fit the line ends here. The code below relies on this, since it reads the fraction
  // and takes the last of the series' points.
  if (!s.serialFraction) return line + "no speed-ups (the sweep has no one-thread point of this preset, or no point of more than one worker)\n";
  line += "serial fraction " + Num(*s.serialFraction, 4) + " (Amdahl fit";
  if (s.halfEfficiencyWorkers) line += "; it puts efficiency at 50% on " + Num(*s.halfEfficiencyWorkers, 1) + " workers";
  line += "); ";
  // A series holds indexes into the result's point list, not points, so `points` must be the same
  // list that the series were made from.
  const int last = Workers(points[s.points.back()]);
  // Three cases follow. Only firstUnder set: the first point already misses 50%. Both set, such as
  // upTo 8 and firstUnder 16: "falls under 50% beyond 8 workers (16: under)". No firstUnder: the
  // whole series holds.
  if (s.limit.firstUnder && !s.limit.upTo)
    line += "efficiency is under 50% from the first point on (" + std::to_string(*s.limit.firstUnder) + " workers)";
  else if (s.limit.firstUnder)
    line += "efficiency falls under 50% beyond " + std::to_string(*s.limit.upTo) + " workers (" + std::to_string(*s.limit.firstUnder) + ": under)";
  else
    line += "efficiency stays at or above 50% up to " + std::to_string(last) + " workers, the sweep's last";
  return line + "\n";
}

std::string SpreadJson(const Spread& s) {
  return "{\"median\": " + Seconds(s.median) + ", \"min\": " + Seconds(s.min) + ", \"max\": " + Seconds(s.max) + "}";
}

std::string BandsJson(const std::vector<int>& bands) {
  std::string s = "[";
  // The separator goes before each entry but the first, so {5, 5, 5} gives "[5, 5, 5]" and an
  // empty list "[]".
  for (std::size_t i = 0; i < bands.size(); ++i) s += (i ? ", " : "") + std::to_string(bands[i]);
  return s + "]";
}

// Reading. Every reader throws std::runtime_error with the message after
// the file's name.
[[noreturn]] void Bad(const std::string& what) { throw std::runtime_error(what); }

// Returns a reference into the parsed document, so it is valid only while that document lives. A
// key whose value is null counts as present; the caller's type check then turns it down.
const json& Field(const json& object, const char* name, const std::string& where) {
  if (!object.is_object() || !object.contains(name)) Bad(where + " has no \"" + name + "\"");
  return object.at(name);
}

// A number written as 4.0 is refused, since the library stores it as floating point. An integer
// above the signed 64-bit range turns negative when fetched and then fails against min, as the
// callers pass 0 or 1 there.
long long WholeNumber(const json& v, const std::string& what, long long min, long long max) {
  // The type is tested first because get<long long>() on a string or list would throw the
  // library's own exception, without the point's name in the message.
  if (!v.is_number_integer() || v.get<long long>() < min || v.get<long long>() > max)
    Bad(what + " is not a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return v.get<long long>();
}

double RenderSeconds(const json& v, const std::string& what) {
  // Zero is refused along with negative values: medians of these times are used as divisors.
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0) Bad(what + " is not a positive number of seconds");
  return v.get<double>();
}

// The lenient counterpart of Field: a missing key or a value of another type gives an empty string
// and does not throw.
std::string Text(const json& object, const char* name) {
  return object.is_object() && object.contains(name) && object.at(name).is_string() ? object.at(name).get<std::string>() : std::string();
}

// Machine facts only describe the run, so nothing here rejects a file. Whatever is missing or has
// the wrong type keeps the default of MachineFacts.
MachineFacts ReadMachine(const json& m) {
  MachineFacts f;
  if (!m.is_object()) return f;
  f.cpu = Text(m, "cpu");
  f.kernel = Text(m, "kernel");
  f.version = Text(m, "version");
  f.date = Text(m, "date");
  if (m.contains("hardware_threads") && m.at("hardware_threads").is_number_integer()) f.hardwareThreads = m.at("hardware_threads").get<int>();
  // Both load lists share one loop through pointers to their targets. A list is taken only with
  // exactly three entries, and an entry that is not a number leaves its slot at the default.
  for (const auto& [name, into] : {std::pair<const char*, std::array<double, 3>*>{"load_before", &f.loadBefore}, {"load_after", &f.loadAfter}})
    if (m.contains(name) && m.at(name).is_array() && m.at(name).size() == 3)
      for (std::size_t i = 0; i < 3; ++i)
        if (m.at(name)[i].is_number()) (*into)[i] = m.at(name)[i].get<double>();
  // The writers print this only from 0 up, so a negative value stands for "not measured".
  if (m.contains("others_cpus") && m.at("others_cpus").is_number()) f.othersCpus = m.at("others_cpus").get<double>();
  return f;
}

// The layout of a point: "run" with "threads" (and "parts") or "node_bands".
void ReadLayout(const json& o, const std::string& where, ScalePoint& p) {
  const json& run = Field(o, "run", where);
  if (!run.is_string() || (run != "local" && run != "nodes" && run != "mpi")) Bad(where + "'s \"run\" is not \"local\", \"nodes\" or \"mpi\"");
  p.run = run.get<std::string>();
  if (p.run == "local") {
    // The upper bound of 1 << 20 also makes the cast to int lossless.
    p.threads = static_cast<int>(WholeNumber(Field(o, "threads", where), where + "'s \"threads\"", 1, 1 << 20));
    if (o.contains("parts")) p.parts = static_cast<int>(WholeNumber(o.at("parts"), where + "'s \"parts\"", 0, 1 << 20));
    // Local points stop here with nodeBands left empty, and the other kinds below leave threads
    // and parts untouched. The writers choose by `run` which of them to print.
    return;
  }
  const json& bands = Field(o, "node_bands", where);
  if (!bands.is_array() || bands.empty()) Bad(where + "'s \"node_bands\" is not a list of band counts");
  // An entry of 0 is accepted, for a worker that took no band, but the list itself must have at
  // least one entry.
  for (const json& b : bands) p.nodeBands.push_back(static_cast<int>(WholeNumber(b, where + "'s \"node_bands\" entry", 0, 1 << 20)));
}

// Needs an object, which ReadScaleJson has checked. Stored medians, speed-ups and series are not
// read but computed again from the times, so they cannot disagree with them. The list of sources
// is not read either.
void ReadScale(const json& doc, ScaleResult& r) {
  r.machine = ReadMachine(doc.value("machine", json::object()));
  // The two counts are informative and keep their defaults when absent or not integers, unlike the
  // fields of a point, which are required.
  if (doc.contains("repeat") && doc.at("repeat").is_number_integer()) r.repeat = doc.at("repeat").get<int>();
  if (doc.contains("warmup") && doc.at("warmup").is_number_integer()) r.warmups = doc.at("warmup").get<int>();
  const json& points = Field(doc, "points", "the result");
  if (!points.is_array()) Bad("\"points\" is not a list");
  for (std::size_t i = 0; i < points.size(); ++i) {
    const json& o = points[i];
    // Messages count points from 1, so index 0 is reported as "point 1".
    const std::string where = "point " + std::to_string(i + 1);
    ScalePoint p;
    // The upper bound is inclusive: row kHostPresetCount is the whole figure, one past the
    // numbered presets.
    p.preset = static_cast<int>(WholeNumber(Field(o, "preset", where), where + "'s \"preset\"", 0, kHostPresetCount));
    ReadLayout(o, where, p);
    // Zero is allowed and makes the tables show "-" for throughput. The limit of 2^40 equals the
    // largest width times height that ReadRender accepts.
    p.pixels = WholeNumber(Field(o, "pixels", where), where + "'s \"pixels\"", 0, 1LL << 40);
    const json& seconds = Field(o, "seconds", where);
    if (!seconds.is_array() || seconds.empty()) Bad(where + "'s \"seconds\" is not a list of render times");
    for (const json& s : seconds) p.seconds.push_back(RenderSeconds(s, where + "'s render time"));
    r.points.push_back(std::move(p));
  }
}

// Makes a result of exactly one point from a render's summary, so that a single render can be
// compared or merged like a sweep.
void ReadRender(const json& doc, ScaleResult& r) {
  const json& s = Field(doc, "summary", "the render's JSON");
  const std::string where = "the summary";
  ScalePoint p;
  const json& preset = Field(s, "preset", where);
  // The summary names its preset by text, where a scale result has the row number, so it goes
  // through the same lookup as a typed preset.
  p.preset = PresetRow(preset.is_string() ? preset.get<std::string>() : std::string());
  ReadLayout(s, where, p);
  // Each side is at most 2^20 and WholeNumber returns long long, so the product is at most 2^40
  // and does not overflow.
  p.pixels = WholeNumber(Field(s, "width", where), "the summary's \"width\"", 1, 1 << 20) *
             WholeNumber(Field(s, "height", where), "the summary's \"height\"", 1, 1 << 20);
  const json& seconds = Field(s, "seconds", where);
  // There are two shapes: a list under "renders" for repeated renders, or one time under "render".
  // An object with both is read from the list.
  if (seconds.is_object() && seconds.contains("renders")) {
    const json& renders = seconds.at("renders");
    if (!renders.is_array() || renders.empty()) Bad("the summary's \"seconds\".\"renders\" is not a list of render times");
    for (const json& v : renders) p.seconds.push_back(RenderSeconds(v, "a render time"));
  } else {
    p.seconds.push_back(RenderSeconds(Field(seconds, "render", "the summary's \"seconds\""), "the render time"));
  }
  r.machine = ReadMachine(s.value("machine", json::object()));
  // The count of times stands in for the repeat setting. It must be taken before the next line
  // moves the point away.
  r.repeat = static_cast<int>(p.seconds.size());
  r.points.push_back(std::move(p));
}

}  // namespace

int PresetRow(const std::string& typed) {
  return PresetRowForText(platform::Utf8ToUtf16(typed));
}

// Clamping keeps a row outside 0..kHostPresetCount from indexing past the table; such a row shows
// the nearest end. The table therefore needs kHostPresetCount + 1 entries.
std::string PresetView(int row) { return DescribeView(kHostPresets[std::clamp(row, 0, kHostPresetCount)]); }

std::vector<std::vector<std::string>> PointTable(const ScaleResult& r) {
  const std::vector<PointFigures> figures = FiguresOf(r.points);
  std::vector<std::vector<std::string>> rows{
      {"preset", "layout", "renders", "median ms", "min ms", "max ms", "speed-up", "efficiency", "Mpx/s", "Mpx/s per worker"}};
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const ScalePoint& p = r.points[i];
    const PointFigures& f = figures[i];
    // The cells follow the header's order. A missing speed-up or efficiency, or a pixel count of
    // 0, gives "-" and not a misleading zero. Efficiency is stored as a fraction: 0.873 prints as
    // "87.3%".
    rows.push_back({std::to_string(p.preset), LayoutName(p), std::to_string(p.seconds.size()), Ms(f.seconds.median),
                    Ms(f.seconds.min), Ms(f.seconds.max), f.speedup ? Num(*f.speedup, 2) : "-",
                    f.efficiency ? Num(*f.efficiency * 100.0, 1) + "%" : "-",
                    p.pixels > 0 ? Num(f.megapixelsPerSecond, 2) : "-", p.pixels > 0 ? Num(f.megapixelsPerSecondPerWorker, 2) : "-"});
  }
  return rows;
}

std::vector<std::vector<std::string>> ComparisonTable(const ScaleResult& r, const ScaleComparison& cmp) {
  std::vector<std::vector<std::string>> rows{{"preset", "layout", "here ms (min..max)", "base ms (min..max)", "ratio", "range", "verdict"}};
  // Looks a point up by its optional index and recomputes its spread from the raw times, giving
  // text such as "12.34 (12.01..13.50)", or "-" when that side lacks the point.
  const auto shown = [](const std::optional<std::size_t>& at, const std::vector<ScalePoint>& points) -> std::string {
    if (!at) return "-";
    const Spread s = SpreadOf(points[*at].seconds);
    return Ms(s.median) + " (" + Ms(s.min) + ".." + Ms(s.max) + ")";
  };
  for (const PointComparison& c : cmp.points) {
    // Preset and layout are taken from whichever side has the point, so a comparison must have at
    // least one of the two indexes set.
    const ScalePoint& p = c.here ? r.points[*c.here] : cmp.base.points[*c.base];
    const bool both = c.verdict != Verdict::kOnlyHere && c.verdict != Verdict::kOnlyBase;
    // The verdict has to stay the last cell: the HTML report reads it there to pick the row's
    // class.
    rows.push_back({std::to_string(p.preset), LayoutName(p), shown(c.here, r.points), shown(c.base, cmp.base.points),
                    both ? Num(c.ratio, 3) : "-", both ? Num(c.low, 3) + ".." + Num(c.high, 3) : "-", VerdictName(c.verdict)});
  }
  return rows;
}

std::string FormatScaleTable(const ScaleResult& r, const ScaleComparison* cmp) {
  const std::vector<PointFigures> figures = FiguresOf(r.points);
  std::string out;
  // An empty source list marks a sweep run here. A merged result names its file count instead,
  // since one repeat count need not fit the points of several files.
  if (r.sources.empty())
    out += "scale: " + std::to_string(r.repeat) + " renders a point after " + std::to_string(r.warmups) + " warm-up" +
           (r.warmups == 1 ? "" : "s") + "\n";
  else
    out += "scale: merged from " + std::to_string(r.sources.size()) + " file" + (r.sources.size() == 1 ? "" : "s") + "\n";
  out += "machine: " + MachineLine(r.machine) + "\n";
  out += "load average: " + Loads(r.machine.loadBefore) + " before, " + Loads(r.machine.loadAfter) + " after";
  if (r.machine.othersCpus >= 0) out += "; other processes kept " + Num(r.machine.othersCpus, 2) + " processors busy meanwhile";
  out += "\n\n";
  // The 2 keeps preset and layout, the text columns, to the left and the numbers to the right.
  out += Columns(PointTable(r), 2) + "\n";
  for (const ScaleSeries& s : SeriesOf(r.points, figures)) out += SeriesLine(s, r.points);
  if (MachineWasBusy(r.machine))
    out += "warning: the machine was busy (" +
           (r.machine.othersCpus >= 0 ? "other processes kept " + Num(r.machine.othersCpus, 2) + " processors busy"
                                      : "load average " + Num(r.machine.loadBefore[0], 2) + " before") +
           "): the times carry its noise\n";
  if (cmp == nullptr) return out;

  // With a base median of 20 ms and 10 ms here, the ratio is 2.000.
  out += "\ncompared with " + cmp->baseName + " (" + MachineLine(cmp->base.machine) +
         "); ratio = base median / median here, above 1 faster here; same = the min..max ranges overlap\n";
  out += Columns(ComparisonTable(r, *cmp), 2);
  // Indexed by the verdict's numeric value, so the five enumerators must lie in 0..4. A new
  // verdict needs a larger array and a place in the list below.
  int counts[5] = {};
  for (const PointComparison& c : cmp->points) ++counts[static_cast<int>(c.verdict)];
  std::string tally;
  // The list fixes the order of the tally, and verdicts with no points are dropped, as in "3 same,
  // 1 slower".
  for (const Verdict v : {Verdict::kSame, Verdict::kFaster, Verdict::kSlower, Verdict::kOnlyHere, Verdict::kOnlyBase})
    if (counts[static_cast<int>(v)] > 0) tally += (tally.empty() ? "" : ", ") + std::to_string(counts[static_cast<int>(v)]) + " " + VerdictName(v);
  return out + "points: " + tally + "\n";
}

std::string FormatScaleCsv(const ScaleResult& r) {
  std::string out = "preset,run,threads,node_bands,workers,render,seconds\n";
  for (const ScalePoint& p : r.points) {
    std::string bands;
    for (const int b : p.nodeBands) bands += (bands.empty() ? "" : ",") + std::to_string(b);
    // The band list contains commas itself and so is quoted, also when empty. Local points leave
    // it empty and the others leave threads empty: a line starts "2,nodes,,"5,5,5"," for three
    // nodes of five bands.
    const std::string head = std::to_string(p.preset) + "," + p.run + "," + (p.run == "local" ? std::to_string(p.threads) : "") +
                             ",\"" + bands + "\"," + std::to_string(Workers(p)) + ",";
    for (std::size_t i = 0; i < p.seconds.size(); ++i) out += head + std::to_string(i + 1) + "," + Seconds(p.seconds[i]) + "\n";
  }
  return out;
}

// The text is assembled by hand, so decimals and key order are fixed here. Free text has to pass
// through JsonString, and the keys read back must match those in ReadScale and ReadLayout.
std::string FormatScaleJson(const ScaleResult& r, const ScaleComparison* cmp) {
  const std::vector<PointFigures> figures = FiguresOf(r.points);
  std::string out = "{\"scale\": 1, \"machine\": " + MachineJson(r.machine) + ", \"repeat\": " + std::to_string(r.repeat) +
                    ", \"warmup\": " + std::to_string(r.warmups) + ", \"sources\": [";
  for (std::size_t i = 0; i < r.sources.size(); ++i) out += (i ? ", " : "") + JsonString(r.sources[i]);
  out += "],\n \"points\": [";
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const ScalePoint& p = r.points[i];
    const PointFigures& f = figures[i];
    out += i ? ",\n  {" : "\n  {";
    out += "\"preset\": " + std::to_string(p.preset) + ", \"view\": " + JsonString(PresetView(p.preset)) + ", \"run\": " + JsonString(p.run);
    // The same split as in ReadLayout, which demands "threads" for a local run and "node_bands"
    // otherwise.
    if (p.run == "local") out += ", \"threads\": " + std::to_string(p.threads) + ", \"parts\": " + std::to_string(p.parts);
    else out += ", \"node_bands\": " + BandsJson(p.nodeBands);
    out += ", \"workers\": " + std::to_string(Workers(p)) + ", \"pixels\": " + std::to_string(p.pixels) + ", \"seconds\": [";
    for (std::size_t k = 0; k < p.seconds.size(); ++k) out += (k ? ", " : "") + Seconds(p.seconds[k]);
    out += "], \"median\": " + Seconds(f.seconds.median) + ", \"min\": " + Seconds(f.seconds.min) + ", \"max\": " +
           Seconds(f.seconds.max) + ", \"speedup\": " + OrNull(f.speedup, 4) + ", \"efficiency\": " + OrNull(f.efficiency, 4) +
           ", \"megapixels_per_second\": " + Num(f.megapixelsPerSecond, 4) +
           ", \"megapixels_per_second_per_worker\": " + Num(f.megapixelsPerSecondPerWorker, 4) + "}";
  }
  out += "],\n \"series\": [";
  const std::vector<ScaleSeries> series = SeriesOf(r.points, figures);
  for (std::size_t i = 0; i < series.size(); ++i) {
    const ScaleSeries& s = series[i];
    // The explicit std::string is needed because two C string literals cannot be joined with +.
    out += (i ? ",\n  {" : "\n  {") + std::string("\"preset\": ") + std::to_string(s.preset) + ", \"run\": " + JsonString(s.run) +
           ", \"serial_fraction\": " + OrNull(s.serialFraction, 6) + ", \"fit_half_efficiency_workers\": " +
           OrNull(s.halfEfficiencyWorkers, 3) + ", \"efficiency_half\": {\"up_to\": " + OrNull(s.limit.upTo) +
           ", \"first_under\": " + OrNull(s.limit.firstUnder) + "}}";
  }
  out += "]";
  if (cmp != nullptr) {
    out += ",\n \"comparison\": {\"base\": " + JsonString(cmp->baseName) + ", \"machine\": " + MachineJson(cmp->base.machine) + ", \"points\": [";
    for (std::size_t i = 0; i < cmp->points.size(); ++i) {
      const PointComparison& c = cmp->points[i];
      const ScalePoint& p = c.here ? r.points[*c.here] : cmp->base.points[*c.base];
      // The ratio and its range are written as null unless both sides have the point, so a reader
      // cannot take a placeholder number for a measurement.
      const bool both = c.here && c.base && c.verdict != Verdict::kOnlyHere;
      out += (i ? ",\n  {" : "\n  {") + std::string("\"preset\": ") + std::to_string(p.preset) + ", \"layout\": " +
             JsonString(LayoutName(p)) + ", \"here\": " + (c.here ? SpreadJson(SpreadOf(r.points[*c.here].seconds)) : "null") +
             ", \"base\": " + (c.base ? SpreadJson(SpreadOf(cmp->base.points[*c.base].seconds)) : "null") + ", \"ratio\": " +
             (both ? Num(c.ratio, 4) : "null") + ", \"low\": " + (both ? Num(c.low, 4) : "null") + ", \"high\": " +
             (both ? Num(c.high, 4) : "null") + ", \"verdict\": " + JsonString(VerdictName(c.verdict)) + "}";
    }
    out += "]}";
  }
  return out + "}\n";
}

bool ReadScaleJson(const std::string& text, const std::string& name, ScaleResult* result, std::string* error) {
  // Filled apart from *result, which therefore stays as it was when reading fails halfway.
  ScaleResult r;
  // Two handlers are needed: the library's exceptions do not derive from std::runtime_error, which
  // is what Bad throws. Both prefix the name, so messages below need not carry it.
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) Bad("not a JSON object");
    // "points" is tested first, so a document with both keys is read as a scale result.
    if (doc.contains("points")) ReadScale(doc, r);
    else if (doc.contains("summary")) ReadRender(doc, r);
    else Bad("neither a scale result (\"points\") nor a render's --timing json (\"summary\")");
  } catch (const json::exception& e) {
    *error = name + ": not a result that can be read (" + e.what() + ")";
    return false;
  } catch (const std::runtime_error& e) {
    *error = name + ": " + e.what();
    return false;
  }
  *result = std::move(r);
  return true;
}

}  // namespace host
