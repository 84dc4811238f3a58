// The command-line options that the sprindaval programs share (the plain
// program and the one started by an MPI launcher), on top of CLI11: the
// module option, the render command's output options, and how a parse ends
// (help, version, usage error).
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>

#include "host/commands.h"

namespace host {

// --module PATH, on the program itself (before or after the command).
void AddModuleOption(CLI::App& app, std::optional<std::string>& module);

// What the render options hold until ApplyRenderOptions turns them into
// RenderOptions fields.
struct RenderCliOptions {
  double timeoutSeconds = 30.0;
  std::string timing = "table";
  CLI::Option* timeout = nullptr;  // --timeout, for dependencies between options
};

// --preset, -o/--output, --timeout, -q/--quiet, --progress, --no-progress
// and --timing on the render command. `render` and the returned record
// must outlive the parse.
void AddRenderOutputOptions(CLI::App& render, RenderOptions& options, RenderCliOptions& cli);
void ApplyRenderOptions(const RenderCliOptions& cli, RenderOptions& options);

// Throws CLI::ValidationError for the first word that is no option value
// and no command of `commands`; a mistyped command is named rather than
// reported as missing. `valueOptions` take the next word as their value.
void CheckCommandWord(int argc, const char* const* argv, const std::vector<std::string>& commands,
                      const std::vector<std::string>& valueOptions);

// The exit code of a parse that threw: help and version print to `out` and
// give 0; a usage error is one line on `err` (and a pointer to --help) and
// gives 2.
int ParseErrorExit(const CLI::App& app, const CLI::ParseError& e, const std::string& program, std::ostream& out,
                   std::ostream& err);

}  // namespace host
