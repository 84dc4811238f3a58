// Two outputs of one render that are the same file would lose one of them
// (the report renamed over the image, the HTML appended after the PNG on
// standard output): refused before the render, as cp refuses a copy onto
// its source.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

struct NamedOutput {
  std::string option;  // "--output", "--report", "--trace"
  std::string path;    // as given; "-" for standard output
};

// "OPTION PATH and OPTION PATH are the same file" for the first two outputs
// that are: both "-", or the same device and inode where the file exists
// (standard output's for "-"; links and /dev/stdout followed), or the same
// folder and name where it does not. The null device is shared freely:
// nothing written to it is lost.
std::optional<std::string> SameFileOutputs(const std::vector<NamedOutput>& outputs);

}  // namespace host
