/*
 * Renders the image a second time on a thread of its own and measures the run's stripes against
 * that copy. The thread writes m_own and m_error without a lock; the join in Compare or in the
 * destructor is what makes them readable on the owner's side. A failed own render or a size
 * mismatch ends Compare before any stripe is noted.
 */
#include "host/run/stripe_check.h"

#include <vector>

#include "host/run/run.h"

namespace host {

CStripeCheck::CStripeCheck(const CModule& module, const CByteArray& presetBytes, int threads,
                           const std::atomic<bool>* interrupt) {
  // The preset bytes are copied into the thread, but the module is captured by reference and the
  // interrupt flag as a pointer, so both must outlive the join.
  m_thread = std::thread([this, &module, presetBytes, threads, interrupt] {
    RunContext ctx;
    ctx.image = &m_own;
    ctx.interrupt = interrupt;
    const RunOutcome outcome = RunLocal(module, presetBytes, {0, threads}, ctx);
    // An image with holes counts as a failed render too; otherwise its unpainted lines could show
    // up as differences in the workers' stripes.
    if (outcome.status == RunStatus::kInterrupted) m_error = "stopped";
    else if (outcome.status != RunStatus::kOk) m_error = outcome.error;
    else if (!m_own.Begun() || !m_own.UnpaintedRanges().empty()) m_error = "it left lines unpainted";
  });
}

CStripeCheck::~CStripeCheck() {
  // Compare may have joined already, hence the test; destroying a std::thread that is still
  // joinable would end the process.
  if (m_thread.joinable()) m_thread.join();
}

bool FirstDifference(const DWORD* a, const DWORD* b, int width, int first, int lines, int* x, int* y) {
  for (int l = first; l < first + lines; ++l) {
    const std::size_t row = static_cast<std::size_t>(l) * static_cast<std::size_t>(width);
    for (int i = 0; i < width; ++i)
      if (a[row + static_cast<std::size_t>(i)] != b[row + static_cast<std::size_t>(i)]) {
        *x = i;
        *y = l;
        return true;
      }
  }
  return false;
}

int CStripeCheck::Compare(const CHostImage& image, CRunRecorder& recorder, std::string* error) {
  if (m_thread.joinable()) m_thread.join();
  if (!m_error.empty()) {
    *error = "the master's own render for --verify failed: " + m_error;
    return -1;
  }
  // The sizes must agree before the pixels are touched, because FirstDifference uses one width to
  // index both buffers.
  if (m_own.Width() != image.Width() || m_own.Height() != image.Height()) {
    *error = "the master's own render for --verify is " + std::to_string(m_own.Width()) + " x " +
             std::to_string(m_own.Height()) + ", the run's image " + std::to_string(image.Width()) + " x " +
             std::to_string(image.Height());
    return -1;
  }
  const std::vector<DWORD> own = m_own.Pixels();
  const std::vector<DWORD> got = image.Pixels();
  int differ = 0;
  const auto& stripes = recorder.Stripes();
  for (std::size_t k = 0; k < stripes.size(); ++k) {
    const CRunRecorder::Lines& lines = stripes[k].lines;
    int x = -1, y = -1;
    if (lines.count > 0 && lines.first >= 0 && lines.last < image.Height() &&
        FirstDifference(got.data(), own.data(), image.Width(), lines.first, lines.last - lines.first + 1, &x, &y))
      ++differ;
    else
      x = y = -1;
    recorder.StripeChecked(k, x, y);
  }
  return differ;
}

}  // namespace host
