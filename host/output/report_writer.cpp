/*
 * Builds the complete report page as one string of HTML, with its style in the head and its script
 * at the end, so that it needs no other file. FormatReport appends the sections in the order the
 * page shows them: the figures, the repeated renders, the image, the timeline, the table of lanes
 * and the nodes' seconds. Small helpers return finished markup for table rows, lists and command
 * lines, and the pictures come from the report namespace. The sections meet again in the browser,
 * where the script uses the shared data-lane number to highlight one lane everywhere.
 * ReportPageStart is open to callers outside, with a style of their own to add.
 */
#include "host/output/report_writer.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "host/base/text_escape.h"
#include "host/output/report_pictures.h"

namespace host {
namespace {

using report::Fixed;

// The lanes as a table: sortable by any column (the page's script).
std::string LaneTable(const RunView& v, bool verify) {
  // The head and the rows below must add their optional cells under the same conditions and in the
  // same order, since the script sorts by a cell's position in its row.
  std::string t = "<table class=\"lanes sortable\" id=\"lanes\"><thead><tr><th>" + std::string(v.local ? "thread" : "band") +
                  "</th>" + (v.local ? "" : "<th>node</th>") + "<th>" + (v.local ? "parts" : "stripes") +
                  "</th><th>lines</th><th>busy ms</th><th>plugin ms</th><th>lines per ms</th><th>done at ms</th>" +
                  (verify ? "<th>verify</th>" : "") + "</tr></thead><tbody>\n";
  for (std::size_t i = 0; i < v.lanes.size(); ++i) {
    const RunLane& lane = v.lanes[i];
    // `text` is what the reader sees and goes in as HTML; `key` is the plain number the script
    // sorts by. The two differ where the text is rounded or is a word.
    const auto cell = [](const std::string& text, const std::string& key) {
      return "<td data-key=\"" + key + "\">" + text + "</td>";
    };
    t += "<tr data-lane=\"" + std::to_string(i) + "\">" + cell(std::to_string(lane.tid), std::to_string(lane.tid));
    if (!v.local) t += cell(std::to_string(lane.pid), std::to_string(lane.pid));
    // The times show milliseconds but sort by microseconds. 300 lines in 1500 us show as 200.0
    // lines per ms, with the key 0.200000. A cell without a value has the key -1, which sorts it
    // below a true zero, and the tests on busyUs and lines also keep the division from a zero.
    t += cell(std::to_string(lane.bars), std::to_string(lane.bars)) + cell(std::to_string(lane.lines), std::to_string(lane.lines)) +
         cell(Fixed(lane.busyUs / 1000.0, 3), Fixed(lane.busyUs, 1)) +
         (lane.reported ? cell(Fixed(lane.pluginSeconds * 1000.0, 3), Fixed(lane.pluginSeconds * 1e6, 1))
                        : cell("not reported", "-1")) +
         (lane.busyUs > 0 && lane.lines > 0 ? cell(Fixed(lane.lines / (lane.busyUs / 1000.0), 1), Fixed(lane.lines / lane.busyUs, 6))
                                            : cell("\xE2\x80\x94", "-1")) +
         (lane.bars > 0 ? cell(Fixed(lane.finishUs / 1000.0, 3), Fixed(lane.finishUs, 1)) : cell("\xE2\x80\x94", "-1"));
    // The number of differing stripes is the key, so sorting brings the failures together; "same"
    // counts as 0, and a lane without lines gets a dash and -1.
    if (verify)
      t += lane.mismatches > 0 ? cell("<span class=\"failed\">" + std::to_string(lane.mismatches) + " stripe" +
                                          (lane.mismatches == 1 ? "" : "s") + " differ</span>",
                                      std::to_string(lane.mismatches))
           : lane.lines > 0 ? cell("same", "0")
                            : cell("\xE2\x80\x94", "-1");
    t += "</tr>\n";
  }
  return t + "</tbody></table>\n<p class=\"key\">Busy: the lane's bars on the timeline; plugin: the seconds the plugin "
             "measured itself (a thread's parts summed, a band's own report), which leave out the host's work around "
             "each part (the call, the lines handed over) or, for a band, the waiting and delivery.</p>\n";
}

// --repeat: a row per stage with its minimum, median and maximum and a dot
// per render.
std::string RepeatRows(const RunFigures& f) {
  // A single render has nothing to compare, so the page gets no table.
  if (f.repeats <= 1 || f.everyRenderSeconds.empty()) return "";
  std::string t = "<table class=\"repeats\" id=\"repeats\"><tr><th>stage</th><th>min</th><th>median</th><th>max</th><th>each render</th></tr>\n";
  // Adds one stage's row, given its seconds in the order of the renders.
  const auto row = [&](const char* name, const std::vector<double>& seconds) {
    std::vector<double> times;
    for (double t : seconds) times.push_back(t * 1000.0);
    // A stage without any times gets no row, which is how the encode row drops out when nothing
    // was encoded.
    if (times.empty()) return;
    // The dots need the renders in their order and the figures need them sorted, so a copy is kept
    // before the sort.
    const std::vector<double> inOrder = times;
    std::sort(times.begin(), times.end());
    // The floor avoids a division by zero when all times are 0.
    const double top = std::max(times.back(), 1e-9);
    std::string dots;
    // The scale starts at 0, not at the fastest render, and ends at this stage's slowest. With a
    // slowest of 100 ms, one of 50 ms sits at 4 + 0.5 * 192 = 100. The centres run from 4 to 196,
    // which keeps dots of radius 3 inside the 200 units.
    for (std::size_t i = 0; i < inOrder.size(); ++i)
      dots += "<circle class=\"render" + std::string(static_cast<int>(i) == f.shownRun ? " shown" : "") + "\" cx=\"" +
              Fixed(4 + inOrder[i] / top * 192, 1) + "\" cy=\"7\" r=\"3\"><title>render " + std::to_string(i + 1) + ": " +
              Fixed(inOrder[i], 3) + " ms</title></circle>";
    // The lower middle for an even count: of four times it is index (4 - 1) / 2 = 1, the second
    // smallest. The median is thus the time of a real render and not an average of two.
    t += std::string("<tr><th>") + name + "</th><td>" + Fixed(times.front(), 1) + " ms</td><td>" +
         Fixed(times[(times.size() - 1) / 2], 1) + " ms</td><td>" + Fixed(times.back(), 1) +
         " ms</td><td><svg class=\"dots\" viewBox=\"0 0 200 14\" width=\"200\" height=\"14\">" + dots + "</svg></td></tr>\n";
  };
  row("render", f.everyRenderSeconds);
  row("encode", f.everyEncodeSeconds);
  return t + "</table>\n";
}

// Neither argument is escaped here, so that a value can carry markup. A caller that passes text
// from input must escape it first.
std::string Figure(const std::string& name, const std::string& valueHtml) {
  return "<tr><th>" + name + "</th><td>" + valueHtml + "</td></tr>\n";
}

// Escapes the items itself, so the result goes into Figure as it is; escaping it again would show
// the entities as text.
std::string List(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : "; ") + HtmlEscape(i);
  return s;
}

// A command line as a shell would read it back: words with anything but
// [A-Za-z0-9_./=:,+-] in single quotes.
std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    // An empty word is not plain: it is written as '' so that it does not vanish from the command.
    // The cast matters because isalnum is undefined for a negative char, which bytes beyond ASCII
    // can be.
    const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./=:,+-").find(c) != std::string_view::npos;
    });
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // one and opens it again: it's becomes 'it'\''s'.
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

// The legend's and the timeline's rules, in the base style and again in the
// run page's own (kept byte for byte as the pages have always had them).
constexpr std::string_view kLaneRules = R"(.lentry i{display:inline-block;width:11px;height:11px;margin-right:4px;vertical-align:-1px}
.lgroup{display:inline-block;margin:0 6px 2px 8px;font-weight:600;font-size:12px}
svg text{font:11px system-ui,sans-serif;fill:#333}svg text.group{font-weight:600}
svg .row{fill:#eee}.lane.missing .row{fill:#f8d0d0}.lane.nolines .row{fill:#e4e4e4}
.lane.missing text{fill:#b00020;font-weight:600}.lane.nolines text{fill:#888}
svg .tick{stroke:#ccc;stroke-width:1}svg text.axis{text-anchor:middle;fill:#555}
svg .bar{stroke:#0003;stroke-width:.5}svg .bar:hover{stroke:#000;stroke-width:1.5}
)";

// What the run page adds to the base style, and changes in it.
const std::string& RunStyle() {
  // Built on the first call and kept for the life of the program. ReportPageStart puts it after
  // the base style, so where both have a rule for the same selector this one wins: the overlay's
  // opacity is .45 here and .5 in the base.
  static const std::string style = std::string(R"(
.imagerow{max-width:100%}
.picture{position:relative;display:inline-block;max-width:calc(100% - 36px)}
.picture img{display:block;max-width:100%;height:auto}
#image.grey{filter:grayscale(1)}
#overlay{position:absolute;left:0;top:0;width:100%;height:100%}
#overlay rect{opacity:.45}
.bandmap{position:absolute;left:100%;top:0;margin-left:6px;width:28px;height:100%}.bandmap.wide{position:static;margin:0;width:100%;max-width:1000px;height:28px}
.bandmap .differs,#overlay .differs{stroke:#b00020;stroke-width:3}
.legend{margin:6px 0;max-width:1000px}.lentry{display:inline-block;margin:0 10px 2px 0;font-size:12px;cursor:default}
)") + std::string(kLaneRules) + R"(svg .bar.partial{stroke:#b00020;stroke-width:1;stroke-dasharray:2 1}svg .bar.differs{stroke:#b00020;stroke-width:2}
svg .compute{fill:#111}svg .linemarks{stroke:#0008;stroke-width:.6}
svg .marker{stroke:#555;stroke-width:1;stroke-dasharray:3 2}
svg .phase{stroke:#fff;stroke-width:.5}svg .phase.load{fill:#b9b1d0}svg .phase.render{fill:#8fb3d9}
svg .phase.encode{fill:#e0b17a}svg .phase.write{fill:#9cc49a}svg text.phasel{text-anchor:middle;fill:#222}
svg .elapsed{fill:#555}svg .bandsec{fill:#9ab}
.key{font-size:12px;color:#555;max-width:1000px}
table.lanes,table.repeats{border-collapse:collapse;font-size:12px}table.lanes th,table.lanes td,table.repeats th,table.repeats td{padding:1px 8px;text-align:right}
table.lanes th{cursor:pointer;background:#eee}table.lanes tbody tr:nth-child(odd){background:#f2f2f2}
.dots .render{fill:#8fb3d9}.dots .render.shown{fill:#1f5a99}
body.hilite [data-lane]:not(.hl){opacity:.25}
.cmd{white-space:pre-wrap;word-break:break-all}
)";
  return style;
}

// Every page's style.
const std::string& BaseStyle() {
  // The error box stays hidden while it is empty and appears once the page's error handler writes
  // into it. The print rules keep the fill colours, which browsers otherwise tend to drop on paper
  // and which tell the lanes apart.
  static const std::string style = std::string(R"(
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222;background:#fafafa}
h1{font-size:20px;margin:0 0 8px}h2{font-size:16px;margin:18px 0 6px}
table.figures{border-collapse:collapse}table.figures th{text-align:left;padding:2px 12px 2px 0;font-weight:600;vertical-align:top}
table.figures td{padding:2px 0}.failed{color:#b00020;font-weight:600}
.picture{position:relative;display:inline-block;max-width:100%}
.picture img{display:block;max-width:100%;height:auto}
#overlay{position:absolute;left:0;top:0;width:100%;height:100%}
#overlay rect{opacity:.5}
.legend{margin:6px 0;max-width:1200px}.lentry{display:inline-block;margin:0 10px 2px 0;font-size:12px}
)") + std::string(kLaneRules) + R"(svg .elapsed{fill:#555}svg .bandsec{fill:#9ab}
#errors:empty{display:none}#errors{color:#b00020}
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
@media print{h1,h2,h3{break-after:avoid}svg,table,.imagerow{break-inside:avoid}.tintbox,input{display:none}body{background:#fff}}
)";
  return style;
}

}  // namespace

// Escapes the title, but puts extraStyle in as it is, so that must be CSS. The error handler is
// set in the head, before any later script can fail, and does nothing on a page without an element
// called errors. The body is left open for the caller to fill and close.
std::string ReportPageStart(const std::string& title, const std::string& extraStyle) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" + HtmlEscape(title) +
         "</title>\n<script>\nwindow.addEventListener('error',function(e){var p=document.getElementById('errors');"
         "if(p)p.textContent+=String(e.message)+'\\n';});\n</script>\n<style>" + BaseStyle() + extraStyle +
         "</style></head>\n<body>\n";
}

std::string FormatReport(const RunView& v, const RunFigures& f) {
  // The page is built in one string grown once: the image's base64 and
  // about 700 bytes a bar for the timeline, the map and the tint.
  std::string h;
  // The first term is the exact base64 length; the others are estimates. A low estimate costs a
  // reallocation with a copy of what is already there, but loses no text.
  h.reserve((f.image.size() + 2) / 3 * 4 + 900 * v.bars.size() + 400 * v.lanes.size() + 40 * v.lineMarks.size() + 16384);
  h += ReportPageStart("sprindaval run: " + f.mode, RunStyle());
  h += "<h1>sprindaval run</h1>\n<pre id=\"errors\"></pre>\n<table class=\"figures\" id=\"figures\">\n";
  if (f.failed) h += Figure("status", "<span class=\"failed\">failed: " + HtmlEscape(f.error) + "</span>");
  else h += Figure("status", "completed");
  // Facts that the run did not supply leave their row out instead of showing an empty one.
  if (!f.date.empty()) h += Figure("date", HtmlEscape(f.date));
  if (!f.version.empty()) h += Figure("program", "sprindaval " + HtmlEscape(f.version));
  if (!f.hostName.empty()) h += Figure("host", HtmlEscape(f.hostName));
  if (!f.nodeHosts.empty()) {
    // "vm: ranks 0-3; other: rank 4", hosts in the order of their first rank.
    std::vector<std::pair<std::string, std::vector<int>>> hosts;
    for (std::size_t r = 0; r < f.nodeHosts.size(); ++r) {
      // A node's position in nodeHosts is its rank. The plain search through a vector keeps the
      // hosts in the order of their first rank, which a sorted map would lose.
      auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == f.nodeHosts[r]; });
      // insert returns the place of the new entry; the old iterator can't be used, since the
      // vector may have moved.
      if (it == hosts.end()) it = hosts.insert(hosts.end(), {f.nodeHosts[r], {}});
      it->second.push_back(static_cast<int>(r));
    }
    std::string text;
    for (const auto& [host, ranks] : hosts)
      text += (text.empty() ? "" : "; ") + (host.empty() ? std::string("?") : host) + ": rank" + (ranks.size() == 1 ? " " : "s ") +
              RangesText(ranks);
    // The text is put together from raw host names and escaped once as a whole.
    h += Figure("rank hosts", HtmlEscape(text));
  }
  // Quoted for the shell first and escaped for HTML second, so the browser shows the quoted form
  // exactly and it can be copied from the page.
  if (!f.commandLine.empty()) h += Figure("command line", "<code class=\"cmd\">" + HtmlEscape(ShellWords(f.commandLine)) + "</code>");
  // An absent preset text and an empty one both read as none.
  const bool noPreset = !f.presetText || f.presetText->empty();
  h += Figure("preset text", noPreset ? "<i>none</i>" : "<code>" + HtmlEscape(*f.presetText) + "</code>");
  h += Figure("view", HtmlEscape(f.view));
  h += Figure("mode", HtmlEscape(f.mode));
  if (v.local) {
    int parts = 0;
    for (const RunLane& lane : v.lanes) parts += lane.bars;
    h += Figure("threads, parts", std::to_string(v.lanes.size()) + " threads, " + std::to_string(parts) + " parts run");
  } else {
    std::string bands;
    // Lists the bands of each node in turn: two nodes with four bands each give "(4, 4)".
    for (const RunNodeSeconds& n : v.nodes) bands += (bands.empty() ? "" : ", ") + std::to_string(n.bandSeconds.size());
    h += Figure("nodes, bands", std::to_string(v.nodes.size()) + " worker nodes, " + std::to_string(v.lanes.size()) +
                                    " bands (" + bands + ")");
  }
  h += Figure("kernel", HtmlEscape(f.kernel));
  const auto ms = [](double seconds) { return Fixed(seconds * 1000, 1) + " ms"; };
  std::string phases = "load " + ms(f.loadSeconds) + ", render " + ms(f.renderSeconds);
  // A failed run shows the load and the render alone.
  if (!f.failed) phases += ", encode " + ms(f.encodeSeconds) + ", write " + ms(f.writeSeconds);
  h += Figure("times", phases);
  // shownRun counts from 0, the page from 1.
  if (f.repeats > 1)
    h += Figure("run shown", "render " + std::to_string(f.shownRun + 1) + " of " + std::to_string(f.repeats) +
                                 " (the median render time); its encode is shown too");
  // The width is made a double before the product, which therefore can't overflow an int. 1000 by
  // 500 pixels in 0.25 s give "2.00 million".
  if (!f.failed && f.renderSeconds > 0)
    h += Figure("pixels per second", Fixed(static_cast<double>(f.width) * f.height / f.renderSeconds / 1e6, 2) + " million");
  {
    const std::string what = v.local ? "thread" : "band";
    const auto many = [&](int n) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    // A balance of zero or less stands for a run in which no lane worked.
    if (f.failed || v.balance <= 0) {
      h += Figure("balance", "n/a (" + std::string(f.failed ? "the run failed" : "no lane worked") + ")");
    } else {
      // The bracket opened here stays open so that the idle lanes can be added; the Figure call
      // below closes it.
      std::string label = Fixed(v.balance, 3) + " (mean busy time of all " + many(v.balanceLanes) + " over the longest";
      if (v.idleLanes > 0) label += "; " + many(v.idleLanes) + " painted no lines";
      h += Figure("balance", label + ")");
      h += Figure("wall-clock balance", Fixed(v.wallBalance, 3) + " (mean finish time over the last; the " + what +
                                            "s finished from " + Fixed(v.firstFinishUs / 1000.0, 2) + " to " +
                                            Fixed(v.lastFinishUs / 1000.0, 2) + " ms, a spread of " +
                                            Fixed((v.lastFinishUs - v.firstFinishUs) / 1000.0, 2) + " ms)");
    }
  }
  if (!v.notes.empty()) h += Figure("notes", List(v.notes));
  h += Figure(v.local ? "parts that got no lines" : "bands that got no lines", List(v.noLines));
  // The empty case is tested here as well as in List, so that "none" does not appear in the red of
  // a failure.
  if (!v.local) h += Figure("bands whose final stripe never came", v.missing.empty() ? "none" : "<span class=\"failed\">" + List(v.missing) + "</span>");
  if (f.verify) {
    // No stripes checked is a case of its own; without it the page would say that all 0 stripes
    // match.
    if (v.stripesChecked == 0)
      h += Figure("verify", "not compared" + std::string(f.failed ? " (the run failed)" : ""));
    else if (v.mismatches.empty())
      h += Figure("verify", "all " + std::to_string(v.stripesChecked) + " stripes match the master's own render");
    else
      h += Figure("verify", "<span class=\"failed\" id=\"mismatches\">" + std::to_string(v.mismatches.size()) + " of " +
                                std::to_string(v.stripesChecked) + " stripes differ from the master's own render: " +
                                List(v.mismatches) + "</span>");
  }
  // Ends the figures table before the repeats add a table of their own.
  h += "</table>\n" + RepeatRows(f) + "<h2>Image</h2>\n";
  // Appends to the page directly instead of returning text, because this section holds the whole
  // encoded image.
  report::AppendImageSection(h, v, f);
  h += "<h2>Timeline: " + std::string(v.local ? "one row per pool thread, a bar per part" : "one row per band, grouped by node; a bar per stripe as the master saw it") +
       "</h2>\n" + report::TimelineKey(v) + report::Timeline(v);
  h += "<h2>" + std::string(v.local ? "Threads" : "Bands") + "</h2>\n" + LaneTable(v, f.verify) + report::NodeSeconds(v);
  // Stands after all the elements it looks up, which must exist when it runs. A page without an
  // image has no tint box or overlay, so both are tested before use. The address ending #tinted
  // opens the page with the tint on. `light` does nothing while the mouse stays on one lane, which
  // spares a search of the page at each move. Each column's handler keeps its own direction,
  // starts with ascending order, and appends the existing rows again, which moves them. The
  // data-script mark is set last, so it shows that the script ran to its end.
  h += R"(<script>
(function(){var t=document.getElementById('tint'),o=document.getElementById('overlay'),im=document.getElementById('image');
function tint(on){if(!o)return;o.style.display=on?'':'none';if(im)im.classList.toggle('grey',on);}
if(t)t.addEventListener('change',function(){tint(t.checked);});
if(location.hash==='#tinted'&&t){t.checked=true;tint(true);}
var lit=null;function light(l){if(lit===l)return;lit=l;document.body.classList.toggle('hilite',l!==null);
document.querySelectorAll('.hl').forEach(function(e){e.classList.remove('hl');});
if(l!==null)document.querySelectorAll('[data-lane="'+l+'"]').forEach(function(e){e.classList.add('hl');});}
document.addEventListener('mouseover',function(e){var n=e.target.closest?e.target.closest('.lentry,.lane,.bar,.compute,tr[data-lane]'):null;light(n?n.getAttribute('data-lane'):null);});
var tb=document.getElementById('lanes');if(tb){var hs=tb.tHead.rows[0].cells;for(var i=0;i<hs.length;i++)(function(c){var up=true;hs[c].addEventListener('click',function(){
var rows=Array.prototype.slice.call(tb.tBodies[0].rows);rows.sort(function(a,b){var x=parseFloat(a.cells[c].getAttribute('data-key')),y=parseFloat(b.cells[c].getAttribute('data-key'));return up?x-y:y-x;});
up=!up;rows.forEach(function(r){tb.tBodies[0].appendChild(r);});});})(i);}
document.body.setAttribute('data-script','ran');})();
</script>
</body></html>
)";
  return h;
}

}  // namespace host
