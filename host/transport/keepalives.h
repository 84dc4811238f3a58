// When a node sends its peers a keepalive (kAliveKind): to each peer once
// every `interval` while the job runs, with at most one in flight per peer
// (a stopped or cut-off peer, whose sends never complete, does not pile
// them up), and none to a peer judged lost. An interval of 0 sends none.
//
// Thread-safety: none; the transport's communication thread owns it.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "host/transport/peer_liveness.h"

namespace host {

class CKeepalives {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CKeepalives(std::chrono::milliseconds interval) : m_interval(interval) {}

  // Of `peers`, the ones to send a keepalive to at `now`, in their order:
  // nothing until `interval` has passed since the last look that sent (the
  // first look sends); from then on each is in flight until Completed.
  std::vector<int> Due(Clock::time_point now, const std::vector<int>& peers, const CPeerLiveness& liveness);
  // The keepalive to `peer` has left.
  void Completed(int peer) { m_inFlight.erase(peer); }

 private:
  const std::chrono::milliseconds m_interval;
  std::optional<Clock::time_point> m_last;
  std::set<int> m_inFlight;
};

}  // namespace host
