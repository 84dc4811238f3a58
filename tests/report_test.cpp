// The report, the trace and repeated renders, through the built program
// (and, for a node run that times out, through the render command with a
// node run that loses a final stripe).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "host/session/commands.h"
#include "tests/node_run_harness.h"
#include "tests/run_program.h"

#ifndef SPRINDAVAL_PROGRAM
#error "SPRINDAVAL_PROGRAM must name the built program"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::ReadText;
using testing_support::TempDir;


ProgramResult Render(const std::vector<std::string>& args) {
  ProgramRun run;
  run.args = {SPRINDAVAL_PROGRAM, "--module", SPRINDAVAL_MODULE_PATH, "render"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return testing_support::RunProgram(run);
}

// The bytes of a base64 text (no line breaks), or nullopt on a letter
// outside the alphabet or a length that is not a multiple of four.
std::optional<std::string> FromBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const std::size_t at = kAlphabet.find(c);
      if (c == '=' && i + 4 == text.size() && k >= 2) ++pad;
      else if (at == std::string::npos || pad > 0) return std::nullopt;
      v = v << 6 | (c == '=' ? 0u : static_cast<unsigned>(at));
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ReportTest, TraceEventsCarryTheFormatsFields) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::size_t lanes;  // thread_name tracks of parts or bands
    std::size_t bars;   // complete events of parts or stripes
    const char* category;
    std::size_t processes;
    int working;  // tracks with lines (the balance's), -1: as the run fell out
    std::size_t lineEvents;  // instant events of lines computed on workers
  } rows[] = {
      {"local, 150 parts on 15 threads", {"--threads", "15"}, 15, 150, "part", 1, -1, 0},
      {"nodes 2,1", {"--nodes", "2,1"}, 3, 15, "stripe", 3, 3, 750},
      {"40 bands on 8 nodes", {"--nodes", "8", "--bands", "5"}, 40, 15, "stripe", 9, 15, 750},
  };
  for (const auto& row : rows) {
    TempDir dir;
    std::vector<std::string> args = row.args;
    for (const char* a : {"-q", "-o"}) args.push_back(a);
    args.push_back((dir.path / "image.png").string());
    args.push_back("--trace");
    args.push_back((dir.path / "trace.json").string());
    args.push_back("--report");
    args.push_back((dir.path / "report.html").string());
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult r = Render(args);
    // Every event lies within the program's run: in microseconds, no event
    // ends later than the run's wall time (nanoseconds would, milliseconds
    // would not reach it; the bound is the run itself, not a guess).
    const double runMicroseconds = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.code, 0) << row.name << ": " << r.err;
    json trace;
    ASSERT_NO_THROW(trace = json::parse(ReadText(dir.path / "trace.json"))) << row.name;
    ASSERT_TRUE(trace["traceEvents"].is_array()) << row.name;
    std::set<int> processes;
    std::set<std::pair<int, int>> tracks, barTracks;
    std::map<std::pair<int, int>, double> busy;  // bar time of the tracks with lines
    std::size_t bars = 0, lineEvents = 0;
    std::set<std::pair<int, int>> lineTracks;
    int lastLines = -1;
    for (const json& e : trace["traceEvents"]) {
      ASSERT_TRUE(e["name"].is_string()) << row.name << ": " << e.dump();
      ASSERT_TRUE(e["ph"].is_string()) << row.name << ": " << e.dump();
      ASSERT_TRUE(e["pid"].is_number_integer()) << row.name << ": " << e.dump();
      const std::string ph = e["ph"];
      if (ph == "M") {
        ASSERT_TRUE(e["args"]["name"].is_string() || e["args"]["sort_index"].is_number()) << row.name << ": " << e.dump();
        if (e["name"] == "process_name") processes.insert(e["pid"].get<int>());
        if (e["name"] == "thread_name" && e["tid"].get<int>() >= 0) tracks.insert({e["pid"].get<int>(), e["tid"].get<int>()});
        continue;
      }
      ASSERT_TRUE(e["ts"].is_number()) << row.name << ": " << e.dump();
      EXPECT_GE(e["ts"].get<double>(), 0.0) << row.name << ": " << e.dump();
      ASSERT_TRUE(e["tid"].is_number_integer()) << row.name << ": " << e.dump();
      if (ph == "X") {
        ASSERT_TRUE(e["dur"].is_number()) << row.name << ": " << e.dump();
        EXPECT_GE(e["dur"].get<double>(), 0.0) << row.name << ": " << e.dump();
        if (e["cat"] == row.category) {
          ++bars;
          barTracks.insert({e["pid"].get<int>(), e["tid"].get<int>()});
          if (e["args"]["lines"].get<int>() > 0) busy[{e["pid"].get<int>(), e["tid"].get<int>()}] += e["dur"].get<double>();
          EXPECT_LE(e["ts"].get<double>() + e["dur"].get<double>(), runMicroseconds) << row.name << ": " << e.dump();
        }
      } else if (ph == "i") {
        EXPECT_EQ(e["s"], "t") << row.name << ": a line event not on its band's track: " << e.dump();
        ASSERT_TRUE(e["args"]["percent"].is_number_integer()) << row.name << ": " << e.dump();
        ++lineEvents;
        lineTracks.insert({e["pid"].get<int>(), e["tid"].get<int>()});
      } else if (ph == "C") {
        ASSERT_TRUE(e["args"]["lines"].is_number_integer()) << row.name << ": " << e.dump();
        EXPECT_GE(e["args"]["lines"].get<int>(), lastLines) << row.name << ": the counter of lines painted went down";
        lastLines = e["args"]["lines"];
      } else {
        ADD_FAILURE() << row.name << ": unexpected phase " << ph;
      }
    }
    EXPECT_EQ(processes.size(), row.processes) << row.name;
    EXPECT_EQ(tracks.size(), row.lanes) << row.name;
    EXPECT_EQ(bars, row.bars) << row.name;
    for (const auto& t : barTracks) EXPECT_TRUE(tracks.count(t)) << row.name << ": a bar on an unnamed track";
    EXPECT_EQ(lineEvents, row.lineEvents) << row.name;
    for (const auto& t : lineTracks) EXPECT_TRUE(busy.count(t)) << row.name << ": lines on a track without stripes of lines";
    EXPECT_EQ(lastLines, 750) << row.name << ": every line counted once";
    // The balance is taken over the tracks that had lines only.
    double longest = 0, sum = 0;
    for (const auto& [track, us] : busy) longest = std::max(longest, us), sum += us;
    ASSERT_GT(longest, 0.0) << row.name;
    if (row.working >= 0) {
      EXPECT_EQ(busy.size(), static_cast<std::size_t>(row.working)) << row.name;
    }
    EXPECT_EQ(trace["otherData"]["balanceLanes"], busy.size()) << row.name;
    EXPECT_NEAR(trace["otherData"]["balance"].get<double>(), sum / static_cast<double>(busy.size()) / longest, 0.002)
        << row.name;
    const std::string what = row.category == std::string("part") ? "thread" : "band";
    const std::size_t idle = row.lanes - busy.size();
    std::string label = "mean busy time of the " + std::to_string(busy.size()) + " " + what + (busy.size() == 1 ? "" : "s") +
                        " that had lines over the longest";
    if (idle > 0) label += "; " + std::to_string(idle) + " " + what + (idle == 1 ? "" : "s") + " with no lines left out";
    EXPECT_NE(ReadText(dir.path / "report.html").find(label + ")"), std::string::npos) << row.name << ": no figure label " << label;
  }
}

TEST(ReportTest, ReportIsSelfContainedAndEscapesThePresetText) {
  TempDir dir;
  const std::string preset = "3 <script>alert('x')</script> & \"more\"";
  const ProgramResult r = Render({"--preset", preset, "--threads", "4", "-q", "-o", (dir.path / "image.png").string(),
                                  "--report", (dir.path / "report.html").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string html = ReadText(dir.path / "report.html");
  EXPECT_EQ(html.find("<script>alert"), std::string::npos) << "the preset text reached the page unescaped";
  EXPECT_NE(html.find("3 &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos);
  // The embedded image is the PNG written, byte for byte.
  const std::string uri = "src=\"data:image/png;base64,";
  const std::size_t at = html.find(uri);
  ASSERT_NE(at, std::string::npos) << "no embedded PNG";
  const std::size_t end = html.find('"', at + uri.size());
  ASSERT_NE(end, std::string::npos);
  const auto embedded = FromBase64(html.substr(at + uri.size(), end - at - uri.size()));
  ASSERT_TRUE(embedded) << "the embedded PNG is no base64";
  EXPECT_TRUE(*embedded == ReadText(dir.path / "image.png")) << "the embedded PNG differs from the one written";
  for (const char* fetch : {"src=\"http", "href=", "<link", "url(", "@import", "src=\"//", "<iframe"})
    EXPECT_EQ(html.find(fetch), std::string::npos) << "the report would fetch something: " << fetch;
  EXPECT_EQ(Count(html, "<g class=\"lane"), 4u);
  EXPECT_EQ(Count(html, "<rect class=\"bar\""), static_cast<std::size_t>(host::DefaultLocalParts(4, 750)));
}

TEST(ReportTest, RepeatedRendersWriteOneImageAndPrintEachPhase) {
  TempDir dir;
  const ProgramResult r = Render({"--repeat", "3", "--threads", "3", "-o", (dir.path / "image.png").string(), "--report",
                                  (dir.path / "report.html").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("3 renders:"), std::string::npos) << r.err;
  for (const std::string phase : {"render", "encode"}) {
    const std::size_t at = r.err.find("\n" + phase + " ");
    ASSERT_NE(at, std::string::npos) << phase << " missing in:\n" << r.err;
    const std::string line = r.err.substr(at + 1, r.err.find('\n', at + 1) - at - 1);
    for (const char* figure : {" min ", " median ", " max "}) EXPECT_NE(line.find(figure), std::string::npos) << line;
  }
  // Load and write happen once: no statistics of one figure.
  for (const std::string phase : {"load", "write"}) EXPECT_EQ(r.err.find("\n" + phase + " "), std::string::npos) << r.err;
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"image.png", "report.html"}));
  EXPECT_NE(ReadText(dir.path / "report.html").find(" of 3 (the median render time)"), std::string::npos);
}

TEST(ReportTest, AnUnwritableReportOrTraceFailsBeforeTheRender) {
  for (const char* option : {"--report", "--trace"}) {
    TempDir dir;
    const std::string target = (dir.path / "no-such-folder" / "out").string();
    const ProgramResult r = Render({"-q", "-o", (dir.path / "image.png").string(), option, target});
    EXPECT_EQ(r.code, 1) << option;
    EXPECT_NE(r.err.find(target), std::string::npos) << option << ": " << r.err;
    EXPECT_TRUE(dir.Entries().empty()) << option << ": something was written";
  }
}

// A node run whose band loses its final stripe times out; the report is
// still written, marks the band and holds no image, and no PNG is written.
TEST(ReportTest, TimedOutRunStillWritesTheReportWithoutTheImage) {
  std::string error;
  const auto module = host::CModule::Load(SPRINDAVAL_MODULE_PATH, &error);
  ASSERT_TRUE(module) << error;
  TempDir dir;
  host::RenderOptions options;
  options.module = SPRINDAVAL_MODULE_PATH;
  options.output = (dir.path / "image.png").string();
  options.report = (dir.path / "report.html").string();
  options.trace = (dir.path / "trace.json").string();
  options.quiet = true;
  options.timeout = 300ms;
  host::RenderRunner runner;
  runner.mode = "nodes 2,1 losing a final stripe";
  runner.painter = "band";
  runner.run = [&](const host::CModule& m, const CByteArray& preset, host::RunContext& ctx) {
    testing_support::NodeRunFaults faults;
    faults.plan.copies = [](const host::BandResultHeader& h, int) { return h.dwBand == 1 && h.bLast ? 0 : 1; };
    faults.plan.silentAfterDones = 2;  // the timeout only once both workers are done
    return testing_support::RunNodes(m, preset, {2, 1}, ctx, nullptr, faults);
  };
  std::ostringstream out, err;
  EXPECT_EQ(host::RunRenderCommand(options, runner, nullptr, out, err), host::kExitFailure);
  EXPECT_NE(err.str().find("node 1 band 1"), std::string::npos) << err.str();
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"report.html", "trace.json"}));
  const std::string html = ReadText(dir.path / "report.html");
  EXPECT_NE(html.find("id=\"noimage\""), std::string::npos);
  EXPECT_EQ(html.find("data:image/png"), std::string::npos);
  EXPECT_EQ(Count(html, "<g class=\"lane missing\""), 1u);
  EXPECT_NE(html.find("band 1 (index 1) \xE2\x80\x94 final stripe missing"), std::string::npos);
  EXPECT_NO_THROW(json::parse(ReadText(dir.path / "trace.json")));
}

}  // namespace
