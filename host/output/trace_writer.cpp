/*
 * Turns the views of a command's renders into one JSON trace text, built in memory and returned. A
 * first pass collects process ids and names the tracks. A second pass turns each render's bars,
 * counter, node seconds, stages and moments into event strings, which are then joined. The
 * numerous line marks are appended straight to the output, followed by a trailer with the shown
 * render's figures. One time shift per render puts all of them on a common axis, and the naming
 * calls must start with the shown render because the first name given to a track stays.
 */
#include "host/output/trace_writer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "host/base/text_escape.h"

namespace host {
namespace {

// std::to_chars ignores the locale, so the decimal point is a dot as JSON needs. A value too long
// for the buffer in fixed notation gives "0.000".
std::string Number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.000");
}

// argValue goes in as it stands, so the caller passes finished JSON: a string already quoted by
// JsonString, or a bare number. A null tid leaves the field out, as for events about a whole
// process.
std::string Meta(const char* name, int pid, const int* tid, const std::string& argName, const std::string& argValue) {
  std::string e = "{\"name\":\"" + std::string(name) + "\",\"ph\":\"M\",\"pid\":" + std::to_string(pid);
  if (tid != nullptr) e += ",\"tid\":" + std::to_string(*tid);
  return e + ",\"args\":{\"" + argName + "\":" + argValue + "}}";
}

// Same text as Number, but appended in place, which spares a temporary string for each of the many
// line marks.
void AppendNumber(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
  else out += "0.000";
}

// Seconds as the shortest text that reads back to the same double.
std::string Exact(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

// Tracks of their own after the lanes: each node's own seconds, and the
// command's stages.
constexpr int kElapsedTid = 1000000;
constexpr int kStagesTid = 1000001;

// The result is not checked because 24 characters hold any 64-bit long: the longest, with its
// sign, takes 20.
void AppendInt(std::string& out, long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string FormatTrace(const std::vector<RunView>& views, std::size_t shown, const RunFigures& f) {
  // Stands in when there are no views or shown is out of range, so the code below can read v and
  // first without further tests.
  static const RunView kNone;
  const RunView& v = shown < views.size() ? views[shown] : kNone;
  // The trace's time 0 is the earliest moment shown (the first render's
  // load): its times are not negative. Every render sits where it ran,
  // after the ones before it.
  const RunView& first = views.empty() ? kNone : views.front();
  // With first.firstUs at -1500, zero is 1500, and a second render whose zero lies 0.5 s after the
  // first gets the offset 501500. A positive firstUs leaves zero at 0.
  const double zero = -std::min(0.0, first.firstUs);
  const auto offsetOf = [&](const RunView& r) {
    return zero + std::chrono::duration<double, std::micro>(r.zero - first.zero).count();
  };
  std::vector<std::string> events;
  // Process 0 is there from the start, because the stages, counters and moments go to it even when
  // no lane does. It also means that events is never empty.
  std::set<int> pids{0};
  std::set<std::pair<int, int>> named;
  for (const RunView& r : views) {
    for (const RunLane& lane : r.lanes) pids.insert(lane.pid);
    for (const RunNodeSeconds& n : r.nodes) pids.insert(n.node);
  }
  for (int pid : pids) {
    const std::string name = v.local ? "local run" : pid == 0 ? "master" : "node " + std::to_string(pid);
    events.push_back(Meta("process_name", pid, nullptr, "name", JsonString(name)));
    events.push_back(Meta("process_sort_index", pid, nullptr, "sort_index", std::to_string(pid)));
  }
  // The first name for a pid and tid wins and later calls return early, so tracks shared by
  // several renders are described once. The tid doubles as sort index, which puts the two
  // high-numbered tracks below the lanes.
  const auto nameTrack = [&](int pid, int tid, const std::string& name) {
    if (!named.insert({pid, tid}).second) return;
    events.push_back(Meta("thread_name", pid, &tid, "name", JsonString(name)));
    events.push_back(Meta("thread_sort_index", pid, &tid, "sort_index", std::to_string(tid)));
  };
  // The shown render names the tracks first (its marks: no lines, final
  // stripe missing).
  for (const RunLane& lane : v.lanes) {
    std::string name = lane.name;
    if (lane.missing) name += " (final stripe missing)";
    else if (lane.noLines) name += " (no lines)";
    nameTrack(lane.pid, lane.tid, name);
  }
  nameTrack(0, kStagesTid, "stages");
  const bool many = views.size() > 1;
  std::size_t lineMarks = 0;
  for (std::size_t k = 0; k < views.size(); ++k) {
    const RunView& r = views[k];
    lineMarks += r.lineMarks.size();
    const double shift = offsetOf(r);
    const auto ts = [&](double us) { return Number(us + shift); };
    // Starts with its own comma so that it can be added after the last argument of an event. It
    // stays empty for a single render, and k = 0 is written as render 1.
    const std::string render = many ? ",\"render\":" + std::to_string(k + 1) : std::string();
    for (const RunLane& lane : r.lanes) nameTrack(lane.pid, lane.tid, lane.name);
    for (const RunBar& bar : r.bars) {
      // bar.lane is an index into this same render's lanes, not a tid, so it has to be in range
      // there.
      const RunLane& lane = r.lanes[static_cast<std::size_t>(bar.lane)];
      std::string verdict;
      if (bar.verified == 1) verdict = ",\"verify\":\"same\"";
      if (bar.verified == 2)
        verdict = ",\"verify\":\"differs\",\"x\":" + std::to_string(bar.diffX) + ",\"y\":" + std::to_string(bar.diffY);
      events.push_back("{\"name\":" + JsonString(bar.name) + ",\"cat\":\"" + (bar.partial ? "partial" : r.local ? "part" : "stripe") +
                       "\",\"ph\":\"X\",\"ts\":" + ts(bar.startUs) + ",\"dur\":" +
                       Number(std::max(0.0, bar.endUs - bar.startUs)) + ",\"pid\":" + std::to_string(lane.pid) +
                       ",\"tid\":" + std::to_string(lane.tid) + ",\"args\":{\"lines\":" + std::to_string(bar.lines) +
                       ",\"first\":" + std::to_string(bar.firstLine) + ",\"last\":" + std::to_string(bar.lastLine) + verdict +
                       render + "}}");
    }
    // Lines painted, as each bar ended (a counter of its own a render).
    const std::string counter = many ? JsonString("lines painted, render " + std::to_string(k + 1)) : "\"lines painted\"";
    // The counter needs the bars in order of their end, whatever order they are stored in. Bars of
    // 4 and 6 lines ending at 10 and 20 give the values 0, 4 and 10. Partial bars are left out of
    // the sum.
    std::vector<std::pair<double, int>> ends;
    for (const RunBar& bar : r.bars)
      if (!bar.partial) ends.emplace_back(bar.endUs, bar.lines);
    std::sort(ends.begin(), ends.end());
    int painted = 0;
    events.push_back("{\"name\":" + counter + ",\"ph\":\"C\",\"ts\":" + ts(0) + ",\"pid\":0,\"tid\":0,\"args\":{\"lines\":0}}");
    for (const auto& [at, lines] : ends) {
      painted += lines;
      events.push_back("{\"name\":" + counter + ",\"ph\":\"C\",\"ts\":" + ts(at) + ",\"pid\":0,\"tid\":0,\"args\":{\"lines\":" +
                       std::to_string(painted) + "}}");
    }
    // A node's own seconds, on a track of its own, where its work was:
    // ending when its last stripe reached the master (it had stopped
    // computing by then), as long as it reported.
    for (const RunNodeSeconds& n : r.nodes) {
      if (!n.reported) continue;
      // A node reporting 2 s whose last stripe came at 2300000 gets a bar from 300000 to 2300000.
      // Without an arrival time the end is taken as 2000000, so the bar starts at 0. The start is
      // never put before the render's firstUs.
      const double end = n.lastArrivalUs > 0 ? n.lastArrivalUs : n.elapsed * 1e6;
      nameTrack(n.node, kElapsedTid, "elapsed (the node's own seconds)");
      events.push_back("{\"name\":\"elapsed\",\"cat\":\"node\",\"ph\":\"X\",\"ts\":" + ts(std::max(r.firstUs, end - n.elapsed * 1e6)) +
                       ",\"dur\":" + Number(n.elapsed * 1e6) + ",\"pid\":" + std::to_string(n.node) + ",\"tid\":" +
                       std::to_string(kElapsedTid) + ",\"args\":{\"seconds\":" + Exact(n.elapsed) + render + "}}");
    }
    // The command's stages and the run's moments, on the first process.
    for (const RunPhase& p : r.phases)
      events.push_back("{\"name\":" + JsonString(p.name) + ",\"cat\":\"stage\",\"ph\":\"X\",\"ts\":" + ts(p.startUs) +
                       ",\"dur\":" + Number(std::max(0.0, p.endUs - p.startUs)) + ",\"pid\":0,\"tid\":" +
                       std::to_string(kStagesTid) + ",\"args\":{\"seconds\":" + Exact((p.endUs - p.startUs) / 1e6) + render +
                       (many && k == shown && p.name == "render" ? ",\"shown\":true" : "") + "}}");
    // Scope "p" makes the mark span the whole process rather than one track.
    for (const RunMarker& m : r.markers)
      events.push_back("{\"name\":" + JsonString(m.name) + ",\"cat\":\"moment\",\"ph\":\"i\",\"s\":\"p\",\"ts\":" + ts(m.us) +
                       ",\"pid\":0,\"tid\":" + std::to_string(kStagesTid) + "}");
  }
  // Only an estimate to avoid regrowing the string: a fixed part for the trailer, a share per line
  // mark, and 2 bytes per event for the separator. A text that turns out longer still fits, at the
  // cost of a reallocation.
  std::size_t size = 512 + 124 * lineMarks;
  for (const std::string& e : events) size += e.size() + 2;
  std::string out;
  out.reserve(size);
  out += "{\"traceEvents\":[\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ",\n";
    out += events[i];
  }
  // Node runs: an instant event on the band's track for every line a
  // worker computed (its progress message's arrival); hundreds of them, so
  // written in place.
  for (std::size_t k = 0; k < views.size(); ++k) {
    const RunView& r = views[k];
    const double shift = offsetOf(r);
    for (const RunLineMark& m : r.lineMarks) {
      const RunLane& lane = r.lanes[static_cast<std::size_t>(m.lane)];
      // The leading comma needs no test for a first element, since the metadata of process 0 has
      // always been written before.
      out += ",\n{\"name\":\"line\",\"cat\":\"line\",\"ph\":\"i\",\"s\":\"t\",\"ts\":";
      AppendNumber(out, m.us + shift);
      out += ",\"pid\":";
      AppendInt(out, lane.pid);
      out += ",\"tid\":";
      AppendInt(out, lane.tid);
      out += ",\"args\":{\"percent\":";
      AppendInt(out, m.percent);
      if (many) {
        out += ",\"render\":";
        AppendInt(out, static_cast<int>(k + 1));
      }
      out += "}}";
    }
  }
  out += "\n";
  // The figures come from the shown render v, and a failed run has null as its balance. shownRun
  // counts from 0, so 1 with 3 repeats reads "2 of 3".
  out += "],\"displayTimeUnit\":\"ms\",\"otherData\":{\"preset\":" + JsonString(f.presetText.value_or("")) + ",\"view\":" +
         JsonString(f.view) + ",\"mode\":" + JsonString(f.mode) + ",\"kernel\":" + JsonString(f.kernel) +
         ",\"status\":" + JsonString(f.failed ? "failed: " + f.error : "ok") + ",\"balance\":" + (f.failed ? std::string("null") : Number(v.balance)) +
         ",\"balanceLanes\":" + std::to_string(v.balanceLanes) + ",\"wallBalance\":" + Number(v.wallBalance) +
         ",\"timeZero\":\"the start of the load\",\"renderStartUs\":" + Number(offsetOf(v)) +
         ",\"run\":" + JsonString(std::to_string(f.shownRun + 1) + " of " + std::to_string(f.repeats)) + "}}\n";
  return out;
}

}  // namespace host
