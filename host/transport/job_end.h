// The end of a job over a message transport between one master (rank 0)
// and its workers (ranks 1 .. size - 1), as a state machine that the
// transport's communication thread runs once a round. It holds what decides
// the end (the goodbyes, the leavings, the release, the lost peers, the
// first error) and asks the transport, through CJobEndWire, for the few
// things it must do on the wire; what a round found on the wire comes in a
// JobRound. No clock and no network of its own, so every path is tested
// without either.
//
// Phases:
//   kRunning    the job runs. A worker whose launcher ends the job (the
//               termination note) sends kLeaving, closes its Receive queue
//               and waits up to the leaving flush for that send; the master
//               that is ending, or that hears a worker's kLeaving first,
//               holds a roll call (kRollCall).
//   kDraining   Finish was asked: what is queued goes out. A worker then
//               says kGoodbye (kGoodbye); the master, once every worker has
//               said goodbye or is lost, releases them (kReleasing), or, at
//               the deadline or with lost workers, ends naming the silent
//               and the lost ones without finalizing.
//   kGoodbye    a worker waits for the master's kRelease, then finalizes.
//   kReleasing  the master finalizes once its releases are out.
//   kRollCall   the master, whose launcher ends the job during the run or
//               its end, waits up to rollCall until every worker is
//               accounted for (anything of it arrived after the roll call
//               began: its kLeaving, a keepalive, the start of a result) or
//               the rest went silent (CPeerLiveness::WentSilent), then closes
//               its Receive queue with the verdict naming the silent ones
//               (dead or stopped), which the result keeps as
//               terminationReason; nobody finalizes.
//   kEnded      JobEndResult holds how.
// Nobody finalizes before every worker has said goodbye, so that an abort
// never meets a rank inside the library's finalization.
//
// Peers: with a silence limit (CPeerLiveness), a worker that loses the
// master ends at once (masterLost); the master that loses a worker during
// the run closes its Receive queue naming it, and at the end waits for
// nobody's goodbye but the others'.
//
// Thread-safety: none; the communication thread owns it.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "host/transport/peer_liveness.h"
#include "platform/types.h"

namespace host {

// The transport's own control messages, outside CMessageKind's range.
inline constexpr BYTE kGoodbyeKind = 0xF0;  // worker -> master: done sending
inline constexpr BYTE kLeavingKind = 0xF1;  // worker -> master: the launcher is ending this process
inline constexpr BYTE kReleaseKind = 0xF2;  // master -> worker: finalize now
inline constexpr BYTE kAliveKind = 0xF3;    // both ways: the sender is there

struct JobEndResult {
  bool finalized = false;     // the library was finalized; the process may exit normally
  bool terminated = false;    // the launcher is ending the job: exit at once
  std::vector<int> silent;    // master: workers without goodbye (not finalized)
  std::vector<int> lost;      // master: of those, the ones silent for the peer silence
  bool masterLost = false;    // worker: nothing from the master for the peer silence
  // master, terminated: the roll call's verdict ("the launcher is ending the
  // job; no word from node 2 for 3.4 s: ..."), for the caller to say when
  // the run did not
  std::string terminationReason;
  std::string error;          // a failed call or flush, or the lost master, in words
};

class CJobEndWire {
 public:
  virtual ~CJobEndWire() = default;
  // An empty control message (kGoodbyeKind, kLeavingKind, kReleaseKind).
  virtual void PostControl(int destination, BYTE kind) = 0;
  // No more sends from the senders' queue.
  virtual void CloseSends() = 0;
  // No more messages for Receive; `reason` (if any) says why.
  virtual void CloseReceive(const std::string& reason) = 0;
  // Whether a message of `peer` is half received.
  virtual bool Arriving(int peer) const = 0;
  // Finalizes the library; the error in words, "" when it succeeded.
  virtual std::string Finalize() = 0;
  // The machine has ended; JobEnd's Result() holds how.
  virtual void Ended() = 0;
};

// What a round found.
struct JobRound {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now;
  bool finishRequested = false;
  Clock::time_point finishDeadline;
  bool terminationNoted = false;   // the launcher is ending the job on this process
  bool sendsInFlight = false;      // sends posted and not completed
  bool queueEmpty = true;          // nothing waiting in the senders' queue
  bool sentExceptToLost = false;   // master: the queue empty and every send completed but those to lost workers
};

struct JobEndTimes {
  std::chrono::milliseconds rollCall{300};
  std::chrono::milliseconds leavingFlush{200};  // a leaving worker's last word
  std::chrono::milliseconds peerSilence{0};     // for the messages; CPeerLiveness judges
  std::chrono::milliseconds keepaliveInterval{250};
};

class CJobEnd {
 public:
  enum class Phase { kRunning, kDraining, kGoodbye, kReleasing, kRollCall, kEnded };
  using Clock = std::chrono::steady_clock;

  CJobEnd(int rank, int size, const JobEndTimes& times, CPeerLiveness& peers)
      : m_rank(rank), m_size(size), m_times(times), m_peers(peers) {}

  // A message of `kind` (the wire's 0..255; anything else is ignored) came
  // from `source` at `now`: workers hear only the master; anything heard
  // counts for the peer's liveness; the transport's own kinds go to the
  // machine. True when it is a message for Receive (a CMessageKind, while
  // Delivering).
  bool Arrived(int source, int kind, Clock::time_point now);
  // What arrived.
  void Goodbye(int worker) { m_goodbyes.insert(worker); }
  void Leaving(int worker) { m_leavings.insert(worker); }
  void Released() { m_released = true; }
  // The first error wins; the machine ends on it at its next step.
  void Fail(const std::string& error) {
    if (m_error.empty()) m_error = error;
  }

  void Advance(const JobRound& round, CJobEndWire& wire);
  // Ends at once: the transport gave up (the library ended the process's
  // part, or the thread leaves).
  void End(bool finalized, bool terminated, CJobEndWire& wire);

  Phase GetPhase() const { return m_phase; }
  // Messages for Receive flow while the job runs and drains.
  bool Delivering() const { return m_phase == Phase::kRunning || m_phase == Phase::kDraining; }
  const std::string& Error() const { return m_error; }
  const JobEndResult& Result() const { return m_result; }

 private:
  void CheckPeers(Clock::time_point now, CJobEndWire& wire);
  void Drain(const JobRound& round, CJobEndWire& wire);
  // Finalizes once `ready`; at the deadline ends failing with `late`.
  void FinalizeWhen(bool ready, const JobRound& round, const char* late, CJobEndWire& wire);
  void RollCall(const JobRound& round, CJobEndWire& wire);
  std::string SilenceText(const std::vector<int>& nodes, Clock::time_point now) const;

  const int m_rank;
  const int m_size;
  const JobEndTimes m_times;
  CPeerLiveness& m_peers;
  Phase m_phase = Phase::kRunning;
  std::set<int> m_goodbyes;
  std::set<int> m_leavings;
  bool m_released = false;
  Clock::time_point m_rollCallStart{};
  Clock::time_point m_rollCallEnd{};
  std::string m_error;
  JobEndResult m_result;
};

// "node 3", "nodes 1, 4".
std::string NodeList(const std::vector<int>& nodes);

}  // namespace host
