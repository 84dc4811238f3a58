// What a user meets around a render: how the bands of a node run are given
// out, the notes about work that gets no lines, refused input and the
// wording of usage errors, help, the progress line's width, text that
// reaches a terminal or a PNG, and the machine-readable timing output.
// The library functions are tested directly, the program as users run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include "host/run/band_spread.h"
#include "host/transport/node_messages.h"
#include "host/output/png_output.h"
#include "host/base/progress.h"
#include "host/run/run.h"
#include "host/record/run_recorder.h"
#include "host/base/text_escape.h"
#include "tests/run_program.h"

#ifndef SPRINDAVAL_PROGRAM
#error "SPRINDAVAL_PROGRAM must name the built program"
#endif

namespace {

namespace fs = std::filesystem;
using host::SpreadBands;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::RunProgram;

std::string Joined(const std::vector<DWORD>& v) {
  std::string s;
  for (DWORD x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// --- band spreading ------------------------------------------------------------

TEST(BandSpreadTest, AtMostOneBandPerStripeEveryNodeItsShare) {
  struct Row {
    const char* name;
    std::vector<DWORD> offered;
    DWORD stripes;
    std::vector<DWORD> expected;
  };
  const std::vector<DWORD> twenty(20, 1);
  std::vector<DWORD> fifteenThenIdle(15, 1);
  fifteenThenIdle.resize(20, 0);
  const Row rows[] = {
      {"three workers of 15 threads", {15, 15, 15}, 15, {5, 5, 5}},
      {"four workers of 32 threads (Slurm)", {32, 32, 32, 32}, 15, {4, 4, 4, 3}},
      {"a small worker keeps its count", {2, 15, 15}, 15, {2, 7, 6}},
      {"offers below the stripes are used whole", {3, 4}, 15, {3, 4}},
      {"exactly the stripes", {5, 5, 5}, 15, {5, 5, 5}},
      {"one worker", {64}, 15, {15}},
      {"more workers than stripes: the last get none", twenty, 15, fifteenThenIdle},
      {"a worker that offers none", {0, 8, 8}, 15, {0, 8, 7}},
      {"no stripes", {4, 4}, 0, {0, 0}},
      {"no workers", {}, 15, {}},
      {"a taller image", {15, 15}, 16, {8, 8}},
  };
  for (const Row& r : rows) {
    const std::vector<DWORD> got = SpreadBands(r.offered, r.stripes);
    EXPECT_EQ(Joined(got), Joined(r.expected)) << r.name;
    // The rules, whatever the row: at most the stripes in all, at most the
    // offer, and a band for every node that offered one while stripes last.
    const DWORD total = std::accumulate(got.begin(), got.end(), DWORD{0});
    const DWORD offered = std::accumulate(r.offered.begin(), r.offered.end(), DWORD{0});
    EXPECT_EQ(total, std::min(offered, r.stripes)) << r.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(got[i], r.offered[i]) << r.name << " node " << i;
  }
}

TEST(BandSpreadTest, StripesAndNotes) {
  EXPECT_EQ(host::StripeCount(750, 50), 15u);
  EXPECT_EQ(host::StripeCount(751, 50), 16u);
  EXPECT_EQ(host::StripeCount(49, 50), 1u);
  EXPECT_EQ(host::StripeCount(0, 50), 0u);
  EXPECT_EQ(host::StripeCount(750, 0), 0u);

  // Named counts are kept, offers share what they leave.
  using host::BandOffer;
  auto offers = [](std::vector<DWORD> counts) {
    std::vector<BandOffer> out;
    for (DWORD c : counts) out.push_back({c, true});
    return out;
  };
  struct Row {
    const char* name;
    std::vector<BandOffer> nodes;
    const char* given;
    const char* note;  // null: none
  };
  const Row rows[] = {
      {"named, within the stripes", {{5, false}, {5, false}, {5, false}}, "5,5,5", nullptr},
      {"named, 3 x 15", {{15, false}, {15, false}, {15, false}}, "15,15,15",
       "45 bands for 15 stripes of 50 lines: 30 bands get no lines"},
      {"named, 20,20", {{20, false}, {20, false}}, "20,20", "40 bands for 15 stripes of 50 lines: 25 bands get no lines"},
      {"named, one too many", {{16, false}}, "16", "16 bands for 15 stripes of 50 lines: 1 band gets no lines"},
      {"offers, every node busy", offers({15, 15, 15, 15}), "4,4,4,3", nullptr},
      {"offers, five idle nodes", offers(std::vector<DWORD>(20, 1)), "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,0,0,0,0,0",
       "5 of 20 worker nodes get no band: a run uses at most 15 bands, one per stripe of 50 lines"},
      {"named and offers share the stripes", {{2, false}, {16, true}, {1, false}, {16, true}}, "2,6,1,6", nullptr},
      {"named take every stripe: offers idle", {{16, false}, {8, true}}, "16,0",
       "1 of 2 worker nodes get no band: a run uses at most 15 bands, one per stripe of 50 lines"},
      {"an offer of none is not idle", {{0, true}, {3, true}}, "0,3", nullptr},
  };
  for (const Row& r : rows) {
    const std::vector<DWORD> given = host::GiveOutBands(r.nodes, 15);
    EXPECT_EQ(Joined(given), r.given) << r.name;
    const auto note = host::IdleBandsNote(r.nodes, given, 15, 50);
    EXPECT_EQ(note.value_or("(none)"), r.note ? r.note : "(none)") << r.name;
  }
}

TEST(BandSpreadTest, BoundWorkersAreNamedOnceWithTheFix) {
  const std::string fix = ": for more, start mpirun with --bind-to none, or with --map-by node:PE=N for N CPUs a rank";
  struct Row {
    std::vector<host::BoundWorker> workers;
    std::string note;  // empty: none
  };
  const Row rows[] = {
      {{}, ""},
      {{{1, 1, 15}}, "worker node 1 is bound to 1 of the 15 CPUs its launcher has" + fix},
      {{{1, 1, 15}, {2, 1, 15}, {3, 1, 15}}, "worker nodes 1, 2 and 3 are bound to 1 of the 15 CPUs their launcher has" + fix},
      {{{2, 1, 16}, {4, 2, 16}}, "worker nodes 2 (1 of 16 CPUs) and 4 (2 of 16 CPUs) are bound to fewer CPUs than their launcher has" + fix},
  };
  for (const Row& r : rows) EXPECT_EQ(host::BoundWorkersNote(r.workers).value_or(""), r.note);
  EXPECT_EQ(host::NodeListText({2}), "worker node 2");
  EXPECT_EQ(host::NodeListText({2, 3}), "worker nodes 2 and 3");
}

TEST(BandSpreadTest, AWorkerCountsTheRecordsThatNameIt) {
  // Records of 88 bytes, the band's node id at offset 24.
  auto order = [](const std::vector<WORD>& nodes, std::size_t extra) {
    CByteArray bytes;
    for (WORD n : nodes) {
      std::vector<BYTE> record(88, 0xAB);
      record[24] = static_cast<BYTE>(n);
      record[25] = static_cast<BYTE>(n >> 8);
      bytes.Append(record.data(), static_cast<int>(record.size()));
    }
    std::vector<BYTE> tail(extra, 0);
    if (extra > 0) bytes.Append(tail.data(), static_cast<int>(tail.size()));
    return bytes;
  };
  EXPECT_EQ(host::CountWorkOrderRecords(order({1, 1, 2, 3, 1}, 0), 1), 3u);
  EXPECT_EQ(host::CountWorkOrderRecords(order({1, 1, 2, 3, 1}, 0), 4), 0u);
  EXPECT_EQ(host::CountWorkOrderRecords(order({0x0102}, 0), 0x0102), 1u);  // both bytes of the id
  EXPECT_EQ(host::CountWorkOrderRecords(order({0x0102}, 0), 0x0002), 0u);
  EXPECT_EQ(host::CountWorkOrderRecords(order({}, 0), 1), 0u);
  // A cut last record does not count, even when its id bytes are there.
  CByteArray cut = order({2, 2}, 0);
  cut.SetSize(88 + 30);
  EXPECT_EQ(host::CountWorkOrderRecords(cut, 2), 1u);
}

// --- text on its way to a terminal or a PNG --------------------------------------

TEST(TextEscapeTest, TerminalAndUtf8) {
  struct Row {
    std::string text;
    std::size_t maxChars;
    const char* terminal;
    const char* utf8;
  };
  const Row rows[] = {
      {"7x", 40, "7x", "7x"},
      {"\x1b[31m7", 40, "\\e[31m7", "\x1b[31m7"},
      {"a\nb\tc\rd", 40, "a\\nb\\tc\\rd", "a\nb\tc\rd"},
      {std::string("\x01\x7f", 2), 40, "\\x01\\x7F", "\x01\x7f"},
      {"\xc2\x85x", 40, "\\xC2\\x85x", "\xc2\x85x"},              // C1 control NEL
      {"\xc3\xa9t\xc3\xa9", 40, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // "été" passes
      {"\xff" "7", 40, "\\xFF7", "\\xFF7"},                        // not UTF-8
      {"\xc0\xaf", 40, "\\xC0\\xAF", "\\xC0\\xAF"},                // overlong '/'
      {"\xed\xa0\x80", 40, "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", 40, "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"ab\xe2\x82", 40, "ab\\xE2\\x82", "ab\\xE2\\x82"},          // cut sequence
      {"\xf0\x9f\x98\x80", 40, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600
      {"123456", 4, "1234...(6 bytes)", "123456"},
      {"1234", 4, "1234", "1234"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9...(6 bytes)", "\xc3\xa9\xc3\xa9\xc3\xa9"},  // characters, not bytes
  };
  for (const Row& r : rows) {
    EXPECT_EQ(host::EscapeForTerminal(r.text, r.maxChars), r.terminal) << r.terminal;
    EXPECT_EQ(host::ValidUtf8(r.text), r.utf8) << r.terminal;
  }
}

// --- the progress line's width ---------------------------------------------------

std::string Visible(const std::string& line) { return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(ProgressWidthTest, TheLineNeverReachesTheLastColumn) {
  host::ProgressSnapshot twelve{400, 750, {}};
  for (int n = 1; n <= 12; ++n) twelve.nodes.push_back({n, 33});
  host::ProgressSnapshot three{400, 750, {{1, 50}, {2, 60}, {3, 100}}};
  host::ProgressSnapshot labelled = three;
  labelled.label = "render 2/3";
  host::ProgressSnapshot labelOnly{0, 0, {}, "render 1/3"};
  struct Row {
    const char* name;
    const host::ProgressSnapshot* snapshot;
    int columns;
    const char* expected;
  };
  const Row rows[] = {
      {"three nodes, wide terminal", &three, 80, "[400/750] lines painted  node 1 50%  node 2 60%  node 3 100%"},
      {"twelve nodes in 60 columns", &twelve, 60, "[400/750] lines painted  node 1 33%  node 2 33%  +10 more"},
      {"twelve nodes in 40 columns", &twelve, 40, "[400/750] lines painted  +12 more"},
      {"twelve nodes in 24 columns", &twelve, 24, "[400/750] lines painted"},
      {"very narrow", &three, 12, "[400/750]"},
      {"narrower than the counter", &three, 6, "[400/"},
      {"no limit", &three, 0, "[400/750] lines painted  node 1 50%  node 2 60%  node 3 100%"},
      {"a label first", &labelled, 80, "render 2/3  [400/750] lines painted  node 1 50%  node 2 60%  node 3 100%"},
      {"the label shares the room", &labelled, 50, "render 2/3  [400/750] lines painted  +3 more"},
      {"the label gives way", &labelled, 14, "[400/750]"},
      {"a label alone", &labelOnly, 80, "render 1/3"},
  };
  for (const Row& r : rows) {
    for (const bool colour : {false, true}) {
      const std::string line = host::CTerminalProgress::Format(*r.snapshot, colour, r.columns);
      EXPECT_EQ(Visible(line), r.expected) << r.name << (colour ? " (colour)" : "");
      if (r.columns > 0) {
        EXPECT_LT(Visible(line).size(), static_cast<std::size_t>(r.columns)) << r.name;
      }
    }
  }
}

TEST(ProgressWidthTest, ABandWithoutLinesCountsAsDone) {
  // Stripes of 50 lines in an image of 100: bands 0 and 1 (node 1) have
  // lines, node 1's third band and both of node 2's have none.
  host::CRunRecorder recorder;
  recorder.Dispatched({{1, 3}, {2, 2}}, 50, 100);
  EXPECT_EQ(recorder.Progress().nodes, (std::vector<host::NodeProgress>{{1, 33}, {2, 100}}));
  recorder.ProgressArrived(1, 0, 100);
  recorder.ProgressArrived(1, 1, 100);
  EXPECT_EQ(recorder.Progress().nodes, (std::vector<host::NodeProgress>{{1, 100}, {2, 100}}));
}

TEST(ProgressWidthTest, ColumnsFromTheEnvironmentWhenNoTerminal) {
  // The test's standard input is no terminal.
  setenv("COLUMNS", "61", 1);
  EXPECT_EQ(host::CTerminalProgress::TerminalColumns(-1), 61);
  setenv("COLUMNS", "x", 1);
  EXPECT_EQ(host::CTerminalProgress::TerminalColumns(-1), 80);
  unsetenv("COLUMNS");
  EXPECT_EQ(host::CTerminalProgress::TerminalColumns(-1), 80);
}

// --- the program -------------------------------------------------------------------

class CliProgramTest : public ::testing::Test {
 protected:
  ProgramResult Run(std::vector<std::string> args, const std::string& cwd = "") {
    ProgramRun run;
    run.args = {SPRINDAVAL_PROGRAM};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env["SPRINDAVAL_MODULE"] = std::nullopt;
    run.env["COLUMNS"] = std::nullopt;
    run.cwd = cwd.empty() ? dir.path.string() : cwd;
    return RunProgram(run);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  testing_support::TempDir dir{"sprindaval-cli"};
};

TEST_F(CliProgramTest, UsageErrorsAreOneLineNamingTheOptionAndPointToTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole first line after "sprindaval: "
    std::string help;     // the command whose help the second line names
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus", ""},
      {{"--bogus=1", "render"}, "unknown option --bogus", ""},
      {{}, "a command is required", ""},
      {{"frobnicate"}, "unknown command 'frobnicate' (commands: render, scale, info, presets and help)", ""},
      {{"help", "frobnicate"}, "unknown command 'frobnicate' (commands: render, scale, info, presets and help)", ""},
      {{"render", "--bogus"}, "unknown option --bogus", "render"},
      {{"render", "1"}, "unexpected argument '1'", "render"},
      {{"render", "--parts", "0"}, "--parts: '0' is not a whole number from 1 to 1048576", "render"},
      {{"render", "--parts", "2x"}, "--parts: '2x' is not a whole number from 1 to 1048576", "render"},
      {{"render", "--threads", "many"}, "--threads: 'many' is not a whole number from 1 to 4096", "render"},
      {{"render", "--repeat", "0"}, "--repeat: '0' is not a whole number from 1 to 10000", "render"},
      {{"render", "--repeat", "1.5"}, "--repeat: '1.5' is not a whole number from 1 to 10000", "render"},
      {{"render", "--timeout", "nan"}, "--timeout: 'nan' is not a number of seconds from 0.001 to 86400", "render"},
      {{"render", "--timeout", "inf"}, "--timeout: 'inf' is not a number of seconds from 0.001 to 86400", "render"},
      {{"render", "--timeout", "-inf"}, "--timeout: '-inf' is not a number of seconds from 0.001 to 86400", "render"},
      {{"render", "--timeout", "0x10"}, "--timeout: '0x10' is not a number of seconds from 0.001 to 86400", "render"},
      {{"render", "--timeout", "1e9"}, "--timeout: '1e9' is not a number of seconds from 0.001 to 86400", "render"},
      {{"render", "--timing", "xml"}, "--timing: 'xml' is not one of table, csv or json", "render"},
      {{"render", "--module", ""}, "--module: '' is not a path", ""},  // the program's help lists it
      {{"--module", "", "info"}, "--module: '' is not a path", ""},
      {{"render", "--nodes", ""}, "--nodes: '' is not a node count or a list of band counts (1 to 4096 each)", "render"},
      {{"render", "--nodes", "2,"}, "--nodes: '2,' is not a node count or a list of band counts (1 to 4096 each)", "render"},
      {{"render", "--nodes", ",2"}, "--nodes: ',2' is not a node count or a list of band counts (1 to 4096 each)", "render"},
      {{"render", "--nodes", "2,,1"}, "--nodes: '2,,1' is not a node count or a list of band counts (1 to 4096 each)", "render"},
      {{"render", "--nodes", "0"}, "--nodes: '0' is not a node count or a list of band counts (1 to 4096 each)", "render"},
      {{"render", "--nodes", "2", "--timing-detail"}, "--nodes cannot be used with --timing-detail", "render"},
      {{"render", "--nodes", "2", "--parts", "3"}, "--parts cannot be used with --nodes", "render"},
      {{"render", "--bands", "2"}, "--bands needs --nodes", "render"},
      {{"render", "--timeout", "5"}, "--timeout needs --nodes", "render"},
      {{"render", "--nodes", "2,1", "--bands", "3"}, "--bands: only applies when --nodes is a count, not a list of band counts", "render"},
      {{"render", "--preset", "1", "--preset", "2"}, "--preset is given more than once", "render"},
      {{"render", "-o"}, "--output needs a value", "render"},
      {{"render", "--parts", "\x1b[2J"}, "--parts: '\\e[2J' is not a whole number from 1 to 1048576", "render"},
      // "--name=" is an empty value, as getopt_long reads it, never the next
      // word; an option without a value refuses one.
      {{"--module=", "info"}, "--module: '' is not a path", ""},
      {{"render", "--module="}, "--module: '' is not a path", ""},
      {{"render", "--output=", "-q"}, "--output: '' is not a path", "render"},
      {{"render", "-o", ""}, "--output: '' is not a path", "render"},
      {{"render", "--trace=", "--report=r.html", "-q"}, "--trace: '' is not a path", "render"},
      {{"render", "--report=", "-q"}, "--report: '' is not a path", "render"},
      {{"render", "--timeout=", "5"}, "--timeout: '' is not a number of seconds from 0.001 to 86400", "render"},
      {{"render", "--timing=", "csv"}, "--timing: '' is not one of table, csv or json", "render"},
      {{"render", "--repeat=", "3"}, "--repeat: '' is not a whole number from 1 to 10000", "render"},
      {{"render", "--parts=", "3"}, "--parts: '' is not a whole number from 1 to 1048576", "render"},
      {{"render", "--threads=", "3"}, "--threads: '' is not a whole number from 1 to 4096", "render"},
      {{"render", "--nodes=", "3"}, "unexpected argument '3'", "render"},
      {{"render", "--nodes=", "--bands=2"}, "--nodes: '' is not a node count or a list of band counts (1 to 4096 each)", "render"},
      {{"render", "--nodes=2", "--bands="}, "--bands: '' is not a whole number from 1 to 4096", "render"},
      {{"render", "--quiet="}, "--quiet takes no value", "render"},
      {{"render", "--quiet=no"}, "--quiet takes no value", "render"},
      {{"render", "--progress=1"}, "--progress takes no value", "render"},
      {{"render", "--no-progress="}, "--no-progress takes no value", "render"},
      {{"render", "--timing-detail=true"}, "--timing-detail takes no value", "render"},
      {{"render", "-q", "--progress"}, "--quiet cannot be used with --progress", "render"},
      {{"render", "--progress", "--quiet"}, "--quiet cannot be used with --progress", "render"},
      {{"render", "--nodes", "4096", "--bands", "4096"},
       "--nodes: '4096' with --bands 4096 makes 16777216 bands, more than the 4096 a run may have in all", "render"},
      {{"render", "--nodes", "4096,4096"}, "--nodes: '4096,4096' makes 8192 bands, more than the 4096 a run may have in all", "render"},
      {{"--help="}, "--help takes no value", ""},
      {{"--version=1"}, "--version takes no value", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << shown << "\n" << r.err;
    EXPECT_EQ(lines[0], "sprindaval: " + c.message) << shown;
    EXPECT_EQ(lines[1], "Run 'sprindaval" + (c.help.empty() ? "" : " " + c.help) + " --help' for the options.") << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
    EXPECT_TRUE(dir.Entries().empty()) << shown;
  }
}

TEST_F(CliProgramTest, HelpStatesDefaultsEnvironmentAndExitCodesWithoutTypeClutter) {
  const ProgramResult top = Run({"help"});
  EXPECT_EQ(top.code, 0) << top.err;
  EXPECT_EQ(top.out, Run({"--help"}).out);
  const ProgramResult render = Run({"help", "render"});
  EXPECT_EQ(render.code, 0) << render.err;
  EXPECT_EQ(render.out, Run({"render", "--help"}).out);
  EXPECT_NE(render.out.find("Usage: sprindaval render"), std::string::npos) << render.out;
  for (const ProgramResult* r : {&top, &render}) {
    for (const char* wanted : {"SPRINDAVAL_MODULE", "NO_COLOR", "Exit codes", "130", "man sprindaval"})
      EXPECT_NE(r->out.find(wanted), std::string::npos) << wanted << "\n" << r->out;
    for (const char* clutter : {"Needs:", "Excludes:", "FLOAT", "INT", "TEXT:", " in [", "SUBCOMMAND"})
      EXPECT_EQ(r->out.find(clutter), std::string::npos) << clutter << "\n" << r->out;
  }
  for (const char* option : {"--timing FORMAT", "(default: table)", "--timeout SECONDS", "(default: 30)", "--nodes N|B,B,...",
                             "--report FILE.html", "--trace FILE.json", "--repeat N"})
    EXPECT_NE(render.out.find(option), std::string::npos) << option << "\n" << render.out;
  for (const char* command : {"info", "presets"}) {
    const ProgramResult r = Run({"help", command});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_NE(r.out.find(std::string("Usage: sprindaval ") + command), std::string::npos) << r.out;
  }
}

TEST_F(CliProgramTest, WorkThatGetsNoLinesIsNotedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* note;  // null: no note at all
    int bandRows;      // node runs: the band rows of the table (-1: local)
  };
  const Case cases[] = {
      {{"--nodes", "3", "--bands", "15"}, "45 bands for 15 stripes of 50 lines: 30 bands get no lines", 45},
      {{"--nodes", "20,20"}, "40 bands for 15 stripes of 50 lines: 25 bands get no lines", 40},
      {{"--nodes", "20"}, "5 of 20 worker nodes get no band: a run uses at most 15 bands, one per stripe of 50 lines", 15},
      {{"--nodes", "2,1,4"}, nullptr, 7},
      {{"--parts", "1000", "--threads", "2"}, "1000 parts for 750 lines: every part but the last gets no lines, the last all 750", -1},
      {{"--parts", "750", "--threads", "2"}, nullptr, -1},
      {{"--parts", "4", "--threads", "8"}, "8 threads for 4 parts: 4 take parts, the other 4 only encode", -1},
      {{"--threads", "1000"}, "1000 threads for 750 parts: 750 take parts, the other 250 only encode", -1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"render", "-q", "--timing", "csv", "--preset", "7", "-o", "n.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const ProgramResult r = Run(args);
    EXPECT_EQ(r.code, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, c.note ? "sprindaval: " + std::string(c.note) + "\n" : "") << shown;
    if (c.bandRows >= 0) {
      const auto lines = Lines(r.out);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("band,", 0) == 0; }), c.bandRows)
          << shown << "\n" << r.out;
    }
  }
}

TEST_F(CliProgramTest, NodeCountWithoutBandsSpreadsTheStripes) {
  // The nodes share the machine's threads as evenly as they go, at least
  // one each (the rule MPI workers of one machine each would follow); the
  // master gives out at most 15 bands, every node at least one.
  const int hardware = host::HardwareThreads();
  for (const int nodes : {1, 2, 4, 7, 15}) {
    const ProgramResult r = Run({"render", "-q", "--timing", "json", "--preset", "8", "-o", "s.png", "--nodes", std::to_string(nodes)});
    ASSERT_EQ(r.code, 0) << nodes << "\n" << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("node_bands": \[([0-9, ]*)\])re"))) << r.out;
    std::vector<int> bands;
    std::istringstream in(std::regex_replace(m[1].str(), std::regex(","), " "));
    for (int b; in >> b;) bands.push_back(b);
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(nodes)) << r.out;
    std::vector<DWORD> offers;
    for (int i = 0; i < nodes; ++i) offers.push_back(std::max(1, hardware / nodes + (i < hardware % nodes ? 1 : 0)));
    EXPECT_EQ(Joined(std::vector<DWORD>(bands.begin(), bands.end())), Joined(SpreadBands(offers, 15))) << r.out;
    for (const int b : bands) EXPECT_GE(b, 1) << r.out;
    EXPECT_NE(r.out.find("\"mode\": \"nodes " + std::regex_replace(m[1].str(), std::regex(" "), "")), std::string::npos)
        << "the mode names the bands taken\n" << r.out;
  }
}

TEST_F(CliProgramTest, ModuleNamedWithoutASlashIsAFileInTheCurrentFolder) {
  fs::copy_file(SPRINDAVAL_MODULE_PATH, dir.path / "Sprindaval.so");
  const ProgramResult r = Run({"--module", "Sprindaval.so", "info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("module       ./Sprindaval.so"), std::string::npos) << r.out;
  const ProgramResult missing = Run({"--module", "Other.so", "info"});
  EXPECT_EQ(missing.code, 1);
  // The loader's reason without the path again.
  EXPECT_EQ(missing.err, "sprindaval: cannot load the module ./Other.so: cannot open shared object file: No such file or directory\n");
  testing_support::WriteText(dir.path / "text.so", "x\n");
  EXPECT_EQ(Run({"--module", "text.so", "info"}).err, "sprindaval: cannot load the module ./text.so: file too short\n");
}

TEST_F(CliProgramTest, PresetTextIsCutAndEscapedInTheNoteAndValidUtf8InThePng) {
  struct Case {
    std::string preset;
    std::string note;  // the whole line
    std::string pngText;
  };
  const std::string huge(100000, '1');
  const Case cases[] = {
      {huge, "sprindaval: '" + std::string(40, '1') + "...(100000 bytes)' selects the whole figure", huge},
      {"\x1b]0;owned\x07" "3\n", "sprindaval: '\\e]0;owned\\x073\\n' reads as preset 0", "\x1b]0;owned\x07" "3\n"},
      {"\xff" "7", "sprindaval: '\\xFF7' reads as preset 0", "\\xFF7"},
      {"7\xc3\xa9", "sprindaval: '7\xc3\xa9' reads as preset 7", "7\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run({"render", "-q", "--preset", c.preset, "-o", "p.png"});
    const std::string shown = host::EscapeForTerminal(c.preset, 20);
    ASSERT_EQ(r.code, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, c.note + "\n") << shown;
    std::ifstream in(dir.path / "p.png", std::ios::binary);
    const std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), {});
    std::vector<DWORD> pixels;
    std::vector<host::PngText> texts;
    int width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(host::DecodePng(file, &pixels, &width, &height, &texts, &error)) << error;
    const auto preset = std::find_if(texts.begin(), texts.end(), [](const host::PngText& t) { return t.key == "Preset"; });
    ASSERT_NE(preset, texts.end());
    EXPECT_EQ(preset->value, c.pngText) << shown;
  }
}

TEST_F(CliProgramTest, AnEmptyPresetValueIsNotTheNextWord) {
  // "--preset=" is the empty preset text (preset 0, no note); "-q" stays
  // an option.
  const ProgramResult r = Run({"render", "--preset=", "-q", "-o", "p.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<DWORD> pixels;
  std::vector<host::PngText> texts;
  int width = 0, height = 0;
  std::string error;
  const std::string file = testing_support::ReadText(dir.path / "p.png");
  ASSERT_TRUE(host::DecodePng(std::vector<BYTE>(file.begin(), file.end()), &pixels, &width, &height, &texts, &error)) << error;
  const auto preset = std::find_if(texts.begin(), texts.end(), [](const host::PngText& t) { return t.key == "Preset"; });
  ASSERT_NE(preset, texts.end());
  EXPECT_EQ(preset->value, "");
}

TEST_F(CliProgramTest, JsonCarriesTheRunAndEveryFormatWritesTheTagAlike) {
  const ProgramResult r = Run({"render", "-q", "--timing", "json", "--preset", "2", "--parts", "2", "--threads", "3", "-o", "j.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto bytes = fs::file_size(dir.path / "j.png");
  // One object: the rows, then the summary.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const std::string summary = std::string(R"re(\{"mode": "local, 2 parts on 2 threads", "rows": \[.*\], "summary": )re") +
                              R"re(\{"preset": "2", "view": "x -0\.712, y -0\.274, extent 0\.0015", "iteration_limit": 500, )re" +
                              R"re("run": "local", "parts": 2, "threads": 2, "kernel": "(avx512|avx2|sse2|scalar)", )re" +
                              R"re("seconds": \{"load": [0-9.]+, "render": ([0-9.]+), "encode": [0-9.]+, "write": [0-9.]+, "renders": \[\2\]\}, )re" +
                              R"re("width": 1250, "height": 750, "output": "j\.png", "bytes": )re" + std::to_string(bytes) +
                              R"re(, "machine": \{"cpu": .*, "hardware_threads": [0-9]+, .*, "busy": (true|false)\}\}\}\n)re";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(summary))) << r.out;

  const ProgramResult nodes = Run({"render", "-q", "--timing", "json", "--nodes", "2,1", "-o", "-"});
  ASSERT_EQ(nodes.code, 0) << nodes.err;
  EXPECT_NE(nodes.err.find(R"("run": "nodes", "node_bands": [2, 1], )"), std::string::npos) << nodes.err;
  EXPECT_NE(nodes.err.find(R"("preset": null, )"), std::string::npos) << nodes.err;
  EXPECT_NE(nodes.err.find(R"("output": "-", )"), std::string::npos) << nodes.err;

  // The same tag text in the table, the CSV and the JSON.
  for (const char* format : {"table", "csv", "json"}) {
    const ProgramResult t = Run({"render", "-q", "--timing", format, "--nodes", "1,1", "-o", "t.png"});
    ASSERT_EQ(t.code, 0) << format;
    EXPECT_NE(t.out.find("0x53500002"), std::string::npos) << format << "\n" << t.out;
    EXPECT_EQ(t.out.find(std::to_string(0x53500002u)), std::string::npos) << format << "\n" << t.out;
  }
}

TEST_F(CliProgramTest, RepeatedRendersSayEachNoteOnceAndGiveTheirFiguresInEveryFormat) {
  const std::vector<std::string> repeat{"render", "--repeat", "3", "--parts", "1000", "--threads", "2", "-o", "r.png"};
  const std::string note = "1000 parts for 750 lines: every part but the last gets no lines, the last all 750";
  const ProgramResult table = Run(repeat);
  ASSERT_EQ(table.code, 0) << table.err;
  std::size_t notes = 0;
  for (std::size_t at = table.err.find(note); at != std::string::npos; at = table.err.find(note, at + 1)) ++notes;
  EXPECT_EQ(notes, 1u) << table.err;

  std::vector<std::string> json = repeat;
  json.insert(json.end(), {"-q", "--timing", "json"});
  const ProgramResult j = Run(json);
  ASSERT_EQ(j.code, 0) << j.err;
  const std::string spread = R"re(\{"min": [0-9.]+, "median": [0-9.]+, "max": [0-9.]+\})re";
  EXPECT_TRUE(std::regex_search(j.out, std::regex(R"re(, "repeat": \{"renders": 3, "render": )re" + spread +
                                                  R"re(, "encode": )re" + spread + R"re(\}\}\}
$)re")))
      << j.out;

  std::vector<std::string> csv = repeat;
  csv.insert(csv.end(), {"-q", "--timing", "csv"});
  const ProgramResult c = Run(csv);
  ASSERT_EQ(c.code, 0) << c.err;
  const auto lines = Lines(c.out);
  ASSERT_GE(lines.size(), 7u) << c.out;
  const std::vector<std::string> names{"render-min", "render-median", "render-max", "encode-min", "encode-median", "encode-max"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 6 + i], std::regex(names[i] + ",,,,[0-9]+\\.[0-9]{6}"))) << c.out;
}

TEST_F(CliProgramTest, ProgressTakesTheFormItsStreamCanShow) {
  // Repeated renders show "render i/N" from the first render on, however
  // short each is.
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool progress;     // --progress
    bool toFile;       // standard error into a file
    const char* form;  // "none", "plain" (lines), "redrawn" (carriage return, erase)
    bool colour;
  };
  const Case cases[] = {
      {"a pipe", {}, false, false, "none", false},
      {"a pipe with --progress", {}, true, false, "redrawn", true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, true, false, "redrawn", false},
      {"TERM=dumb", {{"TERM", "dumb"}}, true, false, "plain", false},
      {"TERM=dumb without --progress", {{"TERM", "dumb"}}, false, false, "none", false},
      {"a log file", {{"NO_COLOR", "1"}}, true, true, "plain", false},
  };
  for (const Case& k : cases) {
    ProgramRun run;
    const std::string log = (dir.path / "log").string();
    std::vector<std::string> args{SPRINDAVAL_PROGRAM, "render", "--repeat", "3", "-o", "p.png", "--timing", "csv"};
    if (k.progress) args.push_back("--progress");
    run.args = k.toFile ? std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + log} : std::vector<std::string>{};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = k.env;
    run.env["SPRINDAVAL_MODULE"] = std::nullopt;
    run.cwd = dir.path.string();
    const ProgramResult r = RunProgram(run);
    ASSERT_EQ(r.code, 0) << k.name << ": " << r.err;
    const std::string err = k.toFile ? testing_support::ReadText(log) : r.err;
    const std::string form = err.find("render 1/3") == std::string::npos ? "none"
                             : err.find('\r') != std::string::npos   ? "redrawn"
                                                                      : "plain";
    EXPECT_EQ(form, k.form) << k.name << ": " << host::EscapeForTerminal(err, 400);
    EXPECT_EQ(err.find("\x1b[1m") != std::string::npos, k.colour) << k.name;
    if (std::string(k.form) == "plain") {
      EXPECT_EQ(err.find('\x1b'), std::string::npos) << k.name;
      EXPECT_NE(err.find("render 1/3\n"), std::string::npos) << k.name;
    }
  }
}

TEST_F(CliProgramTest, EveryPoolThreadHasARow) {
  // One row per thread of the run, in thread order, whichever parts each
  // thread happened to take (a thread that took none has a row of zeros).
  const ProgramResult r = Run({"render", "-q", "--timing", "csv", "--preset", "8", "--parts", "3", "--threads", "3", "-o", "t.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  for (int t = 0; t < 3; ++t) EXPECT_EQ(lines[1 + t].rfind("thread," + std::to_string(t) + ",", 0), 0u) << r.out;
}

}  // namespace
