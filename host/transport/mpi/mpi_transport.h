// The transport of a node run whose nodes are the ranks of one MPI world:
// rank 0 is the master node, ranks 1..W are the worker nodes, and a node's
// id is its rank.
//
// One communication thread per process makes every MPI call, from
// MPI_Init_thread to MPI_Finalize or MPI_Abort, so the library need only
// give MPI_THREAD_FUNNELED (SERIALIZED is asked for). The plugin's threads
// never call MPI: Send and Broadcast copy the message into a bounded queue
// that the thread drains into non-blocking sends (a sender blocks while
// `sendCapacity` messages or `sendCapacityBytes` bytes are queued or in
// flight), and what arrives is matched, received and handed to the
// endpoint's Receive queue, a round's messages at once. Between
// rounds the thread waits on a condition with a backoff from idleSleepMin to
// idleSleepMax (shorter while requests are in flight), so an idle rank costs
// the compute threads almost nothing; a Send wakes it at once.
//
// Wire format: every message is one MPI_BYTE message on the transport's
// duplicate of MPI_COMM_WORLD, its payload that of host/transport/node_messages.h
// and its tag kTagBase + the CMessageKind. The sender's node id is the
// message's source rank, never a payload field. Four kinds belong to the
// transport and never reach Receive: kGoodbye (worker -> master: done
// sending), kRelease (master -> worker: finalize now), kLeaving (worker ->
// master: the launcher is ending this process) and kAlive (both ways, empty,
// every keepaliveInterval while the job runs: the sender is there). Messages
// are matched with MPI_ANY_TAG, so MPI's non-overtaking rule keeps each
// sender's messages in order whatever their kinds.
//
// Lost peers: with peerSilence set, a rank that has heard a peer's kAlive
// and then hears nothing at all from it for peerSilence counts it as lost
// (its machine or link is down, or it is stopped). The limit holds only for
// peers that sent a kAlive, so a peer without keepalives is never judged by
// it. A worker that loses the master closes its Receive queue and ends
// (Finish returns at once, masterLost set); the master that loses a worker
// during the run closes its Receive queue with a reason naming it, and at
// Finish waits for nobody's goodbye but the others'.
//
// Ending (the state machine: host/transport/job_end.h):
//   Finish (normal end): the master tells every worker kFinish, sends what
//   is queued and waits up to `grace` for every worker's kGoodbye (for a
//   lost worker it does not wait); with all of them it releases the workers
//   and finalizes, otherwise it returns the silent and lost ones and
//   finalizes nothing (the caller then aborts the job). A
//   worker sends what is queued and kGoodbye, and finalizes once released.
//   No rank is inside MPI_Finalize while an abort may still come: Open MPI's
//   launcher can crash or hang when one does.
//   Termination (NoteTermination, from the SIGTERM handler: the launcher is
//   ending the job because a process died, or it was interrupted): a worker
//   sends kLeaving and closes; the master holds a roll call of up to
//   `rollCall` (the launcher kills about a second after its SIGTERM), during
//   the run or during Finish: a worker is accounted for once anything of it
//   arrives after the roll call began (its kLeaving, a keepalive, the start
//   of a result). Of the others it names only those that went silent: lost
//   ones, and those with nothing for more than twice keepaliveInterval and
//   more than half again their longest quiet spell so far and no message
//   half received (so a worker whose results crawl over a slow link is not
//   blamed). The verdict closes the Receive queue as its
//   reason, and Finish returns it as terminationReason when no Receive took
//   it; nothing is finalized. A kLeaving that comes before the master's own
//   SIGTERM (one worker was sent the signal) starts the same roll call.
//   After a termination sends are dropped and Finish returns at once.
//   Open MPI blocks the thread inside an MPI call once it reports a peer's
//   broken connection (until the launcher answers, which it may not before
//   its kill): when the master's communication thread has been stuck for
//   longer than the roll call, Receive closes the queue itself with a
//   reason that blames no worker (none can be heard), and Finish returns
//   `terminated` without the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/transport/job_end.h"
#include "host/transport/transport.h"

namespace host {

struct MpiTransportSettings {
  std::size_t sendCapacity = 1024;            // messages queued or in flight
  std::size_t sendCapacityBytes = 16u << 20;  // and their bytes (a larger message goes alone)
  std::chrono::microseconds idleSleepMin{20};
  std::chrono::microseconds idleSleepMax{4000};
  std::chrono::microseconds busySleepMax{100};  // while sends or receives are in flight
  std::chrono::milliseconds rollCall{500};
  std::chrono::milliseconds startTimeout{30000};  // for MPI_Init_thread, which waits for every rank
  std::chrono::milliseconds keepaliveInterval{250};  // kAlive to each peer, one in flight at a time
  std::chrono::milliseconds peerSilence{0};          // a peer silent this long is lost; 0: never
};

using MpiFinishResult = JobEndResult;

class CMpiTransport {
 public:
  // Starts the communication thread and waits until it has initialised MPI.
  // Null with *error when MPI cannot start or gives less than FUNNELED (the
  // library is then finalized again), or when MPI_Init_thread has not
  // returned within startTimeout: then *hung is set, the thread is left in
  // MPI and the process must end without touching MPI (std::_Exit).
  static std::unique_ptr<CMpiTransport> Start(const MpiTransportSettings& settings, std::string* error, bool* hung);
  // Joins the thread; Finish or Abort must have been called.
  ~CMpiTransport();
  CMpiTransport(const CMpiTransport&) = delete;
  CMpiTransport& operator=(const CMpiTransport&) = delete;

  int Rank() const;
  int Size() const;
  // Rank 0: the host (MPI processor name) of every rank, by rank; empty on
  // the other ranks.
  const std::vector<std::string>& RankHosts() const;

  CMasterEndpoint& Master();  // rank 0
  CWorkerEndpoint& Worker();  // ranks 1..Size()-1

  MpiFinishResult Finish(std::chrono::milliseconds grace);
  // Ends every process of the job with `code` (MPI_Abort); does not return.
  [[noreturn]] void Abort(int code);

  // Async-signal-safe: the launcher is ending the job.
  static void NoteTermination() noexcept;
  static bool TerminationNoted() noexcept;

 private:
  class CImpl;
  explicit CMpiTransport(std::unique_ptr<CImpl> impl);
  std::unique_ptr<CImpl> m_impl;
};

}  // namespace host
