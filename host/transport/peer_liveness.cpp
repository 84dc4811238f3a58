#include "host/transport/peer_liveness.h"

namespace host {

void CPeerLiveness::Heard(int peer, Clock::time_point at, bool keepalive) {
  m_lastHeard[peer] = at;
  if (keepalive) m_keepalives.insert(peer);
}

bool CPeerLiveness::SilentTooLong(int peer, Clock::time_point now) const {
  if (m_silence.count() <= 0 || m_keepalives.count(peer) == 0) return false;
  const auto heard = m_lastHeard.find(peer);
  return heard != m_lastHeard.end() && now - heard->second >= m_silence;
}

std::vector<int> CPeerLiveness::JudgeLost(const std::vector<int>& peers, Clock::time_point now) {
  std::vector<int> lost;
  for (int peer : peers)
    if (!Lost(peer) && SilentTooLong(peer, now)) {
      m_lost.insert(peer);
      lost.push_back(peer);
    }
  return lost;
}

}  // namespace host
