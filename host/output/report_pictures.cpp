/*
 * Renders a run's lanes, bars, stages and figures as SVG and HTML text that the caller joins into
 * one page. The timeline first gives each lane a row, then draws axis, stages, rows, bars and line
 * ticks through one mapping from microseconds to x, with later shapes lying on top of earlier
 * ones. Bars and line marks name their lane by its index in the view's lane vector, and that index
 * is used unchecked, so it must be in range. The same index picks the lane's colour and is written
 * as data-lane, which is how page code finds one lane in all the pictures. No state is kept
 * between calls.
 */
#include "host/output/report_pictures.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/base/text_escape.h"

namespace host::report {

// std::to_chars ignores the locale, so the decimal point is a dot, as SVG attributes need. A value
// too long for the buffer, such as 1e70 with its 71 digits, takes the "0" path.
std::string Fixed(double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

namespace {

constexpr int kPageWidth = 1000;  // the timeline's and the node seconds' own units; both scale with the page
// The pitch of one lane. Its background takes 12 of the 14 units and its bars 10, starting one
// unit lower, so neighbouring rows stay apart.
constexpr int kRowHeight = 14;
constexpr int kGroupHeight = 18;
constexpr int kPhaseHeight = 18;
// Room below the last row for the tick numbers, 13 units down, and the unit text, 31 units down.
constexpr int kAxisHeight = 40;
constexpr double kCharWidth = 6.4;  // an 11 px label's widest average character

// Appends the base64 of `bytes` to `out`, grown once and filled in place.
void AppendBase64(std::string& out, const std::vector<unsigned char>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = out.size();
  // Each started group of three bytes takes four characters, padding included: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  // Taken after the resize, which may move the buffer.
  char* o = out.data() + at;
  const unsigned char* in = bytes.data();
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for an input of fewer than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  // One or two bytes are left over. One gives two characters and "==", so the single byte "M"
  // becomes "TQ=="; two give three characters and one "=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (unsigned{in[i]} << 16) | (two ? unsigned{in[i + 1]} << 8 : 0u);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

// Lane colours: hues a golden angle apart, with three lightness steps and
// two saturations, so that lanes a few apart (where the hue comes round
// again: 8, 13, 21 apart) still differ in lightness or saturation.
std::string LaneColour(int lane) {
  static constexpr const char* kLightness[] = {"40%", "56%", "70%"};
  // Lane 0 gives hsl(0.0,78%,40%). Lane 8 comes close in hue, 8 * 137.508 mod 360 = 20.1, but has
  // lightness 70%. The lane must not be negative, as it also indexes kLightness.
  const double hue = std::fmod(lane * 137.508, 360.0);
  return "hsl(" + Fixed(hue, 1) + "," + ((lane / 3) % 2 ? "55%," : "78%,") + kLightness[lane % 3] + ")";
}

// Takes microseconds, the unit of the view's times: 1250 gives "1.250 ms".
std::string Ms(double us) { return Fixed(us / 1000.0, 3) + " ms"; }

std::string LaneTitle(const RunLane& lane, bool local) {
  return local ? lane.name : lane.group + ", " + lane.name;
}

// A lane that is both missing and without lines is labelled as missing, the same precedence
// Timeline uses for the row's class. The escaped bytes are an em dash in UTF-8.
std::string LaneLabel(const RunLane& lane) {
  if (lane.missing) return lane.name + " \xE2\x80\x94 final stripe missing";
  if (lane.noLines) return lane.name + " \xE2\x80\x94 no lines";
  return lane.name;
}

// Characters of a UTF-8 text (for the label gutter's width).
std::size_t Chars(const std::string& text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so the three bytes of an em dash
  // count as one character.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The rows of the timeline: node group headings and lanes, top to bottom.
struct Row {
  int lane = -1;  // -1: a group heading
  std::string group;
  int y = 0;
};

// `height` receives the y just below the last row, counted from 0 and not from `top`. With top 24
// and two lanes of one node group, the heading is at 24, the lanes at 42 and 56, and `height`
// becomes 70.
std::vector<Row> Layout(const RunView& v, int top, int* height) {
  std::vector<Row> rows;
  int y = top;
  std::string group;
  for (std::size_t i = 0; i < v.lanes.size(); ++i) {
    // A heading is added when the group differs from that of the lane before, so the lanes of one
    // group must stand together in the view or their heading appears again.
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

// The leading space lets a call follow a tag name or another attribute directly. One decimal is
// the default; bars and stages ask for two, as they can be very narrow.
std::string Attr(const char* name, double value, int decimals = 1) {
  return std::string(" ") + name + "=\"" + Fixed(value, decimals) + "\"";
}

}  // namespace

// The timeline: a strip of the command's stages on top, then one row per
// lane, all on one axis in milliseconds from time 0 (the render's start);
// the load comes before it.
std::string Timeline(const RunView& v) {
  // A gutter as wide as the longest label.
  std::size_t longest = 6;  // "stages"
  // The two extra characters make up for the deeper indent of labels under a group heading, 12
  // units instead of 4.
  for (const RunLane& lane : v.lanes) longest = std::max(longest, Chars(LaneLabel(lane)) + (v.local ? 0 : 2));
  // Six characters give ceil(38.4) + 12 = 51 units. From 55 characters on the cap of 360 holds,
  // which leaves the plot at least 1000 - 360 - 12 = 628 units.
  const double gutter = std::min(360.0, std::ceil(static_cast<double>(longest) * kCharWidth) + 12);
  const double plotLeft = gutter;
  const double plotWidth = kPageWidth - gutter - 12;
  const int top = kPhaseHeight + 6;
  int rowsBottom = 0;
  const std::vector<Row> rows = Layout(v, top, &rowsBottom);
  // The load lies before time 0, so the earliest time may be negative; the minimum keeps 0 itself
  // on the axis.
  const double first = std::min(0.0, v.firstUs);
  // Keeps the span at one microsecond or more, since X divides by it.
  const double last = std::max(v.spanUs, first + 1.0);
  // Maps microseconds to page units. With first at -2000 and last at 8000, time 0 lands a fifth of
  // the way into the plot.
  const auto X = [&](double us) { return plotLeft + (us - first) / (last - first) * plotWidth; };
  const int height = rowsBottom + kAxisHeight;
  std::string s = "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(kPageWidth) + " " +
                  std::to_string(height) + "\" width=\"100%\" style=\"max-width:" + std::to_string(kPageWidth) +
                  "px\" data-plot-left=\"" + Fixed(plotLeft, 1) + "\">\n";
  // Axis: about ten ticks at a round step, from the first multiple of the
  // step at or after the earliest time.
  const double spanMs = (last - first) / 1000.0;
  const double rawStep = spanMs / 10.0;
  // The largest power of ten not above the raw step. The logarithm needs a positive argument,
  // hence the guard.
  const double magnitude = std::pow(10.0, std::floor(std::log10(rawStep > 0 ? rawStep : 1.0)));
  double step = magnitude;
  // Takes the first of 1, 2, 5 and 10 times the magnitude that reaches the raw step: a span of 42
  // ms has a raw step of 4.2 and gets ticks 5 ms apart.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * magnitude >= rawStep) {
      step = m * magnitude;
      break;
    }
  // Rounding up in whole steps puts the ticks on multiples of the step: from -7 ms with a step of
  // 5, ceil(-1.4) * 5 = -5 comes first. The factor 1.0001 keeps a last tick that repeated adding
  // has pushed a hair past the end.
  for (double ms = std::ceil(first / 1000.0 / step) * step; ms * 1000.0 <= last * 1.0001; ms += step) {
    const double x = X(ms * 1000.0);
    // Adding steps can leave a tiny remainder, or a negative zero, where 0 belongs; a value within
    // half a step of 0 is therefore printed as plain 0. The digits follow the step, so ticks 0.05
    // apart get two decimals and still read differently.
    s += "<line class=\"tick\"" + Attr("x1", x) + " y1=\"" + std::to_string(top) + "\"" + Attr("x2", x) + " y2=\"" +
         std::to_string(rowsBottom) + "\"/><text class=\"axis tickl\"" + Attr("x", x) + " y=\"" +
         std::to_string(rowsBottom + 13) + "\">" + Fixed(std::abs(ms) < step / 2 ? 0.0 : ms, step < 1 ? (step < 0.1 ? 2 : 1) : 0) +
         "</text>\n";
  }
  s += "<text class=\"axis unit\"" + Attr("x", plotLeft + plotWidth / 2) + " y=\"" + std::to_string(rowsBottom + 31) +
       "\">ms from the start of the render</text>\n";
  // The stages, and the moments of a node run, on top.
  s += "<g id=\"phases\"><text class=\"label\" x=\"4\" y=\"13\">stages</text>\n";
  for (const RunPhase& p : v.phases) {
    // At least one unit wide, so that a very short stage can still be seen and pointed at.
    const double x = X(p.startUs), w = std::max(1.0, X(p.endUs) - x);
    // The stage's name doubles as its class, and the run page's style gives load, render, encode
    // and write a colour each. A stage with a new name needs a rule there.
    s += "<rect class=\"phase " + HtmlEscape(p.name) + "\"" + Attr("x", x, 2) + " y=\"2\"" + Attr("width", w, 2) + " height=\"" +
         std::to_string(kPhaseHeight - 4) + "\"><title>" + HtmlEscape(p.name + ": " + Ms(p.startUs) + " to " + Ms(p.endUs) + " (" +
                                                                  Ms(p.endUs - p.startUs) + ")") +
         "</title></rect>";
    // The name is written inside the rect where it fits, which for "render" takes more than 6 *
    // 6.4 + 4 = 42.4 units; the tooltip carries it in any case.
    if (w > Chars(p.name) * kCharWidth + 4)
      s += "<text class=\"phasel\"" + Attr("x", x + w / 2) + " y=\"13\">" + HtmlEscape(p.name) + "</text>";
    s += "\n";
  }
  s += "</g>\n";
  for (const RunMarker& m : v.markers) {
    const double x = X(m.us);
    s += "<line class=\"marker\"" + Attr("x1", x) + " y1=\"2\"" + Attr("x2", x) + " y2=\"" + std::to_string(rowsBottom) +
         "\"><title>" + HtmlEscape(m.name + " at " + Ms(m.us)) + "</title></line>\n";
  }
  // The y of each lane by its index, filled in as the rows are drawn. The bars, the computing
  // strips and the line ticks look it up, so they must come after this loop.
  std::vector<int> laneY(v.lanes.size(), 0);
  for (const Row& r : rows) {
    if (r.lane < 0) {
      s += "<text class=\"group\" x=\"4\" y=\"" + std::to_string(r.y + 13) + "\">" + HtmlEscape(r.group) + "</text>\n";
      continue;
    }
    const RunLane& lane = v.lanes[static_cast<std::size_t>(r.lane)];
    laneY[static_cast<std::size_t>(r.lane)] = r.y;
    std::string cls = "lane";
    if (lane.missing) cls += " missing";
    else if (lane.noLines) cls += " nolines";
    std::string title = LaneTitle(lane, v.local) + ": busy " + Ms(lane.busyUs) + ", " + std::to_string(lane.lines) + " lines";
    // An end of zero or less means that there is no computing time to show; the strip further down
    // is skipped on the same test.
    if (lane.computeEndUs > 0) title += "; its own computing " + Ms(lane.computeEndUs - lane.computeStartUs);
    s += "<g class=\"" + cls + "\" data-lane=\"" + std::to_string(r.lane) + "\" data-lines=\"" + std::to_string(lane.lines) +
         "\"><rect class=\"row\"" + Attr("x", plotLeft) + " y=\"" + std::to_string(r.y) + "\"" + Attr("width", plotWidth) +
         " height=\"" + std::to_string(kRowHeight - 2) + "\"/><text class=\"label\" x=\"" + std::to_string(v.local ? 4 : 12) +
         "\" y=\"" + std::to_string(r.y + 10) + "\">" + HtmlEscape(LaneLabel(lane)) + "<title>" + HtmlEscape(title) +
         "</title></text></g>\n";
  }
  // Drawn after all rows, so that no row background covers a bar.
  for (const RunBar& bar : v.bars) {
    const RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    const double x = X(bar.startUs);
    // The same least width as for the stages. The times in the tooltip come from the bar itself
    // and are not affected.
    const double w = std::max(1.0, X(bar.endUs) - x);
    // Three wordings: no lines, a bare count for a partial bar, and a count with the first and
    // last line for the rest.
    const std::string lines = bar.lines <= 0 ? "no lines"
                              : bar.partial ? std::to_string(bar.lines) + " lines"
                                            : std::to_string(bar.lines) + " lines (" + std::to_string(bar.firstLine) +
                                                  "\xE2\x80\x93" + std::to_string(bar.lastLine) + ")";
    // Stays empty for a `verified` other than 1 or 2, so the tooltip makes no claim about a bar
    // that has no result.
    std::string verdict;
    if (bar.verified == 1) verdict = "; same as the master's own render";
    if (bar.verified == 2)
      verdict = "; DIFFERS from the master's own render, first at x " + std::to_string(bar.diffX) + ", y " + std::to_string(bar.diffY);
    // Partial is tested before differing, so a bar that is both is drawn as an outline. The
    // verdict in its tooltip does not depend on this choice.
    const std::string cls = bar.partial ? "bar partial" : bar.verified == 2 ? "bar differs" : "bar";
    s += "<rect class=\"" + cls + "\" data-lane=\"" + std::to_string(bar.lane) + "\"" + Attr("x", x, 2) + " y=\"" +
         std::to_string(laneY[static_cast<std::size_t>(bar.lane)] + 1) + "\"" + Attr("width", w, 2) + " height=\"" +
         std::to_string(kRowHeight - 4) + "\" fill=\"" + (bar.partial ? std::string("none") : LaneColour(bar.lane)) + "\"><title>" +
         HtmlEscape(LaneTitle(lane, v.local) + ", " + bar.name + ": " + lines + ", " + Ms(bar.startUs) + " to " +
                    Ms(bar.endUs) + " (" + Ms(bar.endUs - bar.startUs) + ")" + verdict) +
         "</title></rect>\n";
  }
  // Node runs: the band's own computing (its node's report), a dark strip
  // under its bars ending at its final stripe; and a tick for every line's
  // progress message (the worker had computed the line).
  for (std::size_t l = 0; l < v.lanes.size(); ++l) {
    const RunLane& lane = v.lanes[l];
    if (lane.computeEndUs <= 0) continue;
    const double x = X(lane.computeStartUs), w = std::max(1.0, X(lane.computeEndUs) - x);
    // Two units high, over the lowest part of the lane's bars: the strip covers 9 to 11 units
    // below the row's top, the bars 1 to 11. Its place comes from the computing times, the number
    // in its tooltip from pluginSeconds.
    s += "<rect class=\"compute\" data-lane=\"" + std::to_string(l) + "\"" + Attr("x", x, 2) + " y=\"" +
         std::to_string(laneY[l] + kRowHeight - 5) + "\"" + Attr("width", w, 2) + " height=\"2\"><title>" +
         HtmlEscape(LaneTitle(lane, v.local) + ": its own computing, " + Fixed(lane.pluginSeconds * 1000.0, 3) +
                    " ms as its node reported, drawn ending at its final stripe's arrival") +
         "</title></rect>\n";
  }
  if (!v.lineMarks.empty()) {
    // All ticks of a lane go into one path element instead of an element per line, which keeps the
    // page small. Each piece, such as "M310.5 42v3", moves to the message's time and draws three
    // units down from the row's top.
    std::vector<std::string> paths(v.lanes.size());
    for (const RunLineMark& m : v.lineMarks) {
      std::string& d = paths[static_cast<std::size_t>(m.lane)];
      d += "M" + Fixed(X(m.us), 1) + " " + std::to_string(laneY[static_cast<std::size_t>(m.lane)]) + "v3";
    }
    for (std::size_t l = 0; l < paths.size(); ++l)
      if (!paths[l].empty()) s += "<path class=\"linemarks\" data-lane=\"" + std::to_string(l) + "\" d=\"" + paths[l] + "\"/>\n";
  }
  return s + "</svg>\n";
}

std::string TimelineKey(const RunView& v) {
  std::string k = "<p class=\"key\">Time 0 is the start of the render (";
  k += v.local ? "the parts start a moment later" : "the work order goes out at the dispatch line";
  k += "); the load comes before it. The top strip shows the command's stages. ";
  if (v.local) {
    k += "A bar is one part on the pool thread that ran it, from its start to its return.";
  } else {
    // The first two markers are taken to be the dispatch and the first message, so the timeout is
    // mentioned from a third marker on.
    k += "A bar is a stripe <b>as the master saw it</b>: from the first progress message of its lines to its result's "
         "arrival. The ticks on top of a row are each line's progress message (the worker had <b>computed</b> that line); "
         "the gap after the last tick is <b>delivery</b>. The dark strip under a band's bars is its own "
         "<b>computing</b> time as its node reported it, drawn ending at its final stripe's arrival. Dashed lines: the "
         "dispatch, the first message" +
         std::string(v.markers.size() > 2 ? ", the timeout" : "") +
         ". An outlined box holds lines a worker computed whose stripe never came; a red bar differs from the master's own "
         "render (--verify).";
  }
  return k + "</p>\n";
}

// Appends the image section to the page `s`: the image, the map of which
// thread or band painted each line beside it, the legend.
void AppendImageSection(std::string& s, const RunView& v, const RunFigures& f) {
  // A failed run may carry no image; its error then stands here as the reason.
  if (f.image.empty()) {
    s += "<p class=\"noimage\" id=\"noimage\">No image: " + HtmlEscape(f.failed ? f.error : "the run made none") + "</p>\n";
  } else {
    s += "<label class=\"tintbox\"><input type=\"checkbox\" id=\"tint\"> tint every " +
         std::string(v.local ? "part by its thread" : "stripe by its band") +
         " over a grey copy</label>\n<div class=\"imagerow\"><div class=\"picture\"><img id=\"image\" alt=\"the rendered image\" width=\"" +
         std::to_string(f.width) + "\" height=\"" + std::to_string(f.height) + "\" src=\"data:image/png;base64,";
    // Encoded straight into the page's string, which saves a second copy of the image's text.
    AppendBase64(s, f.image);
    // One unit of the overlay is one image pixel, so a line number serves directly as y, and
    // without a fixed aspect ratio it stretches along with the scaled picture. A viewBox of height
    // 0 would switch off its drawing, hence the minimum of 1. It stays hidden until the tint box
    // is ticked.
    s += "\">\n<svg id=\"overlay\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(f.width) + " " +
         std::to_string(std::max(f.height, 1)) + "\" preserveAspectRatio=\"none\" style=\"display:none\">\n";
  }
  // The map: one solid rect per bar's lines, in a strip of its own.
  std::string map;
  for (const RunBar& bar : v.bars) {
    // Bars without lines and partial ones painted nothing that the map could show.
    if (bar.lines <= 0 || bar.partial) continue;
    const RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    map += "<rect data-lane=\"" + std::to_string(bar.lane) + "\" x=\"0\" y=\"" + std::to_string(bar.firstLine) +
           "\" width=\"%W\" height=\"" + std::to_string(bar.lastLine - bar.firstLine + 1) + "\" fill=\"" + LaneColour(bar.lane) +
           "\"" + (bar.verified == 2 ? " class=\"differs\"" : "") + "><title>" +
           HtmlEscape(LaneTitle(lane, v.local) + ", " + bar.name + ": lines " + std::to_string(bar.firstLine) + "\xE2\x80\x93" +
                      std::to_string(bar.lastLine) + (bar.verified == 2 ? ", differs from the master's own render" : "")) +
           "</title></rect>\n";
  }
  // Returns the map with `width` in place of each %W, copying the text between the marks and,
  // after the last one, the rest.
  const auto sized = [&](const std::string& width) {
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t w = map.find("%W", at);
      out += map.substr(at, w == std::string::npos ? std::string::npos : w - at);
      if (w == std::string::npos) break;
      out += width;
      at = w + 2;
    }
    return out;
  };
  const int height = std::max(f.height, 1);
  if (!f.image.empty()) {
    // Closes the overlay opened above, so this branch must hang on the same condition as the one
    // that opened it.
    s += sized(std::to_string(f.width)) + "</svg>\n";
    s += "<svg class=\"bandmap\" id=\"bandmap\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 " + std::to_string(height) +
         "\" preserveAspectRatio=\"none\"><title>which " + std::string(v.local ? "thread" : "band") +
         " painted each line</title>\n" + sized("10") + "</svg></div>\n";
  } else if (!map.empty()) {
    // No image: the lines laid out from left (line 0) to right, the image's
    // height taken from the lines the layout has (750 when not known).
    int lines = 0;
    for (const RunBar& bar : v.bars) lines = std::max(lines, bar.lastLine + 1);
    lines = std::max(lines, f.height > 0 ? f.height : 750);
    std::string across;
    // Built anew rather than from `map`, because the lines run along x here and not along y.
    for (const RunBar& bar : v.bars) {
      if (bar.lines <= 0 || bar.partial) continue;
      across += "<rect data-lane=\"" + std::to_string(bar.lane) + "\" x=\"" + std::to_string(bar.firstLine) + "\" y=\"0\" width=\"" +
                std::to_string(bar.lastLine - bar.firstLine + 1) + "\" height=\"10\" fill=\"" + LaneColour(bar.lane) + "\"><title>" +
                HtmlEscape(LaneTitle(v.lanes[static_cast<std::size_t>(bar.lane)], v.local) + ", " + bar.name + ": lines " +
                           std::to_string(bar.firstLine) + "\xE2\x80\x93" + std::to_string(bar.lastLine)) +
                "</title></rect>\n";
    }
    s += "<p>The lines that did arrive, by " + std::string(v.local ? "thread" : "band") + " (line 0 at the left, " +
         std::to_string(lines - 1) + " at the right):</p>\n<svg class=\"bandmap wide\" id=\"bandmap\" "
         "xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(lines) + " 10\" preserveAspectRatio=\"none\">\n"
         "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(lines) + "\" height=\"10\" fill=\"#e4e4e4\"/>\n" + across + "</svg>\n";
  }
  s += "<div class=\"legend\" id=\"legend\">";
  std::string group;
  for (std::size_t i = 0; i < v.lanes.size(); ++i) {
    const RunLane& lane = v.lanes[i];
    if (lane.lines <= 0) continue;  // only lanes that painted lines
    // Tested after the lanes without lines are skipped, so a node whose bands painted nothing gets
    // no heading. Colours still follow the index among all lanes and agree with the timeline.
    if (!v.local && lane.group != group) {
      group = lane.group;
      s += "<span class=\"lgroup\">" + HtmlEscape(group) + "</span>";
    }
    s += "<span class=\"lentry\" data-lane=\"" + std::to_string(i) + "\"><i style=\"background:" + LaneColour(static_cast<int>(i)) +
         "\"></i>" + HtmlEscape(v.local ? lane.name : "band " + std::to_string(lane.tid)) + "</span>";
  }
  s += "</div>\n";
}

std::string NodeSeconds(const RunView& v) {
  if (v.local || v.nodes.empty()) return "";
  // One scale for all nodes and their bands, so that lengths can be compared across the whole
  // picture.
  double longest = 0;
  for (const RunNodeSeconds& n : v.nodes) {
    longest = std::max(longest, n.elapsed);
    for (double b : n.bandSeconds) longest = std::max(longest, b);
  }
  // With no time above zero the widths would divide by zero.
  if (longest <= 0) longest = 1;
  int y = 0;
  std::string rows;
  const int left = 120;
  // The longest bar takes 1000 - 120 - 110 = 770 units, which leaves space on the right for its
  // value.
  const int barWidth = kPageWidth - left - 110;
  const auto value = [](bool reported, double seconds) {
    return reported ? Fixed(seconds * 1000.0, 3) + " ms" : std::string("not reported");
  };
  for (const RunNodeSeconds& n : v.nodes) {
    // With a longest time of 2 s, 0.5 s gives 0.5 / 2 * 770 = 192.5 units. A missing report gives
    // 0, drawn as a sliver one unit wide beside the words "not reported".
    const double w = n.reported ? n.elapsed / longest * barWidth : 0.0;
    rows += "<text class=\"label\" x=\"4\" y=\"" + std::to_string(y + 11) + "\">node " + std::to_string(n.node) +
            " elapsed</text><rect class=\"elapsed\" x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y) +
            "\" width=\"" + Fixed(std::max(w, 1.0), 2) + "\" height=\"12\"><title>node " + std::to_string(n.node) + ": " +
            (n.reported ? Fixed(n.elapsed, 9) + " s (its own report)" : std::string("no elapsed report")) +
            "</title></rect><text class=\"value\" x=\"" + Fixed(left + w + 6, 1) + "\" y=\"" + std::to_string(y + 11) + "\">" +
            value(n.reported, n.elapsed) + "</text>\n";
    y += 14;
    for (std::size_t k = 0; k < n.bandSeconds.size(); ++k) {
      // bandReported may be shorter than bandSeconds; a band beyond its end counts as not
      // reported.
      const bool reported = k < n.bandReported.size() && n.bandReported[k];
      const double bw = reported ? n.bandSeconds[k] / longest * barWidth : 0.0;
      rows += "<text class=\"label\" x=\"16\" y=\"" + std::to_string(y + 9) + "\">band index " + std::to_string(k) +
              "</text><rect class=\"bandsec\" x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
              Fixed(std::max(bw, 1.0), 2) + "\" height=\"9\"><title>node " + std::to_string(n.node) + " band index " +
              std::to_string(k) + ": " + (reported ? Fixed(n.bandSeconds[k], 9) + " s" : std::string("not reported")) +
              "</title></rect><text class=\"value\" x=\"" + Fixed(left + bw + 6, 1) + "\" y=\"" + std::to_string(y + 9) + "\">" +
              value(reported, n.bandSeconds[k]) + "</text>\n";
      y += 11;
    }
    // A gap between nodes. A node with two bands takes 14 + 2 * 11 + 6 = 42 units in all.
    y += 6;
  }
  // The head is put in front last, because the picture's height is known once all rows are laid
  // out.
  return "<h2>Seconds each node reported, beside its bands'</h2>\n<svg id=\"nodeseconds\" xmlns=\"http://www.w3.org/2000/svg\" "
         "viewBox=\"0 0 " + std::to_string(kPageWidth) + " " + std::to_string(y) + "\" width=\"100%\" style=\"max-width:" +
         std::to_string(kPageWidth) + "px\">\n" + rows + "</svg>\n";
}

}  // namespace host::report
