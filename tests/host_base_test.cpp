// The host's basics on their own: the image's bookkeeping, the progress
// line (its throttling, format and width), the status channel, text on its
// way to a terminal or a file that promises UTF-8, and seconds in messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "host/base/image.h"
#include "host/base/progress.h"
#include "host/base/seconds_text.h"
#include "host/base/status.h"
#include "host/base/text_escape.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// --- image -----------------------------------------------------------------

TEST(HostImageTest, StrayLinesAreCountedAndNotPainted) {
  CHostImage image;
  ASSERT_TRUE(image.Begin(4, 3));
  const DWORD line[5] = {1, 2, 3, 4, 5};
  struct Row {
    const char* name;
    int line, width;
    const DWORD* colours;
  };
  const Row rows[] = {{"negative line", -1, 4, line},   {"line at height", 3, 4, line}, {"narrower", 0, 3, line},
                      {"wider", 0, 5, line},            {"no colours", 0, 4, nullptr}};
  int stray = 0;
  for (const Row& r : rows) {
    EXPECT_FALSE(image.PutLine(r.line, r.width, r.colours)) << r.name;
    EXPECT_EQ(image.StrayLines(), ++stray) << r.name;
    EXPECT_EQ(image.PaintedLines(), 0) << r.name;
  }
  EXPECT_EQ(image.Pixels(), std::vector<DWORD>(12, 0));
}

TEST(HostImageTest, UnpaintedRangesAfterPartialPainting) {
  CHostImage image;
  ASSERT_TRUE(image.Begin(2, 10));
  const DWORD line[2] = {0xABCDEF, 0x123456};
  for (int y : {0, 1, 2, 5, 9, 5}) EXPECT_TRUE(image.PutLine(y, 2, line));
  EXPECT_EQ(image.PaintedLines(), 5);  // line 5 twice counts once
  EXPECT_EQ(image.Repaints(), 1);
  // A new Begin forgets the marks and the counts.
  CHostImage again;
  ASSERT_TRUE(again.Begin(2, 3));
  EXPECT_TRUE(again.PutLine(1, 2, line));
  EXPECT_TRUE(again.PutLine(1, 2, line));
  EXPECT_FALSE(again.PutLine(3, 2, line));
  ASSERT_TRUE(again.Begin(2, 4));
  EXPECT_EQ(again.PaintedLines(), 0);
  EXPECT_EQ(again.Repaints(), 0);
  EXPECT_EQ(again.StrayLines(), 0);
  EXPECT_EQ(again.UnpaintedRanges(), (std::vector<LineRange>{{0, 3}}));
  const auto ranges = image.UnpaintedRanges();
  EXPECT_EQ(ranges, (std::vector<LineRange>{{3, 4}, {6, 8}}));
  EXPECT_EQ(DescribeRanges(ranges), "3-4, 6-8");
  EXPECT_EQ(DescribeRanges({{748, 749}, {7, 7}}), "748-749, 7");
  EXPECT_EQ(image.Pixels()[18], 0xABCDEFu);
}

// Given back (on a thread of its own, whose madvise would zero what it
// reads if the storage were still in use), the image is as before Begin:
// nothing is painted or read, and it can be begun afresh.
TEST(HostImageTest, GivenBackItPaintsNothingUntilBegunAgain) {
  for (auto [w, h] : {std::pair{1250, 750}, {3, 2}}) {
    CHostImage image;
    ASSERT_TRUE(image.Begin(w, h));
    const std::vector<DWORD> line(static_cast<std::size_t>(w), 0x00ABCDEF);
    for (int y = 0; y < h; ++y) ASSERT_TRUE(image.PutLine(y, w, line.data()));
    image.GiveBackAside();
    EXPECT_FALSE(image.Begun()) << w;
    EXPECT_EQ(image.PaintedLines(), 0) << w;
    EXPECT_FALSE(image.PutLine(0, w, line.data())) << w;
    EXPECT_FALSE(image.ReadLinesIfPainted(0, 1, [](const DWORD*) { ADD_FAILURE() << "read a given-back image"; })) << w;
    image.GiveBackAside();  // twice: nothing left to give
    ASSERT_TRUE(image.Begin(w, h)) << w;
    ASSERT_TRUE(image.PutLine(h - 1, w, line.data())) << w;
    const std::vector<DWORD> pixels = image.Pixels();
    EXPECT_EQ(pixels.front(), 0u) << w;
    EXPECT_EQ(pixels.back(), 0x00ABCDEFu) << w;
  }
}

TEST(HostImageTest, RefusesSizesItCannotHold) {
  CHostImage image;
  for (auto [w, h] : {std::pair{0, 750}, {1250, 0}, {-1, 5}, {CHostImage::kMaxSide + 1, 1}, {CHostImage::kMaxSide, CHostImage::kMaxSide}})
    EXPECT_FALSE(image.Begin(w, h)) << w << " x " << h;
  EXPECT_FALSE(image.Begun());
  EXPECT_TRUE(image.Begin(1250, 750));
}

// --- progress --------------------------------------------------------------

class RecordingDisplay final : public CProgressDisplay {
 public:
  void Show(const ProgressSnapshot& s) override { shown.push_back(s); }
  void Clear() override { ++clears; }
  std::vector<ProgressSnapshot> shown;
  int clears = 0;
};

TEST(ProgressTickerTest, RedrawsAtMostTenTimesASecondAndOnlyOnChange) {
  RecordingDisplay display;
  CProgressTicker ticker(display);
  const auto t0 = CProgressTicker::Clock::time_point{} + 1h;
  // A snapshot every 10 ms for one second, the painted count rising each time.
  for (int i = 0; i < 100; ++i) ticker.Tick({i, 750, {}}, t0 + i * 10ms);
  EXPECT_EQ(display.shown.size(), 10u);
  EXPECT_EQ(display.shown[1].linesPainted, 10);
  // No change: no redraw, however long the wait.
  const std::size_t before = display.shown.size();
  ticker.Tick(display.shown.back(), t0 + 10s);
  EXPECT_EQ(display.shown.size(), before);
  ticker.Tick({100, 750, {{1, 50}}}, t0 + 10s);
  EXPECT_EQ(display.shown.size(), before + 1);
}

// The progress line and the message lines share standard error: a message
// takes the line away before its text (no text lands behind the line), and
// the next progress draws it again, changed or not.
TEST(StatusTest, AMessageTakesTheProgressLineAwayFirst) {
  std::ostringstream err;
  class Display final : public CProgressDisplay {
   public:
    explicit Display(std::ostream& to) : m_to(to) {}
    void Show(const ProgressSnapshot& s) override { m_to << "[line " << s.linesPainted << "]"; }
    void Clear() override { m_to << "[gone]"; }

   private:
    std::ostream& m_to;
  };
  CStatus status(err, "prog", std::make_unique<Display>(err));
  const auto t0 = CStatus::Clock::time_point{} + 1h;
  status.Message("before the run");
  status.Progress({1, 750, {}}, t0);
  status.Message("a note");
  status.Progress({1, 750, {}}, t0 + 1ms);  // unchanged and soon after: drawn again all the same
  status.Progress({2, 750, {}}, t0 + 2ms);  // too soon: not drawn
  status.EndProgress();
  status.EndProgress();  // nothing left to take away
  status.Print("load 1.0 ms\n");
  EXPECT_EQ(err.str(), "prog: before the run\n[line 1][gone]prog: a note\n[line 1][gone]load 1.0 ms\n");
}

TEST(ProgressFormatTest, ColourOnlyWhenAsked) {
  const ProgressSnapshot s{412, 750, {{1, 45}, {2, 100}}};
  EXPECT_EQ(CTerminalProgress::Format(s, false), "[412/750] lines painted  node 1 45%  node 2 100%");
  const std::string coloured = CTerminalProgress::Format(s, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("412/750"), std::string::npos);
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

TEST(ProgressWidthTest, ColumnsFromTheEnvironmentWhenNoTerminal) {
  // The test's standard input is no terminal.
  setenv("COLUMNS", "61", 1);
  EXPECT_EQ(host::CTerminalProgress::TerminalColumns(-1), 61);
  setenv("COLUMNS", "x", 1);
  EXPECT_EQ(host::CTerminalProgress::TerminalColumns(-1), 80);
  unsetenv("COLUMNS");
  EXPECT_EQ(host::CTerminalProgress::TerminalColumns(-1), 80);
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

// The JSON summary, the trace and the report carry file names and preset
// texts as typed: what is no UTF-8 must not reach a decoder that rejects it.
TEST(TextEscapeTest, JsonAndHtml) {
  struct Row {
    std::string text;
    const char* json;
    const char* html;
  };
  const Row rows[] = {
      {"a.png", R"("a.png")", "a.png"},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")", "say &quot;hi&quot; \\ &#39;x&#39;"},
      {"<b>&amp;</b>", R"("<b>&amp;</b>")", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
      {std::string("\x01\t\n\x7f", 4), R"("\u0001\u0009\u000a\u007f")", "\xef\xbf\xbd\t\n\x7f"},
      {"x\xff\x01.png", R"("x\\xFF\u0001.png")", "x\\xFF\xef\xbf\xbd.png"},  // no UTF-8, then a control
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\"", "\xc3\xa9t\xc3\xa9"},   // "été" passes
      {"", R"("")", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(host::JsonString(r.text), r.json) << r.json;
    EXPECT_EQ(host::HtmlEscape(r.text), r.html) << r.json;
  }
}

// --- seconds in messages ---------------------------------------------------

TEST(SecondsTextTest, BothStyles) {
  struct Row {
    long long ms;
    const char* shortest;
    const char* milliseconds;
  };
  const Row rows[] = {
      {0, "0", "0"},         {1, "0.001", "0.001"},     {250, "0.25", "0.250"},      {1000, "1", "1"},
      {1500, "1.5", "1.500"}, {30000, "30", "30"},      {1234567, "1234.57", "1234.567"},
  };
  for (const Row& row : rows) {
    const std::chrono::milliseconds ms(row.ms);
    EXPECT_EQ(SecondsText(ms), row.shortest) << row.ms << " ms";
    EXPECT_EQ(SecondsText(ms, SecondsStyle::kMilliseconds), row.milliseconds) << row.ms << " ms";
  }
}

}  // namespace
}  // namespace host
