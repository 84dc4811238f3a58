// A file's bytes as the buffers it is made of, in file order: an encoded
// image in its blocks, a report or a trace in one piece. Written as they are
// (COutputFile::Commit), or joined.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

class CFilePieces {
 public:
  CFilePieces() = default;
  explicit CFilePieces(const std::string& text) { Add(std::vector<BYTE>(text.begin(), text.end())); }

  void Add(std::vector<BYTE> bytes);
  bool Empty() const { return m_size == 0; }
  std::size_t Size() const { return m_size; }
  const std::vector<std::vector<BYTE>>& Buffers() const { return m_buffers; }
  std::vector<BYTE> Join() const;

 private:
  std::vector<std::vector<BYTE>> m_buffers;
  std::size_t m_size = 0;
};

}  // namespace host
