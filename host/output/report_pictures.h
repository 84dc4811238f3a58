// The pictures of the HTML report (host/output/report_writer.h), each a
// piece of the page as text: the image section (the image as a data: URI,
// the overlay and the line map tinted by the thread or band that painted
// each part or stripe, the legend), the timeline and its key, and the node
// runs' own seconds. Every text from input is HTML-escaped; the classes and
// ids are the ones the page's style and script expect.
#pragma once

#include <string>

#include "host/output/run_figures.h"
#include "host/output/run_view.h"

namespace host::report {

// Appends the image section to the page `s`.
void AppendImageSection(std::string& s, const RunView& v, const RunFigures& f);
// The timeline: a strip of the command's stages on top, then one row per
// lane on one axis in milliseconds from the render's start.
std::string Timeline(const RunView& v);
std::string TimelineKey(const RunView& v);
// Node runs: each node's own seconds beside its bands' seconds.
std::string NodeSeconds(const RunView& v);

// `v` with `decimals` digits after the point ("0" should it not fit).
std::string Fixed(double v, int decimals);

}  // namespace host::report
