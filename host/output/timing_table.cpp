/*
 * Prints timing rows as CSV, JSON or an aligned text table from shared column definitions.
 * FormatTimingTable inspects the rows to pick a column set, sums part rows per thread when single
 * parts are not wanted, and hands both to Render, which asks each column for its cell and fills in
 * the format's own mark where there is no value. Cells go into JSON unchanged, so a text cell must
 * quote itself for that format. The run's figures become a summary object in JSON and, with
 * several renders, extra rows in CSV; the text table does not show them.
 */
#include "host/output/timing_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>

#include "host/base/text_escape.h"

namespace host {
namespace {

// The switch has no default, so a compiler can warn when a new kind is not handled. The return
// after it catches a value outside the enum.
const char* KindName(TimingRow::Kind kind) {
  switch (kind) {
    case TimingRow::Kind::kPart:
      return "part";
    case TimingRow::Kind::kBand:
      return "band";
    case TimingRow::Kind::kElapsed:
      return "elapsed";
    case TimingRow::Kind::kThread:
      return "thread";
  }
  return "?";
}

// Fixed notation keeps small times free of exponents: 0.0000123 becomes 0.000012.
std::string Seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

// Pads to eight digits, so 42 becomes 0x0000002A. These ten characters and the closing null fit
// the buffer.
std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}


// The result is already a JSON array and must be inserted without quotes.
std::string Loads(const std::array<double, 3>& l) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "[%.3f, %.3f, %.3f]", l[0], l[1], l[2]);
  return buf;
}

}  // namespace

// A negative othersCpus means there is no figure, and it is written as null instead of a number.
// Texts pass through JsonString, which quotes them, while numbers and the busy flag go in bare.
std::string MachineJson(const MachineFacts& f) {
  char others[32];
  std::snprintf(others, sizeof others, "%.3f", f.othersCpus);
  return "{\"cpu\": " + JsonString(f.cpu) + ", \"hardware_threads\": " + std::to_string(f.hardwareThreads) +
         ", \"kernel\": " + JsonString(f.kernel) + ", \"version\": " + JsonString(f.version) + ", \"date\": " +
         JsonString(f.date) + ", \"load_before\": " + Loads(f.loadBefore) + ", \"load_after\": " + Loads(f.loadAfter) +
         ", \"others_cpus\": " + (f.othersCpus >= 0 ? std::string(others) : std::string("null")) +
         ", \"busy\": " + (MachineWasBusy(f) ? "true" : "false") + "}";
}

namespace {

// One column: its name and the cell of a row in a format; no value means
// "none" ("-", an empty field, null).
struct Column {
  // Serves as the header and as the JSON key. Render writes the key without escaping, so it must
  // hold no quote or backslash.
  const char* name;
  // Only nullopt is replaced by the format's mark; an empty string would be printed as it is.
  std::optional<std::string> (*cell)(const TimingRow&, TimingFormat);
};

// Adds quotes for JSON only; in CSV and the text table they would become part of the value.
std::optional<std::string> KindCell(const TimingRow& r, TimingFormat f) {
  return f == TimingFormat::kJson ? JsonString(KindName(r.kind)) : std::string(KindName(r.kind));
}
std::optional<std::string> NodeCell(const TimingRow& r, TimingFormat) { return std::to_string(r.node); }
std::optional<std::string> IndexCell(const TimingRow& r, TimingFormat) {
  if (r.index < 0) return std::nullopt;
  return std::to_string(r.index);
}
// JSON has no hexadecimal numbers, so there the tag is a string.
std::optional<std::string> TagCell(const TimingRow& r, TimingFormat f) {
  return f == TimingFormat::kJson ? JsonString(Hex(r.tag)) : Hex(r.tag);
}
std::optional<std::string> ThreadCell(const TimingRow& r, TimingFormat) {
  if (r.thread < 0) return std::nullopt;
  return std::to_string(r.thread);
}
std::optional<std::string> PartsCell(const TimingRow& r, TimingFormat) { return std::to_string(r.parts); }
std::optional<std::string> LinesCell(const TimingRow& r, TimingFormat) {
  // Tests for below zero, so a part with 0 lines still prints 0 and is not shown as having no
  // value.
  if (r.lines < 0) return std::nullopt;
  return std::to_string(r.lines);
}
std::optional<std::string> SecondsCell(const TimingRow& r, TimingFormat) { return Seconds(r.seconds); }

// --verify: "same", or how many of the band's stripes differ.
std::optional<std::string> VerifyCell(const TimingRow& r, TimingFormat f) {
  // Below zero means not compared and gives no value, while 0 means compared with no stripe
  // differing.
  if (r.differing < 0) return std::nullopt;
  const std::string text = r.differing == 0 ? "same" : std::to_string(r.differing) + " differ";
  return f == TimingFormat::kJson ? JsonString(text) : text;
}

// The order in these lists is the order of output. Kind stays first because the text table aligns
// its first column left and the others right.
const std::vector<Column> kNodeColumns{
    {"kind", KindCell}, {"node", NodeCell}, {"index", IndexCell}, {"tag", TagCell}, {"seconds", SecondsCell}};
const std::vector<Column> kVerifiedNodeColumns{{"kind", KindCell},       {"node", NodeCell},    {"index", IndexCell},
                                               {"tag", TagCell},         {"seconds", SecondsCell}, {"verify", VerifyCell}};
const std::vector<Column> kPartColumns{{"kind", KindCell},     {"node", NodeCell},   {"index", IndexCell},
                                       {"tag", TagCell},       {"thread", ThreadCell}, {"lines", LinesCell},
                                       {"seconds", SecondsCell}};
const std::vector<Column> kThreadColumns{
    {"kind", KindCell}, {"thread", ThreadCell}, {"parts", PartsCell}, {"lines", LinesCell}, {"seconds", SecondsCell}};

// A local run's part rows summed per thread, in thread order (parts whose
// thread is not known first, as thread -1).
std::vector<TimingRow> GroupByThread(const std::vector<TimingRow>& rows, int threads) {
  // The ordered map yields the rows sorted by thread number, which is also what puts -1 at the
  // front.
  std::map<int, TimingRow> groups;
  // Seeds a zero row for each pool thread, so idle ones show up too: with 4 threads and parts on 0
  // and 2 only, threads 1 and 3 still get rows with 0 parts.
  for (int t = 0; t < threads; ++t) {
    TimingRow& g = groups[t];
    g = TimingRow{TimingRow::Kind::kThread, kMasterNodeId, -1, NodeTag(kMasterNodeId), 0.0, t, 0, 0};
  }
  for (const TimingRow& r : rows) {
    if (r.kind != TimingRow::Kind::kPart) continue;
    // Finds the seeded row or makes a new one. A new one arises for a thread outside the seeded
    // range, such as -1, and takes its node and tag from the first part seen.
    auto [it, fresh] = groups.try_emplace(r.thread);
    TimingRow& g = it->second;
    if (fresh) {
      g.kind = TimingRow::Kind::kThread;
      g.node = r.node;
      g.index = -1;
      g.tag = r.tag;
      g.seconds = 0.0;
      g.thread = r.thread;
      g.lines = 0;
    }
    g.parts += 1;
    // An unknown line count is negative and must not reduce the sum: parts with 10, -1 and 5 lines
    // give 15.
    g.lines += std::max(r.lines, 0);
    g.seconds += r.seconds;
  }
  std::vector<TimingRow> out;
  for (auto& [thread, g] : groups) out.push_back(g);
  return out;
}

std::string SummaryJson(const RunFigures& s) {
  std::string out = "{\"preset\": " + (s.presetText ? JsonString(*s.presetText) : std::string("null"));
  out += ", \"view\": " + JsonString(s.view) + ", \"iteration_limit\": " + std::to_string(s.iterationLimit);
  out += ", \"run\": " + JsonString(s.run);
  // The shape follows from nodeBands alone, not from the run text: an empty list gives parts and
  // threads, otherwise the band counts are written in node order, such as [2, 3].
  if (s.nodeBands.empty()) {
    out += ", \"parts\": " + std::to_string(s.parts) + ", \"threads\": " + std::to_string(s.threads);
  } else {
    out += ", \"node_bands\": [";
    for (std::size_t i = 0; i < s.nodeBands.size(); ++i) out += (i ? ", " : "") + std::to_string(s.nodeBands[i]);
    out += "]";
  }
  out += ", \"kernel\": " + JsonString(s.kernel);
  out += ", \"seconds\": {\"load\": " + Seconds(s.loadSeconds) + ", \"render\": " + Seconds(s.renderSeconds) +
         ", \"encode\": " + Seconds(s.encodeSeconds) + ", \"write\": " + Seconds(s.writeSeconds) + ", \"renders\": [";
  for (std::size_t i = 0; i < s.everyRenderSeconds.size(); ++i) out += (i ? ", " : "") + Seconds(s.everyRenderSeconds[i]);
  out += "]}, \"width\": " + std::to_string(s.width) + ", \"height\": " + std::to_string(s.height);
  out += ", \"output\": " + JsonString(s.output) + ", \"bytes\": " + std::to_string(s.bytes);
  // Machine and repeat are left out entirely when they do not apply, unlike the preset, which is
  // always present and may be null. A reader must therefore test for these two keys.
  if (s.machine) out += ", \"machine\": " + MachineJson(*s.machine);
  if (s.repeats > 1) {
    const auto spread = [](const StageSpread& p) {
      return "{\"min\": " + Seconds(p.min) + ", \"median\": " + Seconds(p.median) + ", \"max\": " + Seconds(p.max) + "}";
    };
    out += ", \"repeat\": {\"renders\": " + std::to_string(s.repeats) + ", \"render\": " + spread(s.render) +
           ", \"encode\": " + spread(s.encode) + "}";
  }
  return out + "}";
}

// The mode text is used by JSON alone. The figures may be null, so each use tests the pointer
// first.
std::string Render(const std::vector<TimingRow>& rows, const std::vector<Column>& columns, TimingFormat format,
                   const std::string& mode, const RunFigures* figures) {
  std::string out;
  if (format == TimingFormat::kCsv) {
    for (std::size_t c = 0; c < columns.size(); ++c) out += std::string(c ? "," : "") + columns[c].name;
    out += "\n";
    for (const TimingRow& r : rows) {
      // Fields are joined without quoting, so a cell must not contain a comma or line break. A
      // missing value leaves its field empty but keeps the comma, so later fields stay in their
      // columns.
      for (std::size_t c = 0; c < columns.size(); ++c) out += (c ? "," : "") + columns[c].cell(r, format).value_or("");
      out += "\n";
    }
    if (figures != nullptr && figures->repeats > 1) {
      // One row a statistic: its name, empty cells, the seconds last.
      const std::string empty(columns.size() - 2, ',');
      for (const auto& [phase, p] : {std::pair{"render", figures->render}, std::pair{"encode", figures->encode}})
        for (const auto& [name, v] : {std::pair{"min", p.min}, std::pair{"median", p.median}, std::pair{"max", p.max}})
          out += std::string(phase) + "-" + name + "," + empty + Seconds(v) + "\n";
    }
    return out;
  }
  if (format == TimingFormat::kJson) {
    out = "{\"mode\": " + JsonString(mode) + ", \"rows\": [";
    // Each row becomes an object keyed by column name. The fallback null is bare, so a missing
    // index is a JSON null and not a string.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += i ? ", {" : "{";
      for (std::size_t c = 0; c < columns.size(); ++c)
        out += std::string(c ? ", " : "") + "\"" + columns[c].name + "\": " + columns[c].cell(rows[i], format).value_or("null");
      out += "}";
    }
    out += "]";
    if (figures != nullptr) out += ", \"summary\": " + SummaryJson(*figures);
    return out + "}\n";
  }
  // The header is stored as the first row, so the width and padding loops below treat it like the
  // data and a long name can widen its column.
  std::vector<std::vector<std::string>> cells(1);
  for (const Column& c : columns) cells[0].push_back(c.name);
  for (const TimingRow& r : rows) {
    cells.emplace_back();
    for (const Column& c : columns) cells.back().push_back(c.cell(r, format).value_or("-"));
  }
  std::vector<std::size_t> widths(columns.size(), 0);
  for (const auto& row : cells)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Cannot go below zero, because the width is the largest size in that column. With width 7,
      // the cell 12 gets 5 spaces in front.
      const std::string pad(widths[c] - row[c].size(), ' ');
      if (c > 0) line += "  ";
      line += c == 0 ? row[c] + pad : pad + row[c];  // kind left, numbers right
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string FormatTimingTable(const std::vector<TimingRow>& rows, TimingFormat format, const std::string& mode,
                              bool everyPart, int threads, const RunFigures* figures) {
  // One part row is enough to treat the whole table as a local run. An empty list has none and
  // gets the plain node columns.
  const bool local = std::any_of(rows.begin(), rows.end(), [](const TimingRow& r) { return r.kind == TimingRow::Kind::kPart; });
  const bool verified = std::any_of(rows.begin(), rows.end(), [](const TimingRow& r) { return r.differing >= 0; });
  // Node runs return here, so everyPart and threads have no effect on them.
  if (!local) return Render(rows, verified ? kVerifiedNodeColumns : kNodeColumns, format, mode, figures);
  if (everyPart) return Render(rows, kPartColumns, format, mode, figures);
  // Grouping keeps only part rows; rows of another kind in a local table appear only when every
  // part is asked for.
  return Render(GroupByThread(rows, threads), kThreadColumns, format, mode, figures);
}

}  // namespace host
