// The encoder of a run's image, made before the run that paints it and fed
// while it runs: threads that have nothing else to do call EncodePainted,
// which encodes what is painted already and returns when nothing is left
// that it could do; once the run is over, Finish encodes the rest and gives
// the file. EncodePainted may run on any number of threads at once; Finish
// runs alone, after every call of it has returned.
//
// The formats the host writes are one table (image_encoder.cpp): a second
// format is its encoder's file and one line there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/image.h"
#include "host/output/file_pieces.h"

namespace host {

// A text the file carries about the image: a key and its UTF-8 value.
struct ImageText {
  std::string key;
  std::string value;
};

class CImageEncoder {
 public:
  virtual ~CImageEncoder() = default;
  // partsRunning: whether some part may still paint lines.
  virtual void EncodePainted(const std::function<bool()>& partsRunning) = 0;
  // The encoded file, or nothing (Empty) with *error set.
  virtual CFilePieces Finish(const std::vector<ImageText>& texts, std::string* error) = 0;
};

struct ImageFormat {
  const char* name;  // also the file name's extension that picks it
  // The encoder of `image` on `threads` threads (the caller's included).
  std::unique_ptr<CImageEncoder> (*make)(const CHostImage& image, int threads);
};

// The format of the file at `path`: the one its extension names (any case),
// else the first of the table (PNG), whatever the name.
const ImageFormat& ImageFormatFor(const std::string& path);

}  // namespace host
