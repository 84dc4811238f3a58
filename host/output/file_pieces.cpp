/*
 * Takes over each non-empty buffer by move and counts its bytes, so that joining can reserve the
 * full size once.
 */
#include "host/output/file_pieces.h"

namespace host {

void CFilePieces::Add(std::vector<BYTE> bytes) {
  if (bytes.empty()) return;
  m_size += bytes.size();
  m_buffers.push_back(std::move(bytes));
}

std::vector<BYTE> CFilePieces::Join() const {
  std::vector<BYTE> out;
  out.reserve(m_size);
  for (const auto& b : m_buffers) out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace host
