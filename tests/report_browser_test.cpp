// The report in a real browser: headless chromium opens it from file://,
// takes a screenshot and dumps the DOM after the page's script has run.
// Checked: the screenshot is not blank and shows the image, the DOM has one
// timeline row per thread or band and one bar per part or stripe, and the
// page noted no script error. Skipped, in one line, where no chromium is
// installed. A browser still running after two minutes is ended with its
// process group and fails the test (tests/run_program.h); its profile lives
// in the test's temporary folder, removed also on failure.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <set>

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

ProgramResult Browser(const TempDir& dir, const std::vector<std::string>& what, const std::string& page) {
  ProgramRun run;
  run.deadline = std::chrono::seconds(120);
  run.args = {Chromium(), "--headless", "--disable-gpu", "--disable-quic",
              "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--hide-scrollbars", "--window-size=1300,1700", "--enable-logging=stderr", "--v=0",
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

}  // namespace
