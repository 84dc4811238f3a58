// One render command in three stages:
//   Prepare  the inputs, once: the preset text read, the module loaded, the
//            output files opened (nothing is written to them yet), the
//            figures that do not depend on a render;
//   Render   one render (once per --repeat): an image, its encoder and a
//            record of its own, the run, and its outcome: done, failed (the
//            failure told, the report and trace of the failed run written)
//            or stopped;
//   Publish  the image of the last render written, then the report and the
//            trace of the median render, the timing table with its figures
//            and the summary lines.
// Everything the session tells the user goes through the status channel;
// the timing table goes to `out` (to the status channel when the image goes
// to standard output). A stage that returns false or a result other than
// kDone has told why; the command ends there.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>

#include "host/base/status.h"
#include "host/session/commands.h"

namespace host {

class CRenderSession {
 public:
  enum class Result { kDone, kFailed, kStopped };

  CRenderSession(const RenderOptions& options, const RenderRunner& runner, const std::atomic<bool>* interrupt,
                 CStatus& status, std::ostream& out);
  ~CRenderSession();
  CRenderSession(const CRenderSession&) = delete;
  CRenderSession& operator=(const CRenderSession&) = delete;

  bool Prepare();
  // run: 0 .. Renders() - 1, in order.
  Result Render(int run);
  bool Publish();

  int Renders() const;
  // --verify, after Publish: the stripes of all renders that differ from
  // the master's own render (Publish has named them); -1: not compared.
  int StripesDiffering() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace host
