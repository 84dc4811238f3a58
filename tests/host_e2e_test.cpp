// End-to-end: the sprindaval program from its command line to its files and
// texts. Images are decoded and compared with what the fractal engine
// computes in the test for the same view; the timing table is parsed in each
// format. The program runs in-process (tests/in_process_program.h), but
// where the image goes to standard output, which the built program writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fractal/fractal.h"
#include "host/session/presets.h"
#include "host/run/run.h"
#include "tests/in_process_program.h"
#include "tests/png_files.h"
#include "tests/run_program.h"

#ifndef SPRINDAVAL_PROGRAM
#error "SPRINDAVAL_PROGRAM must name the built program"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::ReadText;
using testing_support::RunProgram;

// Runs sprindaval command lines and checks the exit code, both output streams and the files left
// behind. The fixture turns arguments and environment into a program run; a PNG it wrote is read
// back, decoded and compared with words the engine computes here. Printed timing text is parsed
// into named cells, which are then compared with an expected list of rows or checked part by part.
// The reference image is cached for the whole test program, while the folder belongs to one test,
// so several runs inside a test share it.
constexpr int kWidth = 1250;
constexpr int kHeight = 750;

// Each test's own folder.
class TempDir : public testing_support::TempDir {
 public:
  TempDir() : testing_support::TempDir("sprindaval-e2e") {}
};

// The engine's words for one line of a host preset's view.
std::vector<DWORD> EngineLine(const host::HostPreset& preset, int line) {
  // Value-initialised, so a field not set below is zero rather than random.
  _VIEW_PARAMS view{};
  view.dOriginX = preset.originX;
  view.dOriginY = preset.originY;
  view.dExtent = preset.extent;
  view.nMaxIter = preset.maxIter;
  view.nHeight = kHeight;
  view.nWidth = kWidth;
  // A fresh engine for each call, so no line depends on one calculated before it.
  CSprindaval engine;
  // Copies the raw bytes of the view, so m_Params must have the layout of _VIEW_PARAMS. The view
  // goes in before the two Init calls and CalcLine.
  std::memcpy(&engine.m_Params, &view, sizeof view);
  engine.InitPalette();
  engine.InitIterColors();
  // As many words as the nWidth given to the engine, the room for exactly one line.
  std::vector<DWORD> words(kWidth);
  engine.CalcLine(line, words.data());
  return words;
}

// The whole reference image of a preset, computed once per test program.
const std::vector<DWORD>& EngineImage(const host::HostPreset& preset) {
  // Keyed by the preset's number alone: two presets with the same number would share one image.
  // Later insertions do not move a std::map's elements, so references handed out earlier stay
  // valid.
  static std::map<int, std::vector<DWORD>> cache;
  auto [it, fresh] = cache.try_emplace(preset.number);
  if (fresh) {
    it->second.reserve(static_cast<std::size_t>(kWidth) * kHeight);
    // Lines are appended from top to bottom, so pixel x of line y ends up at index y * kWidth + x,
    // the order FirstDifferentLine relies on.
    for (int y = 0; y < kHeight; ++y) {
      const auto line = EngineLine(preset, y);
      it->second.insert(it->second.end(), line.begin(), line.end());
    }
  }
  return it->second;
}

// The table has one more row after the counted ones, and this index reaches it. Tests that render
// with --preset 8 compare with this row.
const host::HostPreset& WholeFigure() { return host::kHostPresets[host::kHostPresetCount]; }

using testing_support::DecodedPng;

DecodedPng Decode(const std::string& bytes) {
  DecodedPng d = testing_support::DecodePngBytes(bytes);
  // Only records the failure and still returns the result, so a caller that slices the pixels has
  // to check their number first.
  EXPECT_TRUE(d.ok) << d.error;
  return d;
}

// First differing line, or -1.
int FirstDifferentLine(const std::vector<DWORD>& a, const std::vector<DWORD>& b) {
  // Images of different size give -2, so a short or failed decode cannot pass for the -1 of equal
  // images.
  if (a.size() != b.size()) return -2;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<int>(i / kWidth);
  return -1;
}

// One row of a printed timing table: column name -> cell ("" for none: an
// empty csv field, "-" in the table, null in json).
using Cells = std::map<std::string, std::string>;

// Brings the three formats to the same cells, so the checks after it need not know which one was
// printed. JSON is picked out with regular expressions; csv and the table share the header-driven
// path below and differ only in how a line is split.
std::vector<Cells> ParseTiming(const std::string& text, const std::string& format) {
  std::vector<Cells> rows;
  if (format == "json") {
    // Matches only objects whose first member is "kind", which passes over an enclosing object.
    // The match ends at the first closing brace, so a row may hold neither a nested object nor a
    // brace in a string.
    const std::regex object(R"re(\{("kind"[^}]*)\})re");
    // Expects exactly one space after the colon and a string, an unsigned number or null. A member
    // written otherwise, such as a negative number, is not matched; its cell is then missing and
    // the column counts checked later do not fit.
    const std::regex member(R"re("(\w+)": ("[^"]*"|[0-9.]+|null))re");
    for (std::sregex_iterator it(text.begin(), text.end(), object), end; it != end; ++it) {
      // A named copy, because the inner iterator keeps pointing into this string while it runs.
      const std::string body = (*it)[1];
      Cells cells;
      // The outer loop's end serves here too: a default-constructed regex iterator marks the end
      // of any sequence.
      for (std::sregex_iterator m(body.begin(), body.end(), member); m != end; ++m) {
        std::string value = (*m)[2];
        if (value == "null") value.clear();
        // Null was emptied just before, hence the test before front(). Quotes are cut off both
        // ends: "band" with its quotes has 6 characters, and substr(1, 4) leaves band.
        if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
        cells[(*m)[1]] = value;
      }
      rows.push_back(cells);
    }
    return rows;
  }
  auto split = [&](const std::string& line) {
    std::vector<std::string> fields;
    if (format == "csv") {
      // getline yields no field after a final comma, so an empty last cell would be lost. With the
      // extra comma "a,b," becomes "a,b,," and gives a, b and an empty field, while "a,b" still
      // gives two.
      std::stringstream ls(line + ",");
      for (std::string cell; std::getline(ls, cell, ',');) fields.push_back(cell);
    } else {
      std::istringstream ls(line);
      // Splitting on runs of blanks ignores the column padding, but it cannot see an empty cell,
      // which is why the table prints a dash and it is turned back here.
      for (std::string cell; ls >> cell;) fields.push_back(cell == "-" ? "" : cell);
    }
    return fields;
  };
  std::istringstream in(text);
  std::string line;
  // The first line names the columns and sets the number of fields a row must have. Empty text
  // leaves no header and returns no rows.
  std::getline(in, line);
  const std::vector<std::string> header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    // Lines of another width are skipped without a word, blank ones among them. A damaged row
    // therefore shows only later, as a missing row or a wrong sum.
    if (fields.size() != header.size()) continue;
    Cells cells;
    // Cells are keyed by column name, so the checks do not depend on column order. A name printed
    // twice would collapse into one cell and fail the column count.
    for (std::size_t i = 0; i < header.size(); ++i) cells[header[i]] = fields[i];
    rows.push_back(cells);
  }
  return rows;
}

// One expected or printed row of a node run, without the seconds, which differ from run to run.
struct Row {
  std::string kind;
  int node;
  int index;  // -1: none
  unsigned tag;
  bool operator==(const Row&) const = default;
};

// Lets a failed comparison print rows in readable form. Hex stays set on a stream, so dec is
// restored for the numbers that follow.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.kind << " " << r.node << " " << r.index << " " << std::hex << r.tag << std::dec;
}

// The node-run columns of parsed rows (the table shows tags in hex).
// Every format writes the tag as the table does ("0x53500001").
std::vector<Row> NodeColumns(const std::vector<Cells>& rows, const std::string& /*format*/) {
  std::vector<Row> out;
  for (const Cells& c : rows) {
    // A single unfit row discards the whole result; the empty list then differs from the expected
    // one, which has at least one row per node. Seconds must be present, but their value is not
    // looked at.
    if (c.size() != 5 || !c.count("seconds") || c.at("tag").rfind("0x", 0) != 0) return {};
    // An empty index cell becomes -1, as in Row. Base 16 accepts the 0x prefix that was required
    // just above.
    out.push_back({c.at("kind"), std::stoi(c.at("node")), c.at("index").empty() ? -1 : std::stoi(c.at("index")),
                   static_cast<unsigned>(std::stoul(c.at("tag"), nullptr, 16))});
  }
  return out;
}

// Builds the expected table from the number of bands on each node: first the bands of all nodes,
// then one elapsed row per node. Nodes count from 1 and bands from 0. For {2, 1, 4} that is 7 band
// rows, starting with node 1 bands 0 and 1, then 3 elapsed rows with index -1.
std::vector<Row> NodeRows(const std::vector<int>& bands) {
  std::vector<Row> rows;
  for (std::size_t n = 0; n < bands.size(); ++n)
    for (int k = 0; k < bands[n]; ++k) rows.push_back({"band", static_cast<int>(n + 1), k, host::NodeTag(static_cast<WORD>(n + 1))});
  for (std::size_t n = 0; n < bands.size(); ++n)
    rows.push_back({"elapsed", static_cast<int>(n + 1), -1, host::NodeTag(static_cast<WORD>(n + 1))});
  return rows;
}

// A local run's table, grouped by thread or one row per part: every part
// appears once, run by one of the run's threads, and the lines add up to
// the image (the last part takes what the division leaves). Returns what is
// wrong, or "".
std::string CheckLocalRows(const std::vector<Cells>& rows, int parts, int threads, bool everyPart, const std::string& /*format*/) {
  const std::vector<std::string> columns = everyPart ? std::vector<std::string>{"kind", "node", "index", "tag", "thread", "lines", "seconds"}
                                                     : std::vector<std::string>{"kind", "thread", "parts", "lines", "seconds"};
  // Both sums are compared only after the loop, so an empty table, for instance from text that did
  // not parse, is reported as "0 parts".
  int partSum = 0, lineSum = 0;
  std::set<int> threadsSeen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Cells& c = rows[i];
    if (c.size() != columns.size()) return "row " + std::to_string(i) + " has " + std::to_string(c.size()) + " columns";
    for (const auto& name : columns)
      if (!c.count(name)) return "row " + std::to_string(i) + " has no " + name;
    const int thread = std::stoi(c.at("thread"));
    // The caller passes the smaller of threads and parts, so a thread number beyond the number of
    // parts is an error too.
    if (thread < 0 || thread >= threads) return "row " + std::to_string(i) + " ran on thread " + c.at("thread");
    const int lines = std::stoi(c.at("lines"));
    lineSum += lines;
    if (everyPart) {
      // The index must equal the row's position. Together with the final count this shows that
      // every part is there once and in order.
      if (c.at("kind") != "part" || c.at("node") != "0" || std::stoi(c.at("index")) != static_cast<int>(i))
        return "row " + std::to_string(i) + " is not part " + std::to_string(i);
      // Parts of a local run carry the tag of node 0, while the nodes of a node run start at 1.
      if (c.at("tag").rfind("0x", 0) != 0 || std::stoul(c.at("tag"), nullptr, 16) != host::NodeTag(0))
        return "wrong tag in row " + std::to_string(i);
      // Integer division leaves a remainder for the last part. With 7 parts of 750 lines the first
      // six take 107 each, 642 together, and the last takes 108.
      const int expected = static_cast<int>(i) + 1 == parts ? kHeight - (parts - 1) * (kHeight / parts) : kHeight / parts;
      if (lines != expected) return "part " + std::to_string(i) + " painted " + std::to_string(lines) + " lines";
      ++partSum;
    } else {
      if (c.at("kind") != "thread") return "row " + std::to_string(i) + " is a " + c.at("kind");
      // One row per thread. A thread that has no row is accepted here; the sums still have to
      // account for all parts and lines.
      if (!threadsSeen.insert(thread).second) return "thread " + c.at("thread") + " twice";
      // Duplicates were rejected above, so this leaves strictly rising thread numbers.
      if (i > 0 && thread < std::stoi(rows[i - 1].at("thread"))) return "threads out of order";
      partSum += std::stoi(c.at("parts"));
    }
  }
  if (partSum != parts) return std::to_string(partSum) + " parts";
  if (lineSum != kHeight) return std::to_string(lineSum) + " lines";
  return "";
}

// Each test gets a new fixture object and with it a new folder. Inside one test the files of
// earlier runs stay there, which matters to the tests that list the folder.
class HostProgramTest : public ::testing::Test {
 protected:
  // The module as the program finds it, unless `env` names one.
  static ProgramRun Program(const TempDir& dir, std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
    ProgramRun run = testing_support::ProgramIn(dir.path, SPRINDAVAL_PROGRAM, args, std::nullopt);
    // Applied after ProgramIn has filled the run, so a variable given by the test replaces one
    // already set there.
    for (auto& [key, value] : env) run.env[key] = std::move(value);
    return run;
  }
  ProgramResult Run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    return testing_support::RunInProcess(Program(dir, std::move(args), std::move(env)));
  }
  // The built program, for what it writes to its descriptors.
  ProgramResult RunBuilt(std::vector<std::string> args) { return RunProgram(Program(dir, std::move(args), {})); }
  TempDir dir;
};

// --- images and timing tables -------------------------------------------------

TEST_F(HostProgramTest, LocalRunsMatchTheEngine) {
  struct Case {
    int parts, threads;
    const char* format;
    bool everyPart;
  };
  // The default case is expected to follow the machine, so its numbers are worked out from the
  // hardware threads instead of being written down.
  const int defaultThreads = host::HardwareThreads();
  const Case cases[] = {
      {1, 1, "table", false}, {4, 4, "csv", false},  {7, 3, "json", false}, {7, 3, "table", true},
      {4, 2, "csv", true},    {9, 4, "json", true},  {0, 0, "table", false},  // the defaults
  };
  for (const Case& c : cases) {
    const int parts = c.parts > 0 ? c.parts : host::DefaultLocalParts(defaultThreads, 750);
    const int threads = c.threads > 0 ? c.threads : defaultThreads;
    const std::string what = std::to_string(parts) + " parts on " + std::to_string(threads) + " threads, " + c.format +
                             (c.everyPart ? " every part" : " by thread");
    // Cases with the same number of parts share a name, so a later one overwrites the earlier
    // image.
    const std::string name = "local-" + std::to_string(c.parts) + ".png";
    std::vector<std::string> args{"render", "--preset", "8", "--timing", c.format, "-o", name};
    // Both options or neither: a case with 0 parts leaves both out and so tests the defaults.
    if (c.parts > 0) args.insert(args.end(), {"--parts", std::to_string(c.parts), "--threads", std::to_string(c.threads)});
    if (c.everyPart) args.push_back("--timing-detail");
    const ProgramResult r = Run(args);
    ASSERT_EQ(r.code, 0) << what << ": " << r.err;
    DecodedPng d = Decode(ReadText(dir.path / name));
    EXPECT_EQ(d.width, kWidth);
    EXPECT_EQ(d.height, kHeight);
    EXPECT_EQ(FirstDifferentLine(d.pixels, EngineImage(WholeFigure())), -1) << what;
    const auto counted = [](int n, const std::string& thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); };
    // No more threads than parts are used, and each noun follows its own number: "1 part on 1
    // thread", "7 parts on 3 threads".
    EXPECT_EQ(d.texts["Mode"], "local, " + counted(parts, "part") + " on " + counted(std::min(threads, parts), "thread")) << what;
    const auto rows = ParseTiming(r.out, c.format);
    EXPECT_EQ(CheckLocalRows(rows, parts, std::min(threads, parts), c.everyPart, c.format), "") << what << ":\n" << r.out;
  }
}

TEST_F(HostProgramTest, NodeRunsMatchTheEngine) {
  const int hw = host::HardwareThreads();
  struct Case {
    std::string nodes;
    std::vector<int> bands;
    const char* format;
  };
  // A single number is a count of nodes that share the hardware threads, at least one band each:
  // with 8 threads, "3" gives 8 / 3 = 2 bands per node, and with 2 threads it gives 1. A list
  // gives the bands of each node directly.
  const Case cases[] = {
      {"1", {hw}, "csv"},
      {"3", {std::max(1, hw / 3), std::max(1, hw / 3), std::max(1, hw / 3)}, "table"},
      {"2,1,4", {2, 1, 4}, "json"},
      {"8,8", {8, 8}, "csv"},  // sixteen bands: the last has no line
  };
  for (const Case& c : cases) {
    const std::string name = "nodes-" + c.nodes + ".png";
    const ProgramResult r = Run({"render", "--preset", "8", "--nodes", c.nodes, "--timing", c.format, "-o", name});
    // Stops the test here, since without a successful run there is no image to read.
    ASSERT_EQ(r.code, 0) << "--nodes " << c.nodes << ": " << r.err;
    const DecodedPng d = Decode(ReadText(dir.path / name));
    EXPECT_EQ(FirstDifferentLine(d.pixels, EngineImage(WholeFigure())), -1) << "--nodes " << c.nodes;
    EXPECT_EQ(NodeColumns(ParseTiming(r.out, c.format), c.format), NodeRows(c.bands))
        << "--nodes " << c.nodes << ", " << c.format << ":\n" << r.out;
  }
}

TEST_F(HostProgramTest, HostPresetTableMatchesWhatThePluginDraws) {
  // Every preset rendered by the plugin, sampled lines compared with the
  // engine run on the host's own table: a wrong row shows here.
  for (const host::HostPreset& p : host::kHostPresets) {
    // The row with a negative number is asked for as -1.
    const std::string text = p.number < 0 ? "-1" : std::to_string(p.number);
    const ProgramResult r = Run({"render", "--preset", text, "-o", "p.png", "--quiet"});
    ASSERT_EQ(r.code, 0) << "preset " << text << ": " << r.err;
    DecodedPng d = Decode(ReadText(dir.path / "p.png"));
    // Has to stop the test, as the slices below would run past the end of a shorter image.
    ASSERT_EQ(d.pixels.size(), static_cast<std::size_t>(kWidth) * kHeight);
    // The first two lines, one in the middle and the last. Only these are computed with the
    // engine, which spares a full reference image for every preset.
    for (int line : {0, 1, 374, 749}) {
      const std::vector<DWORD> drawn(d.pixels.begin() + line * kWidth, d.pixels.begin() + (line + 1) * kWidth);
      EXPECT_EQ(drawn, EngineLine(p, line)) << "preset " << text << " line " << line;
    }
    EXPECT_EQ(d.texts["View"], host::DescribeView(p)) << text;
    EXPECT_EQ(d.texts["Iteration limit"], std::to_string(p.maxIter)) << text;
    EXPECT_EQ(d.texts["Preset"], text);
  }
}

TEST_F(HostProgramTest, DefaultNameAndPresetNotes) {
  struct Case {
    std::string preset;
    std::string file;
    std::string note;  // empty: none
  };
  const Case cases[] = {
      {"99", "sprindaval-whole.png", "'99' selects the whole figure"},
      {"-3", "sprindaval-whole.png", "'-3' selects the whole figure"},
      {"8x", "sprindaval-whole.png", "'8x' selects the whole figure"},
  };
  for (const Case& c : cases) {
    // No -o is given, so the program has to choose the file name itself.
    const ProgramResult r = Run({"render", "--preset", c.preset, "--parts", "2"});
    ASSERT_EQ(r.code, 0) << c.preset << ": " << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << c.preset << ": " << r.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{c.file}) << c.preset;
    DecodedPng d = Decode(ReadText(dir.path / c.file));
    // The image records the argument as typed, such as "8x", and not the view it led to.
    EXPECT_EQ(d.texts["Preset"], c.preset);
    EXPECT_EQ(d.texts["Mode"], "local, 2 parts on 2 threads");
    // All cases produce the same name. Without the removal, a file from the case before could
    // satisfy the folder check of the next one.
    fs::remove(dir.path / c.file);
  }
  const ProgramResult plain = Run({"render", "--preset", "7", "-o", "seven.png"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err.find("reads as"), std::string::npos) << plain.err;
}

TEST_F(HostProgramTest, StandardOutputCarriesTheImageAndStandardErrorTheTable) {
  const ProgramResult r = RunBuilt({"render", "--preset", "8", "--parts", "3", "-o", "-", "--timing", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  const DecodedPng d = Decode(r.out);
  EXPECT_EQ(FirstDifferentLine(d.pixels, EngineImage(WholeFigure())), -1);
  // The header must be followed at once by a thread row, so nothing may come between them.
  EXPECT_NE(r.err.find("kind,thread,parts,lines,seconds\nthread,"), std::string::npos) << r.err;
  // With "-" as the name, no file may appear in the folder, not even one called "-".
  EXPECT_TRUE(dir.Entries().empty());
}

// --- info and presets -------------------------------------------------------

TEST_F(HostProgramTest, InfoPrintsTheModulesValues) {
  const ProgramResult r = Run({"info"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Most of these end in a newline to pin the end of the value: "1000\n" would not match 10000.
  // The last one accepts any folder in front of the module's name.
  for (const char* expected : {"plugin id    1000\n", "host values  wValue1 1, wValue2 1, dwValue1 1, dwValue2 5000 (for the host; the plugin never reads them)\n", "description  Sprindaval rendering plugin.\n",
                               "FileDescription   Execution plugin for Vessad\n", "ProductName       Sprindaval\n",
                               "ProductVersion    1.0.0.0\n", "Sprindaval.so\n"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
}

TEST_F(HostProgramTest, PresetsPrintsTheNineViews) {
  const ProgramResult r = Run({"presets"});
  ASSERT_EQ(r.code, 0) << r.err;
  const char* rows[] = {
      "0        1000  -1.825    -0.05     0.1", "1        1800  -0.7717   0.11653   0.00002", "2         500  -0.712    -0.274    0.0015",
      "3         900  -0.7465   0.1045    0.0015", "4        1000  -1.2458   -0.1894   0.023", "5         600  -0.7525   0.1875    0.0415",
      "6         500  -0.7824   0.1267    0.0102", "7         500  -0.3824   -1.2824   0.7824",
      "other      50  -2.0      -1.25     2.5  (the whole figure)",
  };
  // Each row must match to the end of its line, spacing included, so a change of column width
  // fails here as well.
  for (const char* row : rows) EXPECT_NE(r.out.find(row + std::string("\n")), std::string::npos) << row << " in\n" << r.out;
  // No column left empty: no line ends in a space.
  EXPECT_EQ(r.out.find(" \n"), std::string::npos) << r.out;
}

TEST_F(HostProgramTest, HelpAndVersion) {
  for (const char* flag : {"--help", "--version"}) {
    const ProgramResult r = Run({flag});
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_FALSE(r.out.empty()) << flag;
  }
  EXPECT_NE(Run({"--version"}).out.find("sprindaval 1.0.0"), std::string::npos);
  EXPECT_NE(Run({"render", "--help"}).out.find("--nodes"), std::string::npos);
}

// --- failures ---------------------------------------------------------------

TEST_F(HostProgramTest, BadInvocations) {
  // Serves the case that names a folder as its output, and is the one entry the folder may hold
  // after a failed run.
  fs::create_directory(dir.path / "folder");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::string fixtures = FIXTURE_MODULE_DIR;
  // Exit code 2 stands for a command line that is refused, 1 for a valid one whose work fails,
  // such as an output that cannot be written or a module that does not load.
  const Case cases[] = {
      {{"render", "--bogus"}, 2, "--bogus"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{}, 2, "a command is required"},
      {{"render", "--parts", "0"}, 2, "--parts"},
      {{"render", "--threads", "many"}, 2, "--threads"},
      {{"render", "--nodes", "2,x"}, 2, "--nodes"},
      {{"render", "--nodes", "2", "--parts", "3"}, 2, "--parts"},
      {{"render", "--timeout", "5"}, 2, "--timeout"},
      {{"render", "--bands", "2"}, 2, "--bands"},
      {{"render", "--nodes", "2,1", "--bands", "3"}, 2, "--bands"},
      {{"render", "--timing", "xml"}, 2, "--timing"},
      {{"render", "-o", "missing/x.png"}, 1, "cannot write missing/x.png: No such file or directory"},
      {{"render", "-o", "folder"}, 1, "cannot write folder: it is a folder"},
      {{"--module", "/nonexistent/Sprindaval.so", "info"}, 1, "cannot load the module /nonexistent/Sprindaval.so: "},
      {{"render", "--module", fixtures + "/fixture_no_entry_module.so"}, 1, "fixture_no_entry_module.so has no entry point CreatePlugin"},
      {{"info", "--module", fixtures + "/fixture_half_module.so"}, 1, "fixture_half_module.so has no entry point ReleasePlugin"},
      {{"render", "--module", fixtures + "/fixture_throwing_module.so", "-o", "t.png"}, 1,
       "the plugin raised an exception in RunJob: invalid argument: fixture failure in RunJob"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    // Only failures with code 1 are held to a single line on standard error; for code 2 it is
    // enough that the message contains the expected words.
    if (c.code == 1) {
      // One clear line, and no file left behind.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"}) << shown;
    }
  }
}

TEST_F(HostProgramTest, ModuleFromTheEnvironment) {
  // The path exists nowhere else in this run, so finding it in the message shows that the variable
  // was read.
  const ProgramResult missing = Run({"info"}, {{"SPRINDAVAL_MODULE", "/nonexistent/env.so"}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("/nonexistent/env.so"), std::string::npos) << missing.err;
  // The variable still names a module that cannot be loaded, so success is possible only if the
  // option wins.
  const ProgramResult option = Run({"--module", SPRINDAVAL_MODULE_PATH, "info"}, {{"SPRINDAVAL_MODULE", "/nonexistent/env.so"}});
  EXPECT_EQ(option.code, 0) << option.err;  // the option comes first
}

}  // namespace
