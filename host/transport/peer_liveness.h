// What one node knows of its peers' liveness, for a transport over a
// network: when it last heard each (any message), and whether the peer
// sends keepalives. A peer that has sent one and then is heard from no more
// for `silence` has gone: its machine or link is down, or it is stopped.
// The limit holds only for peers that sent a keepalive, so a peer without
// them is never judged by it; a silence of 0 judges nobody. A peer judged
// lost stays lost.
//
// Times are given by the caller (the transport passes its clock's now), so
// the judgement is a plain function of what was heard when.
//
// Thread-safety: none; the transport's communication thread owns it.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <vector>

namespace host {

class CPeerLiveness {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CPeerLiveness(std::chrono::milliseconds silence) : m_silence(silence) {}

  // A message of `peer` arrived at `at`; keepalive: it was one.
  void Heard(int peer, Clock::time_point at, bool keepalive);
  // Silent for the limit at `now`, after a keepalive of its own.
  bool SilentTooLong(int peer, Clock::time_point now) const;
  // Of `peers`, those not lost yet that are silent too long at `now`, in
  // their order; from now on they are lost.
  std::vector<int> JudgeLost(const std::vector<int>& peers, Clock::time_point now);

  bool Lost(int peer) const { return m_lost.count(peer) != 0; }
  std::size_t LostCount() const { return m_lost.size(); }

 private:
  const std::chrono::milliseconds m_silence;
  std::map<int, Clock::time_point> m_lastHeard;
  std::set<int> m_keepalives;  // peers that sent one
  std::set<int> m_lost;
};

}  // namespace host
