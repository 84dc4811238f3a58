/*
 * Lays timing rows out as CSV, JSON or an aligned table, in the order given. CSV and JSON are
 * built straight into one string; the table first collects its cells as text, since a column's
 * width is known only after the last row. A negative index means none, and each format writes that
 * in its own way.
 */
#include "host/timing_table.h"

#include <algorithm>
#include <cstdio>

namespace host {
namespace {

const char* KindName(TimingRow::Kind kind) {
  switch (kind) {
    case TimingRow::Kind::kPart:
      return "part";
    case TimingRow::Kind::kBand:
      return "band";
    case TimingRow::Kind::kElapsed:
      return "elapsed";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::string Seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is. The cast below
  // matters where char is signed: without it such a byte would be negative and taken for a control
  // character.
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string FormatTimingTable(const std::vector<TimingRow>& rows, TimingFormat format, const std::string& mode) {
  std::string out;
  if (format == TimingFormat::kCsv) {
    out = "kind,node,index,tag,seconds\n";
    for (const TimingRow& r : rows)
      out += std::string(KindName(r.kind)) + "," + std::to_string(r.node) + "," +
             (r.index < 0 ? std::string() : std::to_string(r.index)) + "," + std::to_string(r.tag) + "," +
             Seconds(r.seconds) + "\n";
    return out;
  }
  if (format == TimingFormat::kJson) {
    out = "{\"mode\": " + JsonString(mode) + ", \"rows\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TimingRow& r = rows[i];
      out += std::string(i ? ", " : "") + "{\"kind\": \"" + KindName(r.kind) + "\", \"node\": " + std::to_string(r.node) +
             ", \"index\": " + (r.index < 0 ? std::string("null") : std::to_string(r.index)) +
             ", \"tag\": " + std::to_string(r.tag) + ", \"seconds\": " + Seconds(r.seconds) + "}";
    }
    return out + "]}\n";
  }
  // The headings are a row like the others, so they count towards the widths.
  std::vector<std::vector<std::string>> cells{{"kind", "node", "index", "tag", "seconds"}};
  for (const TimingRow& r : rows)
    cells.push_back({KindName(r.kind), std::to_string(r.node), r.index < 0 ? "-" : std::to_string(r.index), Hex(r.tag),
                     Seconds(r.seconds)});
  std::vector<std::size_t> widths(5, 0);
  for (const auto& row : cells)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // No cell is longer than its column's width, so the subtraction cannot wrap. With an
      // "elapsed" row present, "band" gets three spaces after it.
      const std::string pad(widths[c] - row[c].size(), ' ');
      if (c > 0) line += "  ";
      line += c == 0 ? row[c] + pad : pad + row[c];  // kind left, numbers right
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace host
