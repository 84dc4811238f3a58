/*
 * Turns arrival times into two verdicts on a peer: the hard limit, which JudgeLost makes permanent
 * in m_lost, and the softer end-of-job one, which records nothing. Both rest on what Heard stores,
 * so an arrival has to be recorded before the peer is judged.
 */
#include "host/transport/peer_liveness.h"

#include <algorithm>

namespace host {

void CPeerLiveness::Heard(int peer, Clock::time_point at, bool keepalive) {
  if (const auto last = m_lastHeard.find(peer); last != m_lastHeard.end()) {
    Clock::duration& longest = m_longestQuiet[peer];
    // A first arrival records no quiet spell, as there is no earlier one to measure from.
    longest = std::max(longest, at - last->second);
    last->second = at;
  } else {
    m_lastHeard.emplace(peer, at);
  }
  if (keepalive) m_keepalives.insert(peer);
}

bool CPeerLiveness::HeardSince(int peer, Clock::time_point since) const {
  const auto last = m_lastHeard.find(peer);
  return last != m_lastHeard.end() && last->second >= since;
}

CPeerLiveness::Clock::duration CPeerLiveness::Silence(int peer, Clock::time_point now) const {
  const auto last = m_lastHeard.find(peer);
  return now - (last != m_lastHeard.end() ? last->second : m_started);
}

bool CPeerLiveness::WentSilent(int peer, Clock::time_point now, std::chrono::milliseconds keepaliveInterval,
                               bool arriving) const {
  if (Lost(peer)) return true;
  if (arriving) return false;
  const auto quiet = m_longestQuiet.find(peer);
  // With an interval of 1 s and a longest spell of 4 s the limit is max(2 s, 6 s) = 6 s; with no
  // spell it is 2 s.
  const Clock::duration usual = quiet != m_longestQuiet.end() ? quiet->second * 3 / 2 : Clock::duration::zero();
  return Silence(peer, now) > std::max<Clock::duration>(2 * keepaliveInterval, usual);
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
      // Marked inside the loop, so a peer listed twice is reported once.
      m_lost.insert(peer);
      lost.push_back(peer);
    }
  return lost;
}

}  // namespace host
