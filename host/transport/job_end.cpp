/*
 * Decides how a job ends on one rank. Arrived only records what came in, and Advance, run once a
 * round, acts on it: it checks for lost peers, turns to the roll call on a termination, then runs
 * the step of the current phase. Phases only move forward, and the last one is entered in End
 * alone, which closes both directions, fills in the result and tells the wire. The result's lists
 * and reasons therefore have to be set before End is called.
 */
#include "host/transport/job_end.h"

#include <algorithm>

#include "host/base/seconds_text.h"

namespace host {

std::string NodeList(const std::vector<int>& nodes) {
  std::string text = nodes.size() == 1 ? "node " : "nodes ";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? ", " : "") + std::to_string(nodes[i]);
  return text;
}

// "3.4 s", or "2.9 to 3.4 s" for several nodes.
std::string CJobEnd::SilenceText(const std::vector<int>& nodes, Clock::time_point now) const {
  Clock::duration least = Clock::duration::max(), most = Clock::duration::zero();
  for (int r : nodes) {
    least = std::min(least, m_peers.Silence(r, now));
    most = std::max(most, m_peers.Silence(r, now));
  }
  const std::string high = TenthsOfSecondsText(most);
  // Compared as text, not as durations: 3.41 s and 3.44 s both read "3.4", and a range from 3.4 to
  // 3.4 would say nothing.
  if (nodes.size() == 1 || TenthsOfSecondsText(least) == high) return high + " s";
  return TenthsOfSecondsText(least) + " to " + high + " s";
}

bool CJobEnd::Arrived(int source, int kind, Clock::time_point now) {
  if (kind < 0 || kind > 0xFF) return false;
  if (m_rank != 0 && source != 0) return false;
  m_peers.Heard(source, now, kind == kAliveKind);
  switch (kind) {
    case kAliveKind:
      return false;
    case kGoodbyeKind:
      Goodbye(source);
      return false;
    case kLeavingKind:
      Leaving(source);
      return false;
    case kReleaseKind:
      Released();
      return false;
    default:
      // Past draining, a message has still counted above as word from its peer, but it is no
      // longer meant for Receive.
      return Delivering();
  }
}

void CJobEnd::End(bool finalized, bool terminated, CJobEndWire& wire) {
  wire.CloseSends();
  // Paths that know a reason close the queue with it before they call End; this closes it for the
  // others.
  wire.CloseReceive("");
  m_phase = Phase::kEnded;
  m_result.finalized = finalized;
  m_result.terminated = terminated;
  if (m_result.error.empty()) m_result.error = m_error;
  // Comes last, so that Result() is complete when the wire hears of the end.
  wire.Ended();
}

// Peers silent for the limit after a keepalive of theirs. A worker that
// loses the master ends; the master that loses a worker while the run goes
// on closes its Receive queue, naming it.
void CJobEnd::CheckPeers(Clock::time_point now, CJobEndWire& wire) {
  if (m_times.peerSilence.count() <= 0) return;
  if (m_rank != 0) {
    // A worker in its roll call is on its way out already, so a silent master no longer changes
    // anything for it.
    if (m_phase != Phase::kRunning && m_phase != Phase::kDraining && m_phase != Phase::kGoodbye) return;
    if (!m_peers.SilentTooLong(0, now)) return;
    // Set directly and not through Fail, so the lost master replaces an earlier error.
    m_error = "no word from the master for " + SecondsText(m_times.peerSilence) +
              " s (its machine or the link to it is down, or it is stopped); ending this node";
    m_result.masterLost = true;
    wire.CloseReceive(m_error);
    return End(false, false, wire);
  }
  if (m_phase != Phase::kRunning && m_phase != Phase::kDraining) return;
  std::vector<int> candidates;  // a worker that said goodbye or is leaving is accounted for
  for (int r = 1; r < m_size; ++r)
    if (!m_goodbyes.count(r) && !m_leavings.count(r)) candidates.push_back(r);
  // Runs while draining too, where Drain asks m_peers for the lost workers; only while the job
  // runs does a fresh loss close the Receive queue. The phase stays as it is: the master goes on
  // until it is asked to finish.
  const std::vector<int> fresh = m_peers.JudgeLost(candidates, now);
  if (fresh.empty() || m_phase != Phase::kRunning) return;
  wire.CloseReceive("no word from " + NodeList(fresh) + " for " + SecondsText(m_times.peerSilence) + " s (" +
                    (fresh.size() == 1 ? "its machine or its link is down, or it is stopped)"
                                       : "their machines or links are down, or they are stopped)"));
}

void CJobEnd::Advance(const JobRound& round, CJobEndWire& wire) {
  const auto now = round.now;
  CheckPeers(now, wire);
  if (m_phase == Phase::kEnded) return;
  // A worker that is ending leaves; the master holds its roll call then too.
  const bool ending = m_phase == Phase::kDraining || m_phase == Phase::kGoodbye || m_phase == Phase::kReleasing;
  if (ending && round.terminationNoted && m_rank != 0) return End(false, true, wire);
  // While the job runs, a worker's kLeaving is enough to start the master's roll call. Once the
  // end has begun only the master's own termination note does, so a leaving worker alone does not
  // break off the drain.
  if ((m_phase == Phase::kRunning && (round.terminationNoted || (m_rank == 0 && !m_leavings.empty()))) ||
      (ending && round.terminationNoted)) {
    // Entered at most once, since kRollCall is not among the phases tested above. The roll call's
    // start and end are thus fixed here, and later rounds do not push them back.
    wire.CloseSends();
    if (m_rank == 0) {
      m_phase = Phase::kRollCall;
      m_rollCallStart = now;
      m_rollCallEnd = now + m_times.rollCall;
    } else {
      wire.PostControl(0, kLeavingKind);
      wire.CloseReceive("the launcher is ending the job");
      m_phase = Phase::kRollCall;
      m_rollCallEnd = now + m_times.leavingFlush;
    }
  }
  switch (m_phase) {
    case Phase::kRunning:
      if (!round.finishRequested) return;
      // Draining starts in this same round, so a rank with nothing left to send does not wait for
      // another one.
      m_phase = Phase::kDraining;
      [[fallthrough]];
    case Phase::kDraining:
      return Drain(round, wire);
    case Phase::kGoodbye:
      // The release alone is not enough: this node's own sends, its goodbye among them, must have
      // completed before the library is finalized.
      return FinalizeWhen(m_released && !round.sendsInFlight, round,
                          "the master did not release this node at the end of the job in time", wire);
    case Phase::kReleasing:
      return FinalizeWhen(!round.sendsInFlight, round, "the releases of the worker nodes were still in flight at the end",
                          wire);
    case Phase::kRollCall:
      return RollCall(round, wire);
    case Phase::kEnded:
      return;
  }
}

void CJobEnd::FinalizeWhen(bool ready, const JobRound& round, const char* late, CJobEndWire& wire) {
  // An earlier error rules finalizing out, even when everything is ready.
  if (!m_error.empty()) return End(false, false, wire);
  if (ready) {
    const std::string failed = wire.Finalize();
    // On success the text is empty and m_error stays empty. Readiness is tested before the
    // deadline, so a round that finds both still finalizes.
    Fail(failed);
    return End(failed.empty(), false, wire);
  }
  if (round.now >= round.finishDeadline) {
    Fail(late);
    return End(false, false, wire);
  }
}

void CJobEnd::Drain(const JobRound& round, CJobEndWire& wire) {
  if (!m_error.empty()) return End(false, false, wire);
  const auto now = round.now;
  if (m_rank == 0) {
    // A lost worker says no goodbye: once every other one has, the job ends
    // without waiting out the grace.
    const bool sent = round.sentExceptToLost;
    // With size 4, goodbyes from 1 and 2 and a lost worker 3 give 2 + 1 = 3 = size - 1. The lost
    // one rules a release out for all, so the second branch ends the job with 3 listed as both
    // silent and lost.
    const bool accounted = static_cast<int>(m_goodbyes.size() + m_peers.LostCount()) == m_size - 1;
    if (sent && accounted && m_peers.LostCount() == 0) {
      wire.CloseSends();
      for (int r = 1; r < m_size; ++r) wire.PostControl(r, kReleaseKind);
      m_phase = Phase::kReleasing;
    } else if ((sent && accounted) || now >= round.finishDeadline) {
      for (int r = 1; r < m_size; ++r)
        if (!m_goodbyes.count(r)) {
          m_result.silent.push_back(r);
          if (m_peers.Lost(r)) m_result.lost.push_back(r);
        }
      // With no silent worker to name, the error names the sends instead. When there are some, the
      // result's lists tell it and no error is added here.
      if (m_result.silent.empty()) Fail("messages to the worker nodes were still in flight at the end");
      wire.CloseSends();
      return End(false, false, wire);
    }
    return;
  }
  if (!round.sendsInFlight && round.queueEmpty) {
    // Closed before the goodbye is posted, so that nothing from the senders' queue can follow it.
    wire.CloseSends();
    wire.PostControl(0, kGoodbyeKind);
    m_phase = Phase::kGoodbye;
  } else if (now >= round.finishDeadline) {
    Fail("the master did not take this node's last messages in time");
    wire.CloseSends();
    return End(false, false, wire);
  }
}

void CJobEnd::RollCall(const JobRound& round, CJobEndWire& wire) {
  const auto now = round.now;
  if (m_rank != 0) {
    if (!round.sendsInFlight || now >= m_rollCallEnd) return End(false, true, wire);
    return;
  }
  // A worker is accounted for once anything of it arrives after the roll
  // call began: behind a slow link its kLeaving waits for the results
  // before it.
  std::vector<int> silent, unheard, leaving(m_leavings.begin(), m_leavings.end());
  for (int r = 1; r < m_size; ++r) {
    if (m_leavings.count(r) || m_goodbyes.count(r) || m_peers.HeardSince(r, m_rollCallStart)) continue;
    unheard.push_back(r);
    if (m_peers.WentSilent(r, now, m_times.keepaliveInterval, wire.Arriving(r))) silent.push_back(r);
  }
  // silent is a part of unheard, so equal sizes mean that every missing worker went silent and
  // waiting longer is pointless. With 3 unheard and 2 silent the roll call goes on until its end;
  // with none unheard both are 0 and it is over at once.
  if (now < m_rollCallEnd && unheard.size() > silent.size()) return;
  std::string reason;
  if (round.terminationNoted) {
    reason = "the launcher is ending the job";
    // At the deadline a worker can be unheard without having gone silent; the verdict leaves it
    // out and names only the silent ones.
    if (silent.empty())
      reason += " (it was interrupted, or a process outside the worker nodes failed)";
    else
      reason += "; no word from " + NodeList(silent) + " for " + SilenceText(silent, now) +
                (silent.size() == 1 ? ": it died or is stopped" : ": they died or are stopped");
  } else {
    // Without a termination note on the master itself, the workers that sent kLeaving are the ones
    // to name.
    reason = NodeList(leaving) + (leaving.size() == 1 ? " is" : " are") + " being ended by a signal";
  }
  m_result.silent = silent;
  m_result.terminationReason = reason;
  wire.CloseReceive(reason);
  return End(false, true, wire);
}

}  // namespace host
