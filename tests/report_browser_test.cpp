// The reports in a real browser: headless chromium opens them from file://,
// takes a screenshot and dumps the DOM after the page's script has run.
// Checked for the run report: the screenshot is not blank and shows the
// image, the DOM has one timeline row per thread or band and one bar per
// part or stripe, and the page noted no script error. For the scale report,
// at 800 and 1366 px: every plot is there with its dots, and the page is no
// wider than the window. Skipped, in one line, where no chromium is
// installed. A browser still running after two minutes is ended with its
// process group and fails the test (tests/run_program.h); its profile lives
// in the test's temporary folder, removed also on failure.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/run_program.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::TempDir;

std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // RGB
};

Rgb ReadPng(const std::filesystem::path& path) {
  Rgb out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGB;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

ProgramResult Browser(const TempDir& dir, const std::vector<std::string>& what, const std::string& page,
                      const std::string& windowSize = "1300,1700") {
  ProgramRun run;
  run.deadline = std::chrono::seconds(120);
  run.args = {Chromium(), "--headless", "--disable-gpu", "--disable-quic",
              "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--hide-scrollbars", "--window-size=" + windowSize, "--enable-logging=stderr", "--v=0",
              "--user-data-dir=" + (dir.path / "profile").string()};
  // The sandbox cannot run as root (CI runs as root); users keep it.
  if (geteuid() == 0) run.args.push_back("--no-sandbox");
  run.args.insert(run.args.end(), what.begin(), what.end());
  run.args.push_back("file://" + page);
  return testing_support::RunProgram(run);
}

TEST(ReportBrowserTest, ChromiumShowsTheImageTheTimelineAndNoError) {
  if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed: the report is not checked in a browser";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::size_t lanes, bars;
  } rows[] = {
      {"local, 15 threads", {"--threads", "15"}, 15, 150},
      {"40 bands on 8 nodes", {"--nodes", "8", "--bands", "5"}, 40, 15},
  };
  for (const auto& row : rows) {
    TempDir dir("sprindaval-browser");
    const std::string report = (dir.path / "report.html").string();
    ProgramRun render;
    render.args = {SPRINDAVAL_PROGRAM, "--module", SPRINDAVAL_MODULE_PATH, "render", "-q", "-o",
                   (dir.path / "image.png").string(), "--report", report};
    render.args.insert(render.args.end(), row.args.begin(), row.args.end());
    const ProgramResult r = testing_support::RunProgram(render);
    ASSERT_EQ(r.code, 0) << row.name << ": " << r.err;

    const ProgramResult dom = Browser(dir, {"--virtual-time-budget=5000", "--dump-dom"}, report);
    ASSERT_EQ(dom.code, 0) << row.name << ": " << dom.err;
    EXPECT_NE(dom.out.find("data-script=\"ran\""), std::string::npos) << row.name << ": the page's script did not run";
    EXPECT_NE(dom.out.find("<pre id=\"errors\"></pre>"), std::string::npos) << row.name << ": the page noted errors";
    EXPECT_EQ(Count(dom.out, "<g class=\"lane"), row.lanes) << row.name;
    EXPECT_EQ(Count(dom.out, "<rect class=\"bar\""), row.bars) << row.name;
    for (const char* console : {"Uncaught", "CONSOLE(", "Refused to", "net::ERR_"})
      EXPECT_EQ(dom.err.find(console), std::string::npos) << row.name << ": browser said:\n" << dom.err;

    const std::filesystem::path shotPath = dir.path / "shot.png";
    const ProgramResult shot = Browser(dir, {"--screenshot=" + shotPath.string()}, report);
    ASSERT_EQ(shot.code, 0) << row.name << ": " << shot.err;
    const Rgb screen = ReadPng(shotPath);
    const Rgb picture = ReadPng(dir.path / "image.png");
    ASSERT_GT(screen.width, 0) << row.name << ": no screenshot";
    ASSERT_GT(picture.width, 0) << row.name;
    // Not blank: many colours. Shows the image: a good share of the
    // screenshot's pixels have a colour of the image other than white and
    // black (the page's own colours are greys and the lane hues).
    std::set<unsigned> imageColours, screenColours;
    for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += 3)
      imageColours.insert(picture.pixels[i] << 16 | picture.pixels[i + 1] << 8 | picture.pixels[i + 2]);
    imageColours.erase(0xFFFFFF);
    imageColours.erase(0x000000);
    std::size_t fromImage = 0;
    const std::size_t total = screen.pixels.size() / 3;
    for (std::size_t i = 0; i + 2 < screen.pixels.size(); i += 3) {
      const unsigned c = screen.pixels[i] << 16 | screen.pixels[i + 1] << 8 | screen.pixels[i + 2];
      screenColours.insert(c);
      fromImage += imageColours.count(c);
    }
    EXPECT_GT(screenColours.size(), 100u) << row.name << ": the screenshot looks blank";
    EXPECT_GT(fromImage, total / 10) << row.name << ": " << fromImage << " of " << total
                                     << " screenshot pixels have the image's colours";
  }
}

TEST(ReportBrowserTest, ScaleReportShowsItsPlotsWithoutOverflowAt800And1366Pixels) {
  if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed: the report is not checked in a browser";
  TempDir dir("sprindaval-browser");
  const std::string result = (dir.path / "result.json").string();
  const std::string report = (dir.path / "scale.html").string();
  ProgramRun sweep;
  sweep.args = {SPRINDAVAL_PROGRAM, "--module", SPRINDAVAL_MODULE_PATH, "scale", "--threads-list", "1,2", "--nodes-list", "2",
                "--repeat", "2", "--timing", "json"};
  ProgramResult r = testing_support::RunProgram(sweep);
  ASSERT_EQ(r.code, 0) << r.err;
  testing_support::WriteText(result, r.out);
  // The result compared with itself: the page has all five plots.
  ProgramRun compare;
  compare.args = {SPRINDAVAL_PROGRAM, "scale", "--merge", result, "--compare", result, "--report", report};
  r = testing_support::RunProgram(compare);
  ASSERT_EQ(r.code, 0) << r.err;

  // A copy of the page with a script of the test's own that writes the
  // page's width and the window's into the DOM once the page is laid out.
  const std::string probe = (dir.path / "probe.html").string();
  std::string page = testing_support::ReadText(report);
  const std::size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  page.insert(end, "<script>window.addEventListener('load',function(){document.body.setAttribute('data-widths',"
                   "document.documentElement.scrollWidth+' '+window.innerWidth);});</script>\n");
  testing_support::WriteText(probe, page);
  for (const char* width : {"800", "1366"}) {
    const ProgramResult dom = Browser(dir, {"--virtual-time-budget=5000", "--dump-dom"}, probe, std::string(width) + ",1000");
    ASSERT_EQ(dom.code, 0) << width << ": " << dom.err;
    EXPECT_NE(dom.out.find("data-script=\"ran\""), std::string::npos) << width << ": the page's script did not run";
    EXPECT_NE(dom.out.find("<pre id=\"errors\"></pre>"), std::string::npos) << width << ": the page noted errors";
    for (const char* plot : {"speedup", "efficiency", "throughput", "distribution", "comparison"})
      EXPECT_NE(dom.out.find("<svg class=\"plot\" id=\"" + std::string(plot) + "\""), std::string::npos) << width << ": no " << plot;
    EXPECT_EQ(Count(dom.out, "<circle class=\"dot\""), 3u * 3u) << width << ": a dot a point in each of three plots";
    EXPECT_EQ(Count(dom.out, "<circle class=\"render\""), 3u * 2u) << width << ": a dot a render";
    EXPECT_EQ(Count(dom.out, "<circle class=\"ratio\""), 3u) << width << ": a ratio a point";
    const std::size_t at = dom.out.find("data-widths=\"");
    ASSERT_NE(at, std::string::npos) << width << ": the probe did not run";
    std::istringstream widths(dom.out.substr(at + 13));
    int pageWidth = 0, windowWidth = 0;
    widths >> pageWidth >> windowWidth;
    EXPECT_EQ(windowWidth, std::stoi(width));
    EXPECT_LE(pageWidth, windowWidth) << width << ": the page overflows the window";
    for (const char* console : {"Uncaught", "CONSOLE(", "Refused to", "net::ERR_"})
      EXPECT_EQ(dom.err.find(console), std::string::npos) << width << ": browser said:\n" << dom.err;
  }
  // The screenshot at 800 px is not blank.
  const std::filesystem::path shotPath = dir.path / "shot.png";
  const ProgramResult shot = Browser(dir, {"--screenshot=" + shotPath.string()}, report, "800,1600");
  ASSERT_EQ(shot.code, 0) << shot.err;
  const Rgb screen = ReadPng(shotPath);
  std::set<unsigned> colours;
  for (std::size_t i = 0; i + 2 < screen.pixels.size(); i += 3)
    colours.insert(screen.pixels[i] << 16 | screen.pixels[i + 1] << 8 | screen.pixels[i + 2]);
  EXPECT_GT(colours.size(), 50u) << "the screenshot looks blank";
}

}  // namespace
