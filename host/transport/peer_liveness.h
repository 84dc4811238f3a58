// What one node knows of its peers' liveness, for a transport over a
// network: when it last heard each (any message), and whether the peer
// sends keepalives. A peer that has sent one and then is heard from no more
// for `silence` has gone: its machine or link is down, or it is stopped.
// The limit holds only for peers that sent a keepalive, so a peer without
// them is never judged by it; a silence of 0 judges nobody. A peer judged
// lost stays lost.
//
// Besides the limit, a softer judgement for the end of a job: a peer went
// silent when nothing of it has come for longer than twice the keepalive
// interval and half again its longest quiet spell so far, and no message of
// it is half received (behind a slow link a large result takes seconds);
// a lost peer went silent whatever is on the way.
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

  // started: when the job began, the silence of a peer never heard.
  CPeerLiveness(std::chrono::milliseconds silence, Clock::time_point started)
      : m_silence(silence), m_started(started) {}

  // Something of `peer` arrived at `at` (a message begun or received);
  // keepalive: it was one.
  void Heard(int peer, Clock::time_point at, bool keepalive);
  bool HeardSince(int peer, Clock::time_point since) const;
  Clock::duration Silence(int peer, Clock::time_point now) const;
  // arriving: a message of the peer is half received.
  bool WentSilent(int peer, Clock::time_point now, std::chrono::milliseconds keepaliveInterval, bool arriving) const;
  // Silent for the limit at `now`, after a keepalive of its own.
  bool SilentTooLong(int peer, Clock::time_point now) const;
  // Of `peers`, those not lost yet that are silent too long at `now`, in
  // their order; from now on they are lost.
  std::vector<int> JudgeLost(const std::vector<int>& peers, Clock::time_point now);

  bool Lost(int peer) const { return m_lost.count(peer) != 0; }
  std::size_t LostCount() const { return m_lost.size(); }

 private:
  const std::chrono::milliseconds m_silence;
  const Clock::time_point m_started;
  std::map<int, Clock::time_point> m_lastHeard;
  std::map<int, Clock::duration> m_longestQuiet;  // the longest time between two things heard
  std::set<int> m_keepalives;  // peers that sent one
  std::set<int> m_lost;
};

}  // namespace host
