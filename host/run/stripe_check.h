// --verify: the master's own render of the image, made while the worker
// nodes compute, and the comparison of every stripe that reached the master
// with it.
//
// The own render is a local run of the same module and preset (a plugin
// object, an image and threads of its own) on a thread the check starts
// when it is made; Compare waits for it and then compares, for every stripe
// the run's record holds, the stripe's lines of the run's image with the
// same lines of the own image, colour word by colour word. Each stripe's
// verdict (and its first differing pixel) goes into the record
// (CRunRecorder::StripeChecked), where the report, the trace, the timing
// table and the command's message lines read it.
//
// Thread-safety: made, compared and destroyed on the master's receiving
// thread; the destructor waits for the own render (an interrupt stops it).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host/base/image.h"
#include "host/module/module.h"
#include "host/record/run_recorder.h"
#include "platform/array.h"

namespace host {

class CStripeCheck {
 public:
  CStripeCheck(const CModule& module, const CByteArray& presetBytes, int threads, const std::atomic<bool>* interrupt);
  ~CStripeCheck();
  CStripeCheck(const CStripeCheck&) = delete;
  CStripeCheck& operator=(const CStripeCheck&) = delete;

  // Waits for the own render and notes every stripe of `recorder` as equal
  // or differing. Returns the stripes that differ, or -1 with *error when
  // the own render failed (nothing noted).
  int Compare(const CHostImage& image, CRunRecorder& recorder, std::string* error);

 private:
  CHostImage m_own;
  std::string m_error;  // the own render's failure; written by its thread, read after the join
  std::thread m_thread;
};

// The first pixel where `lines` lines from `first` of two images of equal
// width differ: true with *x, *y set; false when they are equal.
bool FirstDifference(const DWORD* a, const DWORD* b, int width, int first, int lines, int* x, int* y);

}  // namespace host
