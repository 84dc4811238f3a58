// libpng's error handling for the decoder (the programs write PNG files
// without libpng, so that they do not load it at start): libpng
// reports errors by longjmp; nothing with a destructor may live in a frame
// that the jump leaves, so the callers keep their C++ objects outside the
// functions that call setjmp. Internal to host/output.
#pragma once

#include <png.h>

#include <cstdio>

namespace host {

struct PngErrorState {
  char message[256] = "unknown libpng error";
};

inline void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

inline void OnPngWarning(png_structp, png_const_charp) {}

}  // namespace host
