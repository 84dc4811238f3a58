// The reports in a real browser: headless chromium opens them from file://,
// takes a screenshot and dumps the DOM after the page's script has run.
// Checked for the run report: the screenshot is not blank and shows the
// image, the DOM has one timeline row per thread or band and one bar per
// part or stripe, and the page noted no script error. For the scale report,
// at 800 and 1366 px: every plot is there with its dots, and the page is no
// wider than the window. Skipped, in one line, where no chromium is
// installed. A browser still running after two minutes is ended with its
// process group and fails the test (tests/run_program.h); its profile lives
// in the test's temporary folder, removed also on failure. The run report of every kind of run at 800 and 1366 px: the page
// no wider than the window, the axis' unit clear of the tick labels, lane
// labels clear of the plot, a legend entry for each lane with lines, the
// strip of the command's stages, and on node runs each band's own
// computing and its lines' progress.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tests/in_process_program.h"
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
      {"local, 15 threads", {"--threads", "15"}, 15, 93},
      {"40 bands on 8 nodes", {"--nodes", "8", "--bands", "5"}, 40, 15},
  };
  for (const auto& row : rows) {
    TempDir dir("sprindaval-browser");
    const std::string report = (dir.path / "report.html").string();
    ProgramRun render;
    render.args = {SPRINDAVAL_PROGRAM, "--module", SPRINDAVAL_MODULE_PATH, "render", "-q", "-o",
                   (dir.path / "image.png").string(), "--report", report};
    render.args.insert(render.args.end(), row.args.begin(), row.args.end());
    const ProgramResult r = testing_support::RunInProcess(render);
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

// A copy of `report` with a script of the test's own that writes, once the
// page is laid out, what the test checks into <body data-probe="...">:
// page width, window width, axis labels over the unit label, lane labels
// over the plot, legend entries, lanes with lines, stage bars, compute
// marks, line-progress paths.
std::string Probe(const TempDir& dir, const std::string& report) {
  const std::string probe = (dir.path / "probe.html").string();
  std::string page = testing_support::ReadText(report);
  const std::size_t end = page.rfind("</body>");
  if (end == std::string::npos) return {};
  page.insert(end, R"(<script>window.addEventListener('load',function(){
var svg=document.getElementById('timeline'),q=function(s){return svg.querySelectorAll(s);};
function meet(a,b){return a.left<b.right&&b.left<a.right&&a.top<b.bottom&&b.top<a.bottom;}
var unit=svg.querySelector('text.unit').getBoundingClientRect(),axis=0,labels=0,lines=0;
q('text.tickl').forEach(function(t){if(meet(t.getBoundingClientRect(),unit))axis++;});
q('g.lane').forEach(function(g){if(g.querySelector('text.label').getBoundingClientRect().right>g.querySelector('rect.row').getBoundingClientRect().left+0.5)labels++;
if(+g.getAttribute('data-lines')>0)lines++;});
document.body.setAttribute('data-probe',[document.documentElement.scrollWidth,window.innerWidth,axis,labels,
document.querySelectorAll('.lentry').length,lines,q('#phases rect.phase').length,q('rect.compute').length,q('path.linemarks').length].join(' '));});
</script>
)");
  testing_support::WriteText(probe, page);
  return probe;
}

TEST(ReportBrowserTest, EveryKindOfRunReadsAt800And1366PixelsWithoutScrollingSideways) {
  if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed: the report is not checked in a browser";
  const struct {
    const char* name;
    std::vector<std::string> args;  // after "render"
    std::string module;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    bool nodes;
    // Stage bars at least: load, render, encode, write; a failed run's
    // load and render; a repeat's render and encode (the load comes before
    // the first render, the write after the last).
    int stages;
  } rows[] = {
      {"local, 15 threads", {"--threads", "15"}, SPRINDAVAL_MODULE_PATH, {}, 0, false, 4},
      {"local, 1000 parts on 15 threads", {"--threads", "15", "--parts", "1000"}, SPRINDAVAL_MODULE_PATH, {}, 0, false, 4},
      {"nodes 2,1", {"--nodes", "2,1"}, SPRINDAVAL_MODULE_PATH, {}, 0, true, 4},
      {"32 bands on 8 nodes", {"--nodes", "8", "--bands", "4"}, SPRINDAVAL_MODULE_PATH, {}, 0, true, 4},
      {"failed: a held worker times out", {"--nodes", "2,1", "--timeout", "0.5"}, FIXTURE_HELD_MODULE,
       {{"SPRINDAVAL_FIXTURE_HOLD_AFTER", "400"}}, 1, true, 2},
      {"5 repeats", {"--repeat", "5"}, SPRINDAVAL_MODULE_PATH, {}, 0, false, 2},
#ifdef SPRINDAVAL_MPI_PROGRAM
      {"mpi, 4 ranks", {}, SPRINDAVAL_MODULE_PATH, {}, 0, true, 4},
#endif
  };
  for (const auto& row : rows) {
    TempDir dir("sprindaval-browser");
    const std::string report = (dir.path / "report.html").string();
    ProgramRun render;
    const std::vector<std::string> common{"render", "-q", "-o", (dir.path / "image.png").string(), "--report", report};
    if (row.name == std::string("mpi, 4 ranks")) {
#ifdef SPRINDAVAL_MPI_PROGRAM
      render.args = {SPRINDAVAL_MPIEXEC, "--oversubscribe", "--bind-to", "none", "-np", "4",
                     SPRINDAVAL_MPI_PROGRAM, "--module", row.module};
      render.env = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                    {"OMPI_MCA_mpi_yield_when_idle", "1"}, {"OMPI_MCA_btl_vader_single_copy_mechanism", "none"}};
#endif
    } else {
      render.args = {SPRINDAVAL_PROGRAM, "--module", row.module};
      render.env = row.env;
    }
    render.args.insert(render.args.end(), common.begin(), common.end());
    render.args.insert(render.args.end(), row.args.begin(), row.args.end());
    // The MPI job is processes of its own; the plain program runs in-process.
    const ProgramResult r = render.args[0] == SPRINDAVAL_PROGRAM ? testing_support::RunInProcess(render)
                                                                 : testing_support::RunProgram(render);
    ASSERT_EQ(r.code, row.code) << row.name << ": " << r.err;
    const std::string probe = Probe(dir, report);
    ASSERT_FALSE(probe.empty()) << row.name << ": the report has no </body>";
    for (const char* width : {"800", "1366"}) {
      const std::string what = std::string(row.name) + " at " + width + " px";
      const ProgramResult dom = Browser(dir, {"--virtual-time-budget=5000", "--dump-dom"}, probe, std::string(width) + ",1000");
      ASSERT_EQ(dom.code, 0) << what << ": " << dom.err;
      EXPECT_NE(dom.out.find("<pre id=\"errors\"></pre>"), std::string::npos) << what << ": the page noted errors";
      for (const char* console : {"Uncaught", "CONSOLE(", "Refused to", "net::ERR_"})
        EXPECT_EQ(dom.err.find(console), std::string::npos) << what << ": browser said:\n" << dom.err;
      const std::size_t at = dom.out.find("data-probe=\"");
      ASSERT_NE(at, std::string::npos) << what << ": the probe did not run";
      std::istringstream figures(dom.out.substr(at + 12));
      int page = 0, window = 0, axisOverUnit = -1, labelsOverPlot = -1, legend = -1, lanesWithLines = -1, stages = -1,
          compute = -1, lineMarks = -1;
      figures >> page >> window >> axisOverUnit >> labelsOverPlot >> legend >> lanesWithLines >> stages >> compute >> lineMarks;
      EXPECT_EQ(window, std::stoi(width)) << what;
      EXPECT_LE(page, window) << what << ": the page scrolls sideways";
      EXPECT_EQ(axisOverUnit, 0) << what << ": a tick label overlaps the axis' unit";
      EXPECT_EQ(labelsOverPlot, 0) << what << ": lane labels run into the plot";
      EXPECT_GT(lanesWithLines, 0) << what;
      EXPECT_EQ(legend, lanesWithLines) << what << ": legend entries other than the lanes with lines";
      EXPECT_GE(stages, row.stages) << what;
      EXPECT_LE(stages, 4) << what;
      if (row.nodes) {
        EXPECT_GT(lineMarks, 0) << what << ": no line progress on a node run";
        if (row.code == 0) EXPECT_EQ(compute, lanesWithLines) << what << ": a band with lines without its own computing";
      }
    }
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
  ProgramResult r = testing_support::RunInProcess(sweep);
  ASSERT_EQ(r.code, 0) << r.err;
  testing_support::WriteText(result, r.out);
  // The result compared with itself: the page has all five plots.
  ProgramRun compare;
  compare.args = {SPRINDAVAL_PROGRAM, "scale", "--merge", result, "--compare", result, "--report", report};
  r = testing_support::RunInProcess(compare);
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
