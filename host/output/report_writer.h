// The HTML report of a run: one self-contained file (inline CSS, inline SVG,
// the image as a data: URI, a few lines of inline script; nothing fetched
// from anywhere) with
//   - the run's figures (preset text and view, mode, threads or nodes and
//     bands, kernel, phase times, pixels per second, balance, the parts or
//     bands that got no lines, the bands whose final stripe never came);
//   - the image (none on a failed run) under an overlay that tints every
//     part or stripe by the thread or band that painted it, switched by a
//     checkbox, with a legend;
//   - the timeline: one row (<g class="lane">) per pool thread or band,
//     bands grouped by node, one <rect class="bar"> per part or stripe
//     from its start to its end, an axis in milliseconds; every bar's
//     <title> names its thread or band, lines and times;
//   - node runs: each node's own seconds beside its bands' seconds.
// Every text that comes from input is HTML-escaped. The page's script
// notes errors in <pre id="errors"> and sets data-script="ran" on <body>.
#pragma once

#include <string>

#include "host/output/run_figures.h"
#include "host/output/run_view.h"

namespace host {

std::string FormatReport(const RunView& view, const RunFigures& figures);

// The start of a report page up to and with <body>: the title (escaped
// here), the style sheet the reports share followed by `extraStyle`, and
// the script that notes the page's errors in <pre id="errors"> (which the
// page must hold).
std::string ReportPageStart(const std::string& title, const std::string& extraStyle = "");

}  // namespace host
