// What a user meets around a render: the notes about work that gets no
// lines, refused input and the wording of usage errors, help, text that
// reaches a terminal or a PNG, and the machine-readable timing output. The
// program runs in-process (tests/in_process_program.h) but for the progress
// line, whose form depends on what standard error is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include "fractal/escape_kernels.h"
#include "framework/version_block.h"
#include "host/module/elf_file.h"
#include "host/run/band_spread.h"
#include "host/run/run.h"
#include "host/base/text_escape.h"
#include "tests/in_process_program.h"
#include "tests/png_files.h"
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

// The kernel the module runs here: the engine of the same build on this CPU.
const std::string kOwnKernel = fractal::DefaultEscapeKernel().pszName;

// Joins the values with commas, so a failed comparison shows both lists as text. The separator is
// left out while the text is still empty: {3, 3, 2} gives "3,3,2", and an empty vector gives an
// empty string.
std::string Joined(const std::vector<DWORD>& v) {
  std::string s;
  for (DWORD x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// --- the program -------------------------------------------------------------------

class CliProgramTest : public ::testing::Test {
 protected:
  // Runs the program with the test's own folder as its current folder unless cwd names another, so
  // a relative output such as "n.png" lands where the test can read it. COLUMNS is given no value,
  // which keeps the width of the terminal the tests run in out of the result.
  ProgramResult Run(std::vector<std::string> args, const std::string& cwd = "") {
    ProgramRun run = testing_support::ProgramIn(cwd.empty() ? dir.path : fs::path(cwd), SPRINDAVAL_PROGRAM, args, std::nullopt);
    run.env["COLUMNS"] = std::nullopt;
    return testing_support::RunInProcess(run);
  }
  // A final newline adds no empty line: "a\nb\n" gives two lines and an empty text gives none.
  // Tests that expect an exact number of lines rely on this.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // GoogleTest builds a new fixture for each test, so no test sees another's files. Runs within
  // one test share the folder, and a later case writes over the output of an earlier one.
  testing_support::TempDir dir{"sprindaval-cli"};
};

// Each row is one refused command line. It must end with exit code 2, exactly two lines on
// standard error, nothing on standard output and no file written.
TEST_F(CliProgramTest, UsageErrorsAreOneLineNamingTheOptionAndPointToTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole first line after "sprindaval: "
    std::string help;     // the command whose help the second line names
  };
  // The rows with 4096 stay inside the range of each single value and fail only on the total: 4096
  // nodes with 4096 bands each make 4096 * 4096 = 16777216, and the list "4096,4096" makes 4096 +
  // 4096 = 8192.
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
    // The brackets make empty arguments visible in a failure message: {"render", "-o", ""} is
    // shown as "[render] [-o] []".
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    const ProgramResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
    const auto lines = Lines(r.err);
    // This stops the test at a wrong count, because both lines are indexed next.
    ASSERT_EQ(lines.size(), 2u) << shown << "\n" << r.err;
    EXPECT_EQ(lines[0], "sprindaval: " + c.message) << shown;
    // An empty help field leaves out the command: the line reads "Run 'sprindaval --help' for the
    // options." for the program and "Run 'sprindaval render --help' for the options." for render.
    EXPECT_EQ(lines[1], "Run 'sprindaval" + (c.help.empty() ? "" : " " + c.help) + " --help' for the options.") << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
    // The arguments are refused before any output is opened. The folder is shared by all rows, so
    // a file left by one row also fails the rows after it.
    EXPECT_TRUE(dir.Entries().empty()) << shown;
  }
}

// Both spellings of the help must print the same text. The facts common to the program and its
// render command are looked for in both texts, the option forms in render's only.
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
    // These are plain, case-sensitive substring searches over the whole help text. A description
    // with a word such as "PRINT" would fail too, since it contains "INT".
    for (const char* clutter : {"Needs:", "Excludes:", "FLOAT", "INT", "TEXT:", " in [", "SUBCOMMAND"})
      EXPECT_EQ(r->out.find(clutter), std::string::npos) << clutter << "\n" << r->out;
  }
  // Each piece is searched for on its own, so a default such as "(default: 30)" is known to be
  // present but not tied to its option by this check.
  for (const char* option : {"--timing FORMAT", "(default: table)", "--timeout SECONDS", "(default: 30)", "--nodes N|B,B,...",
                             "--report FILE.html", "--trace FILE.json", "--repeat N"})
    EXPECT_NE(render.out.find(option), std::string::npos) << option << "\n" << render.out;
  for (const char* command : {"info", "presets"}) {
    const ProgramResult r = Run({"help", command});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_NE(r.out.find(std::string("Usage: sprindaval ") + command), std::string::npos) << r.out;
  }
}

// Each row renders with -q, which hides no note: standard error must hold exactly the expected
// line, or nothing at all where the note is null.
TEST_F(CliProgramTest, WorkThatGetsNoLinesIsNotedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* note;  // null: no note at all
    int bandRows;      // node runs: the band rows of the table (-1: local)
  };
  // The figure's 750 lines make 750 / 50 = 15 stripes, and a band without a stripe has no work. So
  // 3 nodes with 15 bands make 45 bands and leave 45 - 15 = 30 idle, and "20,20" leaves 40 - 15 =
  // 25. A plain count of 20 nodes is limited to 15 bands instead, which leaves 5 nodes without
  // one. With 1000 parts, the whole-number share 750 / 1000 is 0, so the last part takes all 750
  // lines.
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
    // CSV puts each band on a row of its own, which is what the count below needs. The row's own
    // options are added after these common ones.
    std::vector<std::string> args{"render", "-q", "--timing", "csv", "--preset", "7", "-o", "n.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const ProgramResult r = Run(args);
    EXPECT_EQ(r.code, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, c.note ? "sprindaval: " + std::string(c.note) + "\n" : "") << shown;
    // Local runs carry -1 and skip the count. For node runs, rfind with position 0 can match only
    // at the start of a line, so it serves as a prefix test.
    if (c.bandRows >= 0) {
      const auto lines = Lines(r.out);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("band,", 0) == 0; }), c.bandRows)
          << shown << "\n" << r.out;
    }
  }
}

// Reads the band counts the program reports and compares them with the spread worked out here from
// the same thread shares.
TEST_F(CliProgramTest, NodeCountWithoutBandsSpreadsTheStripes) {
  // The nodes share the machine's threads as evenly as they go, at least
  // one each (the rule MPI workers of one machine each would follow); the
  // master gives out at most 15 bands, every node at least one.
  const int hardware = host::HardwareThreads();
  // The counts stop at 15 because that is the most bands given out. One more node would have to go
  // without a band, and the check for at least one band per node would fail.
  for (const int nodes : {1, 2, 4, 7, 15}) {
    const ProgramResult r = Run({"render", "-q", "--timing", "json", "--preset", "8", "-o", "s.png", "--nodes", std::to_string(nodes)});
    ASSERT_EQ(r.code, 0) << nodes << "\n" << r.err;
    std::smatch m;
    // The raw string needs the delimiter "re" because the pattern itself contains quotes and
    // parentheses. The group captures the text between the square brackets, for example "3, 3, 2".
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("node_bands": \[([0-9, ]*)\])re"))) << r.out;
    std::vector<int> bands;
    // The commas become spaces so that the stream can read the numbers one after another; the loop
    // ends when no further number can be read.
    std::istringstream in(std::regex_replace(m[1].str(), std::regex(","), " "));
    for (int b; in >> b;) bands.push_back(b);
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(nodes)) << r.out;
    std::vector<DWORD> offers;
    // The first hardware % nodes nodes get one thread more than the rest. With 16 threads and 7
    // nodes the share is 2 with 2 left over, so the offers are 3,3,2,2,2,2,2. With 4 threads and
    // 15 nodes the share is 0, and the lower limit of 1 gives every node an offer of 1.
    for (int i = 0; i < nodes; ++i) offers.push_back(std::max(1, hardware / nodes + (i < hardware % nodes ? 1 : 0)));
    // The expected counts come from SpreadBands itself. This checks that the program passes it the
    // same offers and the same limit of 15, not that the spreading rule is right.
    EXPECT_EQ(Joined(std::vector<DWORD>(bands.begin(), bands.end())), Joined(SpreadBands(offers, 15))) << r.out;
    for (const int b : bands) EXPECT_GE(b, 1) << r.out;
    // The mode writes the same list without spaces, so "3, 3, 2" is looked for as "nodes 3,3,2".
    // The pattern leaves the closing quote out, so further text may follow the list.
    EXPECT_NE(r.out.find("\"mode\": \"nodes " + std::regex_replace(m[1].str(), std::regex(" "), "")), std::string::npos)
        << "the mode names the bands taken\n" << r.out;
  }
}

// The system loader looks for a name without a slash in its library folders, not in the current
// one. The "./" in the expected texts shows that the name was turned into a path first.
TEST_F(CliProgramTest, ModuleNamedWithoutASlashIsAFileInTheCurrentFolder) {
  fs::copy_file(SPRINDAVAL_MODULE_PATH, dir.path / "Sprindaval.so");
  const ProgramResult r = Run({"--module", "Sprindaval.so", "info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("module       ./Sprindaval.so"), std::string::npos) << r.out;
  const ProgramResult missing = Run({"--module", "Other.so", "info"});
  EXPECT_EQ(missing.code, 1);
  // The loader's reason without the path again.
  EXPECT_EQ(missing.err, "sprindaval: cannot load the module ./Other.so: cannot open shared object file: No such file or directory\n");
  // This file exists but its two bytes are too few for an ELF header, so the loader gives a
  // different reason than for the missing file.
  testing_support::WriteText(dir.path / "text.so", "x\n");
  EXPECT_EQ(Run({"--module", "text.so", "info"}).err, "sprindaval: cannot load the module ./text.so: file too short\n");
}

// One preset text takes two ways out: the note on standard error is cut and escaped for a
// terminal, while the PNG keeps the full text and changes only bytes that are not valid UTF-8.
TEST_F(CliProgramTest, PresetTextIsCutAndEscapedInTheNoteAndValidUtf8InThePng) {
  struct Case {
    std::string preset;
    std::string note;  // the whole line
    std::string pngText;
  };
  // Far longer than the 40 characters the note shows, so the note must be cut while the PNG must
  // still hold all 100000 characters.
  const std::string huge(100000, '1');
  // Literals such as "\x07" "3\n" are split because a hex escape takes every hex digit that
  // follows: "\x073" would be read as one escape. The control characters of the second row are
  // valid UTF-8 and stay as they are in the PNG; the byte 0xFF of the third is not, and becomes
  // the four characters \xFF.
  const Case cases[] = {
      {huge, "sprindaval: '" + std::string(40, '1') + "...(100000 bytes)' selects the whole figure", huge},
      {"\x1b]0;owned\x07" "3\n", "sprindaval: '\\e]0;owned\\x073\\n' reads as preset 0", "\x1b]0;owned\x07" "3\n"},
      {"\xff" "7", "sprindaval: '\\xFF7' reads as preset 0", "\\xFF7"},
      {"7\xc3\xa9", "sprindaval: '7\xc3\xa9' reads as preset 7", "7\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run({"render", "-q", "--preset", c.preset, "-o", "p.png"});
    // Used only in failure messages. It keeps the escape sequences from acting on the terminal and
    // the 100000 characters from filling the log.
    const std::string shown = host::EscapeForTerminal(c.preset, 20);
    ASSERT_EQ(r.code, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, c.note + "\n") << shown;
    const testing_support::DecodedPng png = testing_support::DecodePngFile(dir.path / "p.png");
    ASSERT_TRUE(png.ok) << png.error;
    // This comes before at(), which throws when the key is absent.
    ASSERT_EQ(png.texts.count("Preset"), 1u);
    EXPECT_EQ(png.texts.at("Preset"), c.pngText) << shown;
  }
}

TEST_F(CliProgramTest, AnEmptyPresetValueIsNotTheNextWord) {
  // "--preset=" is the empty preset text (preset 0, no note); "-q" stays
  // an option.
  const ProgramResult r = Run({"render", "--preset=", "-q", "-o", "p.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const testing_support::DecodedPng png = testing_support::DecodePngFile(dir.path / "p.png");
  ASSERT_TRUE(png.ok) << png.error;
  // An empty text must be present, which differs from no text at all, so the count is checked
  // before the value.
  ASSERT_EQ(png.texts.count("Preset"), 1u);
  EXPECT_EQ(png.texts.at("Preset"), "");
}

// The summary and the machine facts name the module's own kernel, read from
// its version block; a module whose block lacks the kernel list, or holds
// one that does not parse, is named "unknown" and renders all the same.
TEST_F(CliProgramTest, TheKernelNamedIsTheModulesOwnChoiceOrUnknown) {
  // The whole module is read as bytes, so that copies with a single byte changed can be written
  // from it. A change in place keeps the length and with it every offset in the ELF file.
  const std::string module = testing_support::ReadText(SPRINDAVAL_MODULE_PATH);
  const std::string key = "EscapeKernels=";
  // The allocated sections come first in the file, the debug information
  // (which may hold the text again) after them.
  const std::size_t at = module.find(key);
  ASSERT_NE(at, std::string::npos);
  // The key is 14 characters long. An 'X' at its first byte turns it into "XscapeKernels=", so the
  // key is no longer found. A ';' at offset 14 replaces the first byte of the value, so the list
  // starts with an empty entry that has no ':'.
  const struct {
    const char* file;
    std::size_t offset;  // the byte changed in the copy (npos: none)
    char byte;
    const char* blockHolds;  // what the copy's block now holds
    std::string kernel;
    const char* info;  // the info command's kernel line
  } cases[] = {
      {"own.so", std::string::npos, 0, "EscapeKernels=", kOwnKernel,
       "(the module's choice on this CPU, from its EscapeKernels)"},
      {"no-key.so", at, 'X', "XscapeKernels=", "unknown", "(the version block has no EscapeKernels key)"},
      {"malformed.so", at + key.size(), ';', "EscapeKernels=;", "unknown",
       "(the version block's EscapeKernels does not parse: kernel '' has no ':'"},
  };
  for (const auto& c : cases) {
    std::string bytes = module;
    if (c.offset != std::string::npos) bytes[c.offset] = c.byte;
    testing_support::WriteText(dir.path / c.file, bytes);
    const std::string path = (dir.path / c.file).string();
    // Proves that the changed byte lies in the version block. If the text had first been found
    // elsewhere in the file, the block would be unchanged and the case would test nothing.
    const auto block = host::ElfFile::Open(path).Section(kVersionSectionName);
    ASSERT_TRUE(block.has_value()) << c.file;
    ASSERT_NE(block->find(c.blockHolds), std::string::npos) << c.file << ": the byte changed is the block's";
    const ProgramResult r = Run({"--module", path, "render", "-q", "--timing", "json", "-o", "k.png"});
    ASSERT_EQ(r.code, 0) << c.file << ": " << r.err;
    const std::string named = "\"kernel\": \"" + c.kernel + "\", ";
    // The kernel must be named twice, first in the summary and then in the machine facts, so the
    // second search starts one character after the first hit. If there was no first hit, npos + 1
    // wraps to 0 and the second search also finds nothing.
    const auto first = r.out.find(named);
    EXPECT_NE(first, std::string::npos) << c.file << ": the summary\n" << r.out;
    EXPECT_NE(r.out.find(named, first + 1), std::string::npos) << c.file << ": the machine\n" << r.out;
    const ProgramResult info = Run({"--module", path, "info"});
    ASSERT_EQ(info.code, 0) << c.file << ": " << info.err;
    // The leading newline ties the match to the start of a line, so the kernel's name elsewhere in
    // the output does not count.
    EXPECT_NE(info.out.find("\nkernel       " + c.kernel + " " + c.info), std::string::npos) << c.file << "\n" << info.out;
  }
}

// Matches the complete JSON of a local run, then looks at the fields that differ in a node run,
// and last at the tag in all three formats.
TEST_F(CliProgramTest, JsonCarriesTheRunAndEveryFormatWritesTheTagAlike) {
  const ProgramResult r = Run({"render", "-q", "--timing", "json", "--preset", "2", "--parts", "2", "--threads", "3", "-o", "j.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The real size of the written file, which the "bytes" field must equal.
  const auto bytes = fs::file_size(dir.path / "j.png");
  // One object: the rows, then the summary.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // Group 1 is the kernel and group 2 the render time. The back reference \2 requires the list
  // "renders" to hold that same time and nothing else, as there is one render. Three threads were
  // asked for, but with two parts both the mode and "threads" must say 2. The kernel's name goes
  // into the pattern as it is, so a name with regex characters would change what is matched.
  const std::string summary = std::string(R"re(\{"mode": "local, 2 parts on 2 threads", "rows": \[.*\], "summary": )re") +
                              R"re(\{"preset": "2", "view": "x -0\.712, y -0\.274, extent 0\.0015", "iteration_limit": 500, )re" +
                              R"re("run": "local", "parts": 2, "threads": 2, "kernel": "()re" + kOwnKernel + R"re()", )re" +
                              R"re("seconds": \{"load": [0-9.]+, "render": ([0-9.]+), "encode": [0-9.]+, "write": [0-9.]+, "renders": \[\2\]\}, )re" +
                              R"re("width": 1250, "height": 750, "output": "j\.png", "bytes": )re" + std::to_string(bytes) +
                              R"re(, "machine": \{"cpu": .*, "hardware_threads": [0-9]+, .*, "busy": (true|false)\}\}\}\n)re";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(summary))) << r.out;

  // With "-" as the output, the JSON is expected on standard error. No preset is given here, and
  // that must appear as null, not as an empty text.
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
    // The decimal form of the same number, 1397751810, must appear nowhere, so no format may print
    // the tag as a plain integer.
    EXPECT_EQ(t.out.find(std::to_string(0x53500002u)), std::string::npos) << format << "\n" << t.out;
  }
}

// Three renders with the same options would each have cause for the same note. It must appear
// once, and each format must end with the smallest, median and largest times.
TEST_F(CliProgramTest, RepeatedRendersSayEachNoteOnceAndGiveTheirFiguresInEveryFormat) {
  const std::vector<std::string> repeat{"render", "--repeat", "3", "--parts", "1000", "--threads", "2", "-o", "r.png"};
  const std::string note = "1000 parts for 750 lines: every part but the last gets no lines, the last all 750";
  const ProgramResult table = Run(repeat);
  ASSERT_EQ(table.code, 0) << table.err;
  std::size_t notes = 0;
  // Counts the hits by searching again from one character after the last one, until find returns
  // npos.
  for (std::size_t at = table.err.find(note); at != std::string::npos; at = table.err.find(note, at + 1)) ++notes;
  EXPECT_EQ(notes, 1u) << table.err;

  std::vector<std::string> json = repeat;
  json.insert(json.end(), {"-q", "--timing", "json"});
  const ProgramResult j = Run(json);
  ASSERT_EQ(j.code, 0) << j.err;
  const std::string spread = R"re(\{"min": [0-9.]+, "median": [0-9.]+, "max": [0-9.]+\})re";
  // The raw string holds a real line break before the "$", so the match must reach the newline
  // that ends the output. The three closing braces end "repeat", the summary and the whole object,
  // which makes "repeat" the last field of the summary.
  EXPECT_TRUE(std::regex_search(j.out, std::regex(R"re(, "repeat": \{"renders": 3, "render": )re" + spread +
                                                  R"re(, "encode": )re" + spread + R"re(\}\}\}
$)re")))
      << j.out;

  std::vector<std::string> csv = repeat;
  csv.insert(csv.end(), {"-q", "--timing", "csv"});
  const ProgramResult c = Run(csv);
  ASSERT_EQ(c.code, 0) << c.err;
  const auto lines = Lines(c.out);
  // Six rows of figures and at least one line before them. The check also keeps size() - 6 below
  // from wrapping around on short output.
  ASSERT_GE(lines.size(), 7u) << c.out;
  // The order matters: name i is compared with the line at size() - 6 + i, so these must be the
  // last six lines, in this sequence.
  const std::vector<std::string> names{"render-min", "render-median", "render-max", "encode-min", "encode-median", "encode-max"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 6 + i], std::regex(names[i] + ",,,,[0-9]+\\.[0-9]{6}"))) << c.out;
}

// Starts the program as a real process through RunProgram, since the form depends on the stream
// behind standard error, and works out the form from the bytes that arrive there.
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
    // For the log file, the shell gets the program's path as $0 and its arguments as "$@", and
    // sends standard error to the file. The exec replaces the shell, so the exit code is the
    // program's own. Without a file the list starts empty and the program itself becomes its first
    // entry.
    run.args = k.toFile ? std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + log} : std::vector<std::string>{};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = k.env;
    run.env["SPRINDAVAL_MODULE"] = std::nullopt;
    run.cwd = dir.path.string();
    const ProgramResult r = RunProgram(run);
    ASSERT_EQ(r.code, 0) << k.name << ": " << r.err;
    const std::string err = k.toFile ? testing_support::ReadText(log) : r.err;
    // The order of the tests matters: without "render 1/3" there was no progress at all, and only
    // then does a carriage return separate the redrawn line from plain lines.
    const std::string form = err.find("render 1/3") == std::string::npos ? "none"
                             : err.find('\r') != std::string::npos   ? "redrawn"
                                                                      : "plain";
    // The output is escaped in the message, as its carriage returns and erase sequences would
    // otherwise act on the terminal that shows the failure.
    EXPECT_EQ(form, k.form) << k.name << ": " << host::EscapeForTerminal(err, 400);
    EXPECT_EQ(err.find("\x1b[1m") != std::string::npos, k.colour) << k.name;
    // Plain lines may hold no escape sequence of any kind, not just no colour, and each must end
    // with a newline so that it reads well in a log.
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
  // One heading line and three thread rows. This must hold before lines[1] to lines[3] are read
  // below.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // The comma after the number belongs to the prefix, so the row of thread 1 cannot be mistaken
  // for that of thread 10.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(lines[1 + t].rfind("thread," + std::to_string(t) + ",", 0), 0u) << r.out;
}

}  // namespace
