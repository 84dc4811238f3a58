/*
 * Works out which escape kernel a module would use on this processor, from the text of its version
 * block and without loading it. ModuleKernelName reads the section through ElfFile, splits it into
 * pairs and passes them to ChooseModuleKernel. That parses the kernel list strictly and picks an
 * entry by the processor's features. A failure at any stage gives kUnknownKernel, with the reason
 * in *why if the caller passed a pointer; on success *why is left alone.
 */
#include "host/module/module_kernel.h"

#include <algorithm>

#include "framework/version_block.h"
#include "host/module/elf_file.h"

namespace host {
namespace {

// An empty word fails, which is how doubled or trailing separators in a list are caught.
bool IsWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "'x'" with the text cut to a readable length.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  // A text of 40 characters is shown whole; one of 41 loses its last character and gains the dots.
  return "'" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...'" : "'");
}

// Keeps empty parts: "a,,b" split at ',' gives "a", "" and "b", and an empty text gives one empty
// part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

// One bad entry rejects the whole list, so a caller never chooses from part of it. The result
// keeps the order of the text, which the choice below depends on.
std::optional<std::vector<ModuleKernel>> ParseEscapeKernelList(std::string_view text, std::string* error) {
  std::vector<ModuleKernel> kernels;
  // Split would turn an empty text into one empty entry and blame a missing separator; this gives
  // the fitting message.
  if (text.empty()) {
    *error = "no kernel listed";
    return std::nullopt;
  }
  for (const std::string_view entry : Split(text, kKernelSeparator)) {
    const std::size_t colon = entry.find(kKernelFeaturesSeparator);
    if (colon == std::string_view::npos) {
      *error = "kernel " + Quoted(entry) + " has no '" + kKernelFeaturesSeparator + "' before its features";
      return std::nullopt;
    }
    ModuleKernel kernel;
    const std::string_view name = entry.substr(0, colon);
    if (!IsWord(name)) {
      *error = "kernel name " + Quoted(name) + " is not a word of a-z, 0-9 and '-'";
      return std::nullopt;
    }
    kernel.name = std::string(name);
    const std::string_view features = entry.substr(colon + 1);
    // Nothing after the separator means the kernel needs no features. Without this test, Split
    // would return one empty feature and the entry would be refused.
    if (!features.empty()) {
      for (const std::string_view feature : Split(features, kFeatureSeparator)) {
        if (!IsWord(feature)) {
          *error = "kernel " + kernel.name + ": feature " + Quoted(feature) + " is not a word of a-z, 0-9 and '-'";
          return std::nullopt;
        }
        // Collects the features in one set, so naming a feature twice changes nothing.
        kernel.needs |= platform::CpuFeatureNamed(feature);
      }
    }
    // The name alone identifies a kernel, so a repeat is an error even if its features differ.
    for (const ModuleKernel& seen : kernels) {
      if (seen.name == kernel.name) {
        *error = "kernel " + kernel.name + " is listed twice";
        return std::nullopt;
      }
    }
    kernels.push_back(std::move(kernel));
  }
  return kernels;
}

std::string ChooseModuleKernel(const std::vector<std::pair<std::string, std::string>>& block,
                               platform::CpuFeatureSet have, std::string* why) {
  std::string error;
  // If the key occurs more than once, the first one counts.
  const auto key = std::find_if(block.begin(), block.end(), [](const auto& kv) { return kv.first == kEscapeKernelsKey; });
  std::optional<std::vector<ModuleKernel>> kernels;
  if (key == block.end()) {
    error = std::string("the version block has no ") + kEscapeKernelsKey + " key";
  } else if (!(kernels = ParseEscapeKernelList(key->second, &error))) {
    error = std::string("the version block's ") + kEscapeKernelsKey + " does not parse: " + error;
  }
  if (!kernels) {
    if (why != nullptr) *why = error;
    return kUnknownKernel;
  }
  // The parser never returns an empty list, so there is at least one entry to choose from. The
  // index refers to the list's own order.
  const std::size_t i =
      platform::FirstRunnable(kernels->size(), have, [&kernels](std::size_t n) { return (*kernels)[n].needs; });
  return (*kernels)[i].name;
}

std::string ModuleKernelName(const std::string& path, std::string* why) {
  const ElfFile elf = ElfFile::Open(path);
  if (!elf.ok()) {
    if (why != nullptr) *why = elf.error();
    return kUnknownKernel;
  }
  // A missing section and one whose bytes cannot be read look the same here; both are reported as
  // no version block.
  const auto block = elf.Section(kVersionSectionName);
  if (!block) {
    if (why != nullptr) *why = std::string("the module has no version block (") + kVersionSectionName + ")";
    return kUnknownKernel;
  }
  return ChooseModuleKernel(ParseKeyValueBlock(*block), platform::ThisCpuFeatures(), why);
}

}  // namespace host
