// The options of `sprindaval scale` (host/scale_command.h) on the command
// line: what they hold until ApplyScaleOptions reads the lists.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "host/scale/scale_command.h"

namespace host {

struct ScaleCliOptions {
  std::optional<std::string> preset;   // --preset TEXT
  std::optional<std::string> presets;  // --presets LIST
  std::optional<std::string> threads;  // --threads-list LIST
  std::optional<std::string> nodes;    // --nodes-list LIST
  std::string timing = "table";
};

// Adds the scale command's options; `options` and `cli` must outlive the
// parse.
void AddScaleOptions(CLI::App& scale, ScaleOptions& options, ScaleCliOptions& cli);

// Reads the lists into `options`; throws CLI::ValidationError naming the
// option. Lists: whole numbers separated by commas ("1,3,15"; duplicates
// dropped, sorted); --presets also takes ranges ("0-3,8") and "all" (0-8).
void ApplyScaleOptions(const ScaleCliOptions& cli, ScaleOptions& options);

}  // namespace host
