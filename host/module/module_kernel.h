// The escape kernel a module computes with, as the host learns it without
// loading code: the EscapeKernels list of the module's version block
// (framework/version_block.h gives its syntax) and the module's own rule,
// platform::FirstRunnable over this machine's features.
//
// A module without the key, or with a list that does not parse, is named
// kUnknownKernel; nothing here fails a run. A feature name this build does
// not know is kept as platform::kCpuUnknownFeature, which no machine has: a
// kernel that needs it is never the one named.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cpu_features.h"

namespace host {

inline constexpr const char* kUnknownKernel = "unknown";

struct ModuleKernel {
  std::string name;
  platform::CpuFeatureSet needs = 0;
};

// The kernels of an EscapeKernels value in their order; nothing, with *error
// saying what is wrong, when the text does not follow the syntax (no
// kernel, an empty entry, a missing ':', a name or feature that is empty or
// holds other than a-z, 0-9 and '-', a name listed twice).
std::optional<std::vector<ModuleKernel>> ParseEscapeKernelList(std::string_view text, std::string* error);

// The kernel a module with this version block (ParseKeyValueBlock's pairs)
// runs on a machine with `have`: the first listed whose features `have`
// holds, else the last. kUnknownKernel without the key or with a malformed
// list; *why (when given) then says which.
std::string ChooseModuleKernel(const std::vector<std::pair<std::string, std::string>>& block,
                               platform::CpuFeatureSet have, std::string* why = nullptr);

// The same for the module file at `path` on this machine; kUnknownKernel
// also when the file or its version block cannot be read.
std::string ModuleKernelName(const std::string& path, std::string* why = nullptr);

}  // namespace host
