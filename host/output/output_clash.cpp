#include "host/output/output_clash.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace host {
namespace {

// What makes two names one file: the device and inode, or for a name that
// does not exist yet the real path of its folder and the name in it.
struct FileKey {
  bool inode = false;
  dev_t device = 0;
  ino_t number = 0;
  std::string path;
  bool operator==(const FileKey& o) const {
    return inode == o.inode && (inode ? device == o.device && number == o.number : path == o.path);
  }
};

std::optional<FileKey> KeyOfNewName(const std::string& path);

std::optional<FileKey> KeyOf(const std::string& path) {
  struct stat st {};
  const bool found = path == "-" ? fstat(STDOUT_FILENO, &st) == 0 : stat(path.c_str(), &st) == 0;
  if (found) {
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return std::nullopt;  // /dev/null
    FileKey key;
    key.inode = true;
    key.device = st.st_dev;
    key.number = st.st_ino;
    return key;
  }
  if (path == "-") return FileKey{false, 0, 0, "-"};
  // A link to a name that does not exist yet: the file is made there.
  std::string at = path;
  for (int links = 0; links < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++links) {
    char target[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    const std::string text(target, static_cast<std::size_t>(n));
    const auto cut = at.rfind('/');
    at = text[0] == '/' || cut == std::string::npos ? text : at.substr(0, cut + 1) + text;
  }
  return KeyOfNewName(at);
}

std::optional<FileKey> KeyOfNewName(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  FileKey key;
  key.path = (realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder) + "/" +
             (slash == std::string::npos ? path : path.substr(slash + 1));
  return key;
}

}  // namespace

std::optional<std::string> SameFileOutputs(const std::vector<NamedOutput>& outputs) {
  std::vector<std::optional<FileKey>> keys;
  for (const NamedOutput& o : outputs) keys.push_back(KeyOf(o.path));
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = i + 1; j < outputs.size(); ++j)
      if ((outputs[i].path == "-" && outputs[j].path == "-") || (keys[i] && keys[j] && *keys[i] == *keys[j]))
        return outputs[i].option + " " + outputs[i].path + " and " + outputs[j].option + " " + outputs[j].path +
               " are the same file";
  return std::nullopt;
}

}  // namespace host
