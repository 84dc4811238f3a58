// A path's folder and last name, as the text says, without asking the file
// system.
#pragma once

#include <string>

namespace host {

// "a/b/c" -> "a/b", "/c" -> "/", "c" -> ".".
inline std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "a/b/c" -> "c", "c" -> "c".
inline std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace host
