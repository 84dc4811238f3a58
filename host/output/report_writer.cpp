#include "host/output/report_writer.h"

#include <algorithm>
#include <cmath>
#include <charconv>

#include "host/base/text_escape.h"

namespace host {
namespace {

constexpr int kLabelWidth = 200;
constexpr int kChartWidth = 960;
constexpr int kRowHeight = 14;
constexpr int kGroupHeight = 18;
constexpr int kAxisHeight = 24;

std::string Fixed(double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

// Appends the base64 of `bytes` to `out`, grown once and filled in place.
void AppendBase64(std::string& out, const std::vector<unsigned char>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const unsigned char* in = bytes.data();
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (unsigned{in[i]} << 16) | (two ? unsigned{in[i + 1]} << 8 : 0u);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

// Lane colours: hues a golden angle apart, so that neighbours differ.
std::string LaneColour(int lane) {
  const double hue = std::fmod(lane * 137.508, 360.0);
  return "hsl(" + Fixed(hue, 1) + ",70%," + (lane % 2 ? "45%" : "58%") + ")";
}

std::string Ms(double us) { return Fixed(us / 1000.0, 3) + " ms"; }

std::string LaneTitle(const RunLane& lane, bool local) {
  return local ? lane.name : lane.group + ", " + lane.name;
}

// The rows of the timeline: node group headings and lanes, top to bottom.
struct Row {
  int lane = -1;  // -1: a group heading
  std::string group;
  int y = 0;
};

std::vector<Row> Layout(const RunView& v, int* height) {
  std::vector<Row> rows;
  int y = 0;
  std::string group;
  for (std::size_t i = 0; i < v.lanes.size(); ++i) {
    if (!v.local && v.lanes[i].group != group) {
      group = v.lanes[i].group;
      rows.push_back({-1, group, y});
      y += kGroupHeight;
    }
    rows.push_back({static_cast<int>(i), v.lanes[i].group, y});
    y += kRowHeight;
  }
  *height = y;
  return rows;
}

std::string Timeline(const RunView& v) {
  int rowsHeight = 0;
  const std::vector<Row> rows = Layout(v, &rowsHeight);
  const double span = v.spanUs > 0 ? v.spanUs : 1.0;
  const int height = rowsHeight + kAxisHeight;
  const int width = kLabelWidth + kChartWidth + 10;
  std::string s = "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                  "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                  std::to_string(height) + "\">\n";
  // Axis: about ten ticks at a round step.
  const double rawStep = span / 1000.0 / 10.0;
  const double magnitude = std::pow(10.0, std::floor(std::log10(rawStep > 0 ? rawStep : 1.0)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * magnitude >= rawStep) {
      step = m * magnitude;
      break;
    }
  for (double ms = 0; ms * 1000.0 <= span * 1.0001; ms += step) {
    const double x = kLabelWidth + ms * 1000.0 / span * kChartWidth;
    s += "<line class=\"tick\" x1=\"" + Fixed(x, 1) + "\" y1=\"0\" x2=\"" + Fixed(x, 1) + "\" y2=\"" +
         std::to_string(rowsHeight) + "\"/><text class=\"axis\" x=\"" + Fixed(x, 1) + "\" y=\"" +
         std::to_string(rowsHeight + 14) + "\">" + Fixed(ms, step < 1 ? 1 : 0) + "</text>\n";
  }
  s += "<text class=\"axis\" x=\"" + std::to_string(kLabelWidth - 6) + "\" y=\"" + std::to_string(rowsHeight + 14) +
       "\" text-anchor=\"end\">ms</text>\n";
  std::vector<int> laneY(v.lanes.size(), 0);
  for (const Row& r : rows) {
    if (r.lane < 0) {
      s += "<text class=\"group\" x=\"4\" y=\"" + std::to_string(r.y + 13) + "\">" + HtmlEscape(r.group) + "</text>\n";
      continue;
    }
    const RunLane& lane = v.lanes[static_cast<std::size_t>(r.lane)];
    laneY[static_cast<std::size_t>(r.lane)] = r.y;
    std::string mark;
    std::string cls = "lane";
    if (lane.missing) {
      mark = " \xE2\x80\x94 final stripe missing";
      cls += " missing";
    } else if (lane.noLines) {
      mark = " \xE2\x80\x94 no lines";
      cls += " nolines";
    }
    s += "<g class=\"" + cls + "\" data-lane=\"" + std::to_string(r.lane) + "\"><rect class=\"row\" x=\"" +
         std::to_string(kLabelWidth) + "\" y=\"" + std::to_string(r.y) + "\" width=\"" + std::to_string(kChartWidth) +
         "\" height=\"" + std::to_string(kRowHeight - 2) + "\"/><text class=\"label\" x=\"" +
         std::to_string(v.local ? 4 : 16) + "\" y=\"" + std::to_string(r.y + 10) + "\">" + HtmlEscape(lane.name + mark) +
         "<title>" + HtmlEscape(LaneTitle(lane, v.local)) + ": busy " + Ms(lane.busyUs) + ", " +
         std::to_string(lane.lines) + " lines</title></text></g>\n";
  }
  for (const RunBar& bar : v.bars) {
    const RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    const double x = kLabelWidth + bar.startUs / span * kChartWidth;
    const double w = std::max(1.0, (bar.endUs - bar.startUs) / span * kChartWidth);
    std::string lines = bar.lines > 0 ? std::to_string(bar.lines) + " lines (" + std::to_string(bar.firstLine) + "\xE2\x80\x93" +
                                            std::to_string(bar.lastLine) + ")"
                                      : "no lines";
    s += "<rect class=\"bar\" data-lane=\"" + std::to_string(bar.lane) + "\" x=\"" + Fixed(x, 2) + "\" y=\"" +
         std::to_string(laneY[static_cast<std::size_t>(bar.lane)] + 1) + "\" width=\"" + Fixed(w, 2) + "\" height=\"" +
         std::to_string(kRowHeight - 4) + "\" fill=\"" + LaneColour(bar.lane) + "\"><title>" +
         HtmlEscape(LaneTitle(lane, v.local) + ", " + bar.name + ": " + lines + ", " + Ms(bar.startUs) + " to " +
                    Ms(bar.endUs) + " (" + Ms(bar.endUs - bar.startUs) + ")") +
         "</title></rect>\n";
  }
  return s + "</svg>\n";
}

// Appends the image section to the page `s`.
void AppendImageSection(std::string& s, const RunView& v, const RunFigures& f) {
  if (f.image.empty()) {
    s += "<p class=\"noimage\" id=\"noimage\">No image: " + HtmlEscape(f.failed ? f.error : "the run made none") + "</p>\n";
    return;
  }
  s += "<label><input type=\"checkbox\" id=\"tint\"> tint every " + std::string(v.local ? "part by its thread" : "stripe by its band") +
       "</label>\n<div class=\"picture\"><img id=\"image\" alt=\"the rendered image\" width=\"" +
       std::to_string(f.width) + "\" height=\"" + std::to_string(f.height) + "\" src=\"data:image/png;base64,";
  AppendBase64(s, f.image);
  s += "\">\n<svg id=\"overlay\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(f.width) + " " +
       std::to_string(std::max(f.height, 1)) + "\" preserveAspectRatio=\"none\" style=\"display:none\">\n";
  for (const RunBar& bar : v.bars) {
    if (bar.lines <= 0) continue;
    const RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    s += "<rect class=\"tint\" x=\"0\" y=\"" + std::to_string(bar.firstLine) + "\" width=\"" + std::to_string(f.width) +
         "\" height=\"" + std::to_string(bar.lastLine - bar.firstLine + 1) + "\" fill=\"" + LaneColour(bar.lane) +
         "\"><title>" + HtmlEscape(LaneTitle(lane, v.local) + ", " + bar.name + ": lines " + std::to_string(bar.firstLine) +
                                  "\xE2\x80\x93" + std::to_string(bar.lastLine)) +
         "</title></rect>\n";
  }
  s += "</svg></div>\n<div class=\"legend\" id=\"legend\">";
  std::string group;
  for (std::size_t i = 0; i < v.lanes.size(); ++i) {
    const RunLane& lane = v.lanes[i];
    if (!v.local && lane.group != group) {
      group = lane.group;
      s += "<span class=\"lgroup\">" + HtmlEscape(group) + "</span>";
    }
    s += "<span class=\"lentry\"><i style=\"background:" + LaneColour(static_cast<int>(i)) + "\"></i>" +
         HtmlEscape(v.local ? lane.name : "band " + std::to_string(lane.tid)) + "</span>";
  }
  s += "</div>\n";
}

std::string NodeSeconds(const RunView& v) {
  if (v.local || v.nodes.empty()) return "";
  double longest = 0;
  for (const RunNodeSeconds& n : v.nodes) {
    longest = std::max(longest, n.elapsed);
    for (double b : n.bandSeconds) longest = std::max(longest, b);
  }
  if (longest <= 0) longest = 1;
  int y = 0;
  std::string rows;
  const int barWidth = 600;
  for (const RunNodeSeconds& n : v.nodes) {
    const double w = n.elapsed / longest * barWidth;
    rows += "<text class=\"label\" x=\"4\" y=\"" + std::to_string(y + 11) + "\">node " + std::to_string(n.node) +
            " elapsed</text><rect class=\"elapsed\" x=\"" + std::to_string(kLabelWidth) + "\" y=\"" + std::to_string(y) +
            "\" width=\"" + Fixed(std::max(w, 1.0), 2) + "\" height=\"12\"><title>node " + std::to_string(n.node) + ": " +
            (n.reported ? Fixed(n.elapsed, 6) + " s (its own report)" : std::string("no elapsed report")) +
            "</title></rect><text class=\"value\" x=\"" + Fixed(kLabelWidth + w + 6, 1) + "\" y=\"" + std::to_string(y + 11) +
            "\">" + (n.reported ? Fixed(n.elapsed * 1000.0, 1) + " ms" : std::string("not reported")) + "</text>\n";
    y += 14;
    for (std::size_t k = 0; k < n.bandSeconds.size(); ++k) {
      const double bw = n.bandSeconds[k] / longest * barWidth;
      rows += "<text class=\"label\" x=\"16\" y=\"" + std::to_string(y + 9) + "\">band index " + std::to_string(k) +
              "</text><rect class=\"bandsec\" x=\"" + std::to_string(kLabelWidth) + "\" y=\"" + std::to_string(y) +
              "\" width=\"" + Fixed(std::max(bw, 1.0), 2) + "\" height=\"9\"><title>node " + std::to_string(n.node) +
              " band index " + std::to_string(k) + ": " + Fixed(n.bandSeconds[k], 6) + " s</title></rect><text class=\"value\" x=\"" +
              Fixed(kLabelWidth + bw + 6, 1) + "\" y=\"" + std::to_string(y + 9) + "\">" +
              Fixed(n.bandSeconds[k] * 1000.0, 1) + " ms</text>\n";
      y += 11;
    }
    y += 6;
  }
  return "<h2>Seconds each node reported, beside its bands'</h2>\n<svg id=\"nodeseconds\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         std::to_string(kLabelWidth + barWidth + 120) + "\" height=\"" + std::to_string(y) + "\">\n" + rows + "</svg>\n";
}

std::string Figure(const std::string& name, const std::string& valueHtml) {
  return "<tr><th>" + name + "</th><td>" + valueHtml + "</td></tr>\n";
}

std::string List(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : ", ") + HtmlEscape(i);
  return s;
}

constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222;background:#fafafa}
h1{font-size:20px;margin:0 0 8px}h2{font-size:16px;margin:18px 0 6px}
table.figures{border-collapse:collapse}table.figures th{text-align:left;padding:2px 12px 2px 0;font-weight:600;vertical-align:top}
table.figures td{padding:2px 0}.failed{color:#b00020;font-weight:600}
.picture{position:relative;display:inline-block;max-width:100%}
.picture img{display:block;max-width:100%;height:auto}
#overlay{position:absolute;left:0;top:0;width:100%;height:100%}
#overlay rect{opacity:.5}
.legend{margin:6px 0;max-width:1200px}.lentry{display:inline-block;margin:0 10px 2px 0;font-size:12px}
.lentry i{display:inline-block;width:11px;height:11px;margin-right:4px;vertical-align:-1px}
.lgroup{display:inline-block;margin:0 6px 2px 8px;font-weight:600;font-size:12px}
svg text{font:11px system-ui,sans-serif;fill:#333}svg text.group{font-weight:600}
svg .row{fill:#eee}.lane.missing .row{fill:#f8d0d0}.lane.nolines .row{fill:#e4e4e4}
.lane.missing text{fill:#b00020;font-weight:600}.lane.nolines text{fill:#888}
svg .tick{stroke:#ccc;stroke-width:1}svg text.axis{text-anchor:middle;fill:#555}
svg .bar{stroke:#0003;stroke-width:.5}svg .bar:hover{stroke:#000;stroke-width:1.5}
svg .elapsed{fill:#555}svg .bandsec{fill:#9ab}
#errors:empty{display:none}#errors{color:#b00020}
)";

}  // namespace

std::string ReportPageStart(const std::string& title, const std::string& extraStyle) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" + HtmlEscape(title) +
         "</title>\n<script>\nwindow.addEventListener('error',function(e){var p=document.getElementById('errors');"
         "if(p)p.textContent+=String(e.message)+'\\n';});\n</script>\n<style>" + kStyle + extraStyle +
         "</style></head>\n<body>\n";
}

std::string FormatReport(const RunView& v, const RunFigures& f) {
  // The page is built in one string grown once: the image's base64 and
  // about 300 bytes a bar for the timeline and the tint.
  std::string h;
  h.reserve((f.image.size() + 2) / 3 * 4 + 700 * v.bars.size() + 200 * v.lanes.size() + 16384);
  h += ReportPageStart("sprindaval run: " + f.mode);
  h += "<h1>sprindaval run</h1>\n<pre id=\"errors\"></pre>\n<table class=\"figures\" id=\"figures\">\n";
  if (f.failed) h += Figure("status", "<span class=\"failed\">failed: " + HtmlEscape(f.error) + "</span>");
  else h += Figure("status", "completed");
  const bool noPreset = !f.presetText || f.presetText->empty();
  h += Figure("preset text", noPreset ? "<i>none</i>" : "<code>" + HtmlEscape(*f.presetText) + "</code>");
  h += Figure("view", HtmlEscape(f.view));
  h += Figure("mode", HtmlEscape(f.mode));
  if (v.local) {
    h += Figure("threads, parts", std::to_string(v.lanes.size()) + " threads, " + std::to_string(v.bars.size()) + " parts run");
  } else {
    std::string bands;
    for (const RunNodeSeconds& n : v.nodes) bands += (bands.empty() ? "" : ", ") + std::to_string(n.bandSeconds.size());
    h += Figure("nodes, bands", std::to_string(v.nodes.size()) + " worker nodes, " + std::to_string(v.lanes.size()) +
                                    " bands (" + bands + ")");
  }
  h += Figure("kernel", HtmlEscape(f.kernel));
  const auto ms = [](double seconds) { return Fixed(seconds * 1000, 1) + " ms"; };
  std::string phases = "load " + ms(f.loadSeconds) + ", render " + ms(f.renderSeconds);
  if (!f.failed) phases += ", encode " + ms(f.encodeSeconds) + ", write " + ms(f.writeSeconds);
  h += Figure("times", phases);
  if (f.repeats > 1)
    h += Figure("run shown", "render " + std::to_string(f.shownRun + 1) + " of " + std::to_string(f.repeats) +
                                 " (the median render time)");
  if (!f.failed && f.renderSeconds > 0)
    h += Figure("pixels per second", Fixed(static_cast<double>(f.width) * f.height / f.renderSeconds / 1e6, 2) + " million");
  {
    const std::string what = v.local ? "thread" : "band";
    const int idle = static_cast<int>(v.lanes.size()) - v.balanceLanes;
    std::string label = Fixed(v.balance, 3) + " (mean busy time of the " + std::to_string(v.balanceLanes) + " " + what +
                        (v.balanceLanes == 1 ? "" : "s") + " that had lines over the longest";
    if (idle > 0)
      label += "; " + std::to_string(idle) + " " + what + (idle == 1 ? "" : "s") + " with no lines left out";
    h += Figure("balance", label + ")");
  }
  h += Figure(v.local ? "parts that got no lines" : "bands that got no lines", List(v.noLines));
  if (!v.local) h += Figure("bands whose final stripe never came", v.missing.empty() ? "none" : "<span class=\"failed\">" + List(v.missing) + "</span>");
  h += "</table>\n<h2>Image</h2>\n";
  AppendImageSection(h, v, f);
  h += "<h2>Timeline: " + std::string(v.local ? "one row per pool thread, a bar per part" : "one row per band, grouped by node; a bar per stripe as the master saw it") +
       "</h2>\n" + Timeline(v) + NodeSeconds(v);
  h += "<script>\n(function(){var t=document.getElementById('tint'),o=document.getElementById('overlay');"
       "if(t&&o)t.addEventListener('change',function(){o.style.display=t.checked?'':'none';});"
       "if(location.hash==='#tinted'&&t&&o){t.checked=true;o.style.display='';}"
       "document.body.setAttribute('data-script','ran');})();\n</script>\n</body></html>\n";
  return h;
}

}  // namespace host
