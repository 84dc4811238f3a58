/*
 * Picks which peers get a keepalive now, using one timer shared by all and a set of unfinished
 * sends.
 */
#include "host/transport/keepalives.h"

namespace host {

std::vector<int> CKeepalives::Due(Clock::time_point now, const std::vector<int>& peers, const CPeerLiveness& liveness) {
  std::vector<int> due;
  if (m_interval.count() <= 0) return due;
  if (m_last && now - *m_last < m_interval) return due;
  // Restarts even if every peer is then skipped.
  m_last = now;
  for (int peer : peers) {
    if (m_inFlight.count(peer) != 0 || liveness.Lost(peer)) continue;
    m_inFlight.insert(peer);
    due.push_back(peer);
  }
  return due;
}

}  // namespace host
