// The HTML report of a scaling study: one self-contained page in the run
// report's style (host/report_writer.h: inline CSS and SVG, nothing fetched)
// with the machine's figures, a table of the points and the series, and SVG
// plots (<svg class="plot">), each in a <figure> with a caption and a legend:
//   #speedup       speed-up against workers: the ideal line, each series'
//                  medians and its Amdahl fit;
//   #efficiency    parallel efficiency against workers, the 50% line;
//   #throughput    megapixels per second against workers, a line a series
//                  (preset and kind of run);
//   #distribution  every point's renders as dots, each as its difference from
//                  the point's median in percent;
//   #comparison    (with a comparison) each point's ratio with its range and
//                  verdict.
// The plots scale with the page (a viewBox, at most 720 px wide) and use
// dark lines with dash patterns besides colours, so that they read at 800 px
// and in print. Every text from input is HTML-escaped. The page's script
// sets data-script="ran" on <body>.
#pragma once

#include <string>

#include "host/scale/scale_output.h"

namespace host {

std::string FormatScaleReport(const ScaleResult& result, const ScaleComparison* comparison);

}  // namespace host
