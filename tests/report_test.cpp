// The report, the trace and repeated renders, through the program run
// in-process (tests/in_process_program.h; and, for a node run that times
// out, through the render command with a node run that loses a final
// stripe).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "host/session/commands.h"
#include "tests/node_run_harness.h"
#include "tests/in_process_program.h"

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


ProgramResult Render(const std::vector<std::string>& args, const std::string& module = SPRINDAVAL_MODULE_PATH) {
  ProgramRun run;
  run.args = {SPRINDAVAL_PROGRAM, "--module", module, "render"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return testing_support::RunInProcess(run);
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
    int working;  // tracks with lines, -1: as the run fell out
    std::size_t lineEvents;  // instant events of lines computed on workers
  } rows[] = {
      {"local, 93 parts on 15 threads", {"--threads", "15"}, 15, 93, "part", 1, -1, 0},
      {"local, 1000 parts on 15 threads", {"--threads", "15", "--parts", "1000"}, 15, 1000, "part", 1, 1, 0},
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
    std::map<std::pair<int, int>, double> barTime;  // bar time of every track
    // Complete events by track, for the overlap check; a node's stripe ends
    // and its elapsed event, for the placement check.
    std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> spans;
    std::map<int, double> lastStripeEnd;
    std::map<int, std::pair<double, double>> elapsed;
    std::set<std::string> stages, moments;
    double dispatch = -1;
    std::size_t bars = 0, lineEvents = 0;
    std::set<std::pair<int, int>> lineTracks;
    int lastLines = -1;
    // Each event a copy: a const json's operator[] on a missing key is
    // undefined (it reads past the object; a metadata event's args hold
    // either "name" or "sort_index"), a copy's gives null, which the checks
    // refuse.
    for (json e : trace["traceEvents"]) {
      ASSERT_TRUE(e["name"].is_string()) << row.name << ": " << e.dump();
      ASSERT_TRUE(e["ph"].is_string()) << row.name << ": " << e.dump();
      ASSERT_TRUE(e["pid"].is_number_integer()) << row.name << ": " << e.dump();
      const std::string ph = e["ph"];
      if (ph == "M") {
        ASSERT_TRUE(e["args"]["name"].is_string() || e["args"]["sort_index"].is_number()) << row.name << ": " << e.dump();
        if (e["name"] == "process_name") processes.insert(e["pid"].get<int>());
        if (e["name"] == "thread_name" && e["args"]["name"] != "stages" && e["args"]["name"] != "elapsed (the node's own seconds)")
          tracks.insert({e["pid"].get<int>(), e["tid"].get<int>()});
        continue;
      }
      ASSERT_TRUE(e["ts"].is_number()) << row.name << ": " << e.dump();
      EXPECT_GE(e["ts"].get<double>(), 0.0) << row.name << ": " << e.dump();
      ASSERT_TRUE(e["tid"].is_number_integer()) << row.name << ": " << e.dump();
      if (ph == "X") {
        ASSERT_TRUE(e["dur"].is_number()) << row.name << ": " << e.dump();
        EXPECT_GE(e["dur"].get<double>(), 0.0) << row.name << ": " << e.dump();
        const std::pair<int, int> track{e["pid"].get<int>(), e["tid"].get<int>()};
        spans[track].emplace_back(e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
        if (e["cat"] == "stage") stages.insert(e["name"].get<std::string>());
        if (e["name"] == "elapsed") elapsed[track.first] = spans[track].back();
        if (e["cat"] == row.category) {
          ++bars;
          barTracks.insert(track);
          barTime[track] += e["dur"].get<double>();
          lastStripeEnd[track.first] = std::max(lastStripeEnd[track.first], spans[track].back().second);
          if (e["args"]["lines"].get<int>() > 0) busy[track] += e["dur"].get<double>();
          EXPECT_LE(e["ts"].get<double>() + e["dur"].get<double>(), runMicroseconds) << row.name << ": " << e.dump();
        }
      } else if (ph == "i" && e["cat"] == "moment") {
        moments.insert(e["name"].get<std::string>());
        if (e["name"] == "dispatch") dispatch = e["ts"];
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
    // The balance is taken over every track that could have worked: one
    // that ran only parts without lines, or a band with none, counts.
    double longest = 0, sum = 0;
    for (const auto& [track, us] : barTime) longest = std::max(longest, us), sum += us;
    ASSERT_GT(longest, 0.0) << row.name;
    if (row.working >= 0) {
      EXPECT_EQ(busy.size(), static_cast<std::size_t>(row.working)) << row.name;
    }
    EXPECT_EQ(trace["otherData"]["balanceLanes"], row.lanes) << row.name;
    EXPECT_NEAR(trace["otherData"]["balance"].get<double>(), sum / static_cast<double>(row.lanes) / longest, 0.002)
        << row.name;
    const std::string what = row.category == std::string("part") ? "thread" : "band";
    const std::size_t idle = row.lanes - busy.size();
    std::string label = "mean busy time of all " + std::to_string(row.lanes) + " " + what + "s over the longest";
    if (idle > 0) label += "; " + std::to_string(idle) + " " + what + (idle == 1 ? "" : "s") + " painted no lines";
    const std::string html = ReadText(dir.path / "report.html");
    EXPECT_NE(html.find(label + ")"), std::string::npos) << row.name << ": no figure label " << label;
    if (row.working == 1) {
      // One thread painted every line while the others ran parts without
      // lines (counted in the balance above, whatever their time); those
      // parts are one range, and the run's note is there.
      EXPECT_NE(html.find("parts 0\xE2\x80\x93" "998 (999)"), std::string::npos) << row.name;
      EXPECT_NE(html.find("1000 parts for 750 lines"), std::string::npos) << row.name << ": the run's note is not in the report";
    }
    // Every stage of the command is on the trace; no two events of a track
    // overlap (a microsecond of rounding aside).
    for (const char* stage : {"load", "render", "encode", "write"}) EXPECT_TRUE(stages.count(stage)) << row.name << ": no " << stage;
    for (auto& [track, list] : spans) {
      std::sort(list.begin(), list.end());
      for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_GE(list[i].first, list[i - 1].second - 0.002)
            << row.name << ": events overlap on track " << track.first << "/" << track.second;
    }
    if (row.category == std::string("stripe")) {
      EXPECT_TRUE(moments.count("dispatch") && moments.count("first message")) << row.name;
      // A node's own seconds lie where its work was: after the dispatch,
      // ending with its last stripe's arrival.
      for (const auto& [node, end] : lastStripeEnd) {
        ASSERT_TRUE(elapsed.count(node)) << row.name << ": node " << node << " has no elapsed event";
        EXPECT_GE(elapsed[node].first, dispatch - 0.002) << row.name << ": node " << node;
        EXPECT_NEAR(elapsed[node].second, end, 0.002) << row.name << ": node " << node;
      }
    }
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
                                  (dir.path / "report.html").string(), "--trace", (dir.path / "trace.json").string()});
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
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"image.png", "report.html", "trace.json"}));
  const std::string html = ReadText(dir.path / "report.html");
  EXPECT_NE(html.find(" of 3 (the median render time)"), std::string::npos);
  // A row per stage with a dot per render, the shown one marked.
  EXPECT_EQ(Count(html, "<circle class=\"render"), 6u);
  EXPECT_EQ(Count(html, "<circle class=\"render shown\""), 2u);
  // The trace holds every render, one after the other, each with its parts.
  const json trace = json::parse(ReadText(dir.path / "trace.json"));
  std::vector<std::pair<double, double>> renders;
  std::map<int, int> parts;
  int shown = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] != "X") continue;
    if (e["cat"] == "stage" && e["name"] == "render") {
      renders.emplace_back(e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
      shown += e["args"].value("shown", false);
    }
    if (e["cat"] == "part") ++parts[e["args"]["render"].get<int>()];
  }
  ASSERT_EQ(renders.size(), 3u) << trace.dump();
  for (std::size_t i = 1; i < renders.size(); ++i) EXPECT_GE(renders[i].first, renders[i - 1].second) << "render " << i + 1;
  EXPECT_EQ(shown, 1);
  const int each = host::DefaultLocalParts(3, 750);
  EXPECT_EQ(parts, (std::map<int, int>{{1, each}, {2, each}, {3, each}}));
}

// A node run's line events name their render like its stripes do, so that
// a reader of the trace can tell the renders' lines apart.
TEST(ReportTest, RepeatedNodeRunsNameTheRenderOfEachLine) {
  TempDir dir;
  const ProgramResult r = Render({"-q", "--nodes", "2", "--repeat", "2", "-o", (dir.path / "image.png").string(), "--trace",
                                  (dir.path / "trace.json").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const json trace = json::parse(ReadText(dir.path / "trace.json"));
  std::map<int, int> lines, stripes;
  for (const json& e : trace["traceEvents"]) {
    if (e.value("cat", std::string()) == "line") ++lines[e["args"].value("render", 0)];
    if (e.value("cat", std::string()) == "stripe") ++stripes[e["args"].value("render", 0)];
  }
  ASSERT_EQ(stripes, (std::map<int, int>{{1, 15}, {2, 15}})) << "stripes by render";
  ASSERT_EQ(lines.size(), 2u) << "line events by render (0: none named)";
  EXPECT_GT(lines[1], 0);
  EXPECT_GT(lines[2], 0);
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
  // What did happen is there: no balance, the band's lines that were
  // computed but never arrived, "not reported" for the plugin's seconds.
  EXPECT_NE(html.find("<th>balance</th><td>n/a"), std::string::npos);
  EXPECT_EQ(Count(html, "<rect class=\"bar partial\""), 1u);
  EXPECT_NE(html.find("not reported"), std::string::npos);
  json trace;
  ASSERT_NO_THROW(trace = json::parse(ReadText(dir.path / "trace.json")));
  std::map<std::string, int> kinds;
  for (const json& e : trace["traceEvents"])
    if (e["ph"] != "M") ++kinds[e.value("cat", std::string()) + ":" + e["name"].get<std::string>()];
  EXPECT_GT(kinds["line:line"], 0) << trace.dump();
  int stripes = 0, partial = 0;
  for (const auto& [kind, n] : kinds) {
    if (kind.rfind("stripe:", 0) == 0) stripes += n;
    if (kind.rfind("partial:", 0) == 0) partial += n;
  }
  EXPECT_EQ(stripes, 14) << "every stripe but the lost one";
  EXPECT_EQ(partial, 1);
  EXPECT_EQ(kinds["moment:timeout"], 1);
  EXPECT_EQ(kinds["stage:render"], 1);
}

// --verify: a worker whose band sends one wrong pixel is named with the
// stripe and the pixel, in the output, the report and the trace, and the
// run ends with its own code; a correct run passes.
TEST(ReportTest, VerifyNamesTheStripeOfAWrongPixelAndPassesACorrectRun) {
  const struct {
    const char* name;
    std::string module;
    std::vector<std::string> args;
    int code;
    const char* said;  // on standard error
    int renders = 1;
  } rows[] = {
      {"correct nodes 1,2,1", SPRINDAVAL_MODULE_PATH, {"--nodes", "1,2,1"}, 0, "--verify: all 15 stripes match the master's own render"},
      {"node 2 sends a wrong pixel", FIXTURE_WRONG_PIXEL_MODULE, {"--nodes", "1,2,1"}, host::kExitMismatch,
       "--verify: node 2 band 0, stripe 0 (lines 50\xE2\x80\x93" "99): first differing pixel x 7, y 50\n"
       "sprindaval: --verify: 1 of 15 stripes differ from the master's own render\n"},
      {"a wrong pixel in each of two renders", FIXTURE_WRONG_PIXEL_MODULE, {"--nodes", "1,2,1", "--repeat", "2"}, host::kExitMismatch,
       "--verify: render 2, node 2 band 0, stripe 0 (lines 50\xE2\x80\x93" "99): first differing pixel x 7, y 50\n"
       "sprindaval: --verify: 2 of 30 stripes differ from the master's own render\n",
       2},
      {"a local run has no nodes to check", SPRINDAVAL_MODULE_PATH, {"--threads", "2"}, host::kExitUsage, "--verify"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {std::string("--verify"), "-o", (dir.path / "image.png").string(), "--report",
                             (dir.path / "report.html").string(), "--trace", (dir.path / "trace.json").string()});
    const ProgramResult r = Render(args, row.module);
    EXPECT_EQ(r.code, row.code) << row.name << ": " << r.err;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << row.name << ": " << r.err;
    if (row.code == host::kExitUsage) continue;
    const std::string html = ReadText(dir.path / "report.html");
    const bool wrong = row.code != 0;
    EXPECT_EQ(Count(html, "<rect class=\"bar differs\""), wrong ? 1u : 0u) << row.name;
    EXPECT_EQ(html.find("id=\"mismatches\"") != std::string::npos, wrong) << row.name;
    // The timing table's verify column: the band with the wrong stripe, and
    // "same" for the other three.
    EXPECT_NE(r.out.find("verify"), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, " 1 differ\n"), wrong ? 1u : 0u) << r.out;
    EXPECT_EQ(Count(r.out, " same\n"), wrong ? 3u : 4u) << r.out;
    int differs = 0, same = 0;
    const json trace = json::parse(ReadText(dir.path / "trace.json"));
    for (const json& e : trace["traceEvents"])
      if (e["ph"] == "X" && e["cat"] == "stripe") (e["args"].value("verify", std::string()) == "differs" ? differs : same) += 1;
    EXPECT_EQ(differs, wrong ? row.renders : 0) << row.name;
    EXPECT_EQ(differs + same, 15 * row.renders) << row.name;
  }
}

}  // namespace
