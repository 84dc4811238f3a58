#include "host/output/trace_writer.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "host/base/text_escape.h"

namespace host {
namespace {

std::string Number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.000");
}

std::string Meta(const char* name, int pid, const int* tid, const std::string& argName, const std::string& argValue) {
  std::string e = "{\"name\":\"" + std::string(name) + "\",\"ph\":\"M\",\"pid\":" + std::to_string(pid);
  if (tid != nullptr) e += ",\"tid\":" + std::to_string(*tid);
  return e + ",\"args\":{\"" + argName + "\":" + argValue + "}}";
}

void AppendNumber(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
  else out += "0.000";
}

void AppendInt(std::string& out, long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string FormatTrace(const RunView& v, const RunFigures& f) {
  std::vector<std::string> events;
  std::set<int> pids{0};
  for (const RunLane& lane : v.lanes) pids.insert(lane.pid);
  for (const RunNodeSeconds& n : v.nodes) pids.insert(n.node);
  for (int pid : pids) {
    const std::string name = v.local ? "local run" : pid == 0 ? "master" : "node " + std::to_string(pid);
    events.push_back(Meta("process_name", pid, nullptr, "name", JsonString(name)));
    events.push_back(Meta("process_sort_index", pid, nullptr, "sort_index", std::to_string(pid)));
  }
  for (const RunLane& lane : v.lanes) {
    std::string name = lane.name;
    if (lane.missing) name += " (final stripe missing)";
    else if (lane.noLines) name += " (no lines)";
    events.push_back(Meta("thread_name", lane.pid, &lane.tid, "name", JsonString(name)));
    events.push_back(Meta("thread_sort_index", lane.pid, &lane.tid, "sort_index", std::to_string(lane.tid)));
  }
  for (const RunBar& bar : v.bars) {
    const RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    events.push_back("{\"name\":" + JsonString(bar.name) + ",\"cat\":\"" + (v.local ? "part" : "stripe") +
                     "\",\"ph\":\"X\",\"ts\":" + Number(bar.startUs) + ",\"dur\":" +
                     Number(std::max(0.0, bar.endUs - bar.startUs)) + ",\"pid\":" + std::to_string(lane.pid) +
                     ",\"tid\":" + std::to_string(lane.tid) + ",\"args\":{\"lines\":" + std::to_string(bar.lines) +
                     ",\"first\":" + std::to_string(bar.firstLine) + ",\"last\":" + std::to_string(bar.lastLine) + "}}");
  }
  // Lines painted, as each bar ended.
  std::vector<std::pair<double, int>> ends;
  for (const RunBar& bar : v.bars) ends.emplace_back(bar.endUs, bar.lines);
  std::sort(ends.begin(), ends.end());
  int painted = 0;
  events.push_back("{\"name\":\"lines painted\",\"ph\":\"C\",\"ts\":0.000,\"pid\":0,\"tid\":0,\"args\":{\"lines\":0}}");
  for (const auto& [ts, lines] : ends) {
    painted += lines;
    events.push_back("{\"name\":\"lines painted\",\"ph\":\"C\",\"ts\":" + Number(ts) +
                     ",\"pid\":0,\"tid\":0,\"args\":{\"lines\":" + std::to_string(painted) + "}}");
  }
  const int elapsedTid = -1;
  for (const RunNodeSeconds& n : v.nodes) {
    if (!n.reported) continue;
    events.push_back(Meta("thread_name", n.node, &elapsedTid, "name", JsonString("elapsed (the node's own seconds)")));
    events.push_back("{\"name\":\"elapsed\",\"cat\":\"node\",\"ph\":\"X\",\"ts\":0.000,\"dur\":" +
                     Number(n.elapsed * 1e6) + ",\"pid\":" + std::to_string(n.node) + ",\"tid\":-1,\"args\":{\"seconds\":" +
                     Number(n.elapsed) + "}}");
  }
  std::size_t size = 512 + 110 * v.lineMarks.size();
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
  for (const RunLineMark& m : v.lineMarks) {
    const RunLane& lane = v.lanes[static_cast<std::size_t>(m.lane)];
    out += ",\n{\"name\":\"line\",\"cat\":\"line\",\"ph\":\"i\",\"s\":\"t\",\"ts\":";
    AppendNumber(out, m.us);
    out += ",\"pid\":";
    AppendInt(out, lane.pid);
    out += ",\"tid\":";
    AppendInt(out, lane.tid);
    out += ",\"args\":{\"percent\":";
    AppendInt(out, m.percent);
    out += "}}";
  }
  out += "\n";
  out += "],\"displayTimeUnit\":\"ms\",\"otherData\":{\"preset\":" + JsonString(f.presetText.value_or("")) + ",\"view\":" +
         JsonString(f.view) + ",\"mode\":" + JsonString(f.mode) + ",\"kernel\":" + JsonString(f.kernel) +
         ",\"status\":" + JsonString(f.failed ? "failed: " + f.error : "ok") + ",\"balance\":" + Number(v.balance) +
         ",\"balanceLanes\":" + std::to_string(v.balanceLanes) +
         ",\"run\":" + JsonString(std::to_string(f.shownRun + 1) + " of " + std::to_string(f.repeats)) + "}}\n";
  return out;
}

}  // namespace host
