#include "host/transport/mpi/mpi_transport.h"

#include <mpi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "host/base/seconds_text.h"
#include "host/transport/comm_control.h"
#include "host/transport/in_process_transport.h"
#include "host/transport/job_end.h"
#include "host/transport/keepalives.h"
#include "host/transport/peer_liveness.h"
#include "host/transport/queued_endpoints.h"
#include "host/transport/send_queue.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// A message's tag is kTagBase + its kind (0..255), on the transport's own
// duplicate of MPI_COMM_WORLD.
constexpr int kTagBase = 0x5300;
constexpr int kMaxProbesPerRound = 64;
constexpr std::chrono::milliseconds kLeavingFlush{200};  // a leaving worker's last word
// The communication thread counts as stuck in an MPI call after this long
// without a round (Open MPI blocks a process that reports a peer's broken
// connection until the launcher answers, which it may not before its kill).
constexpr std::chrono::milliseconds kStuckAfter{200};

std::atomic<bool> g_terminationNoted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the termination flag is set from a signal handler");

std::string MpiErrorText(const char* call, int code) {
  char text[MPI_MAX_ERROR_STRING] = {};
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) length = 0;
  return std::string(call) + " failed: " + std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

using Payload = std::shared_ptr<const std::vector<BYTE>>;

Payload Empty() { return std::make_shared<const std::vector<BYTE>>(); }

}  // namespace

class CMpiTransport::CImpl final : private CJobEndWire {
 public:
  explicit CImpl(const MpiTransportSettings& settings)
      : m_settings(settings),
        m_control(settings.rollCall, kStuckAfter, Clock::now()),
        m_sends({settings.sendCapacity, settings.sendCapacityBytes}, [this] { m_control.WakeForSends(); }) {}

  // --- called by the process's other threads -------------------------------

  using StartResult = CCommControl::StartResult;

  StartResult StartThread(std::string* error) {
    m_thread = std::thread([this] { Run(); });
    const StartResult started = m_control.WaitStart(m_settings.startTimeout, error);
    if (started == StartResult::kHung) {
      *error = "MPI did not start within " + SecondsText(m_settings.startTimeout) + " s (a rank of the job is stopped, or missing)";
      m_thread.detach();  // still inside MPI_Init_thread; it keeps this object
    } else if (started == StartResult::kFailed) {
      m_thread.join();
    } else {
      m_master.emplace(m_size, m_sends, m_received, m_control, [this](std::chrono::milliseconds wait) {
        if (!g_terminationNoted.load()) return wait;
        TerminationUnanswered();
        return std::min(wait, std::chrono::milliseconds(50));
      });
      m_worker.emplace(m_rank, m_sends, m_received);
    }
    return started;
  }

  void StopThread() {
    m_control.RequestLeave();
    if (m_thread.joinable()) m_thread.join();
  }

  MpiFinishResult Finish(std::chrono::milliseconds grace) {
    if (m_rank == 0) {
      // After everything the master sent: the job is over.
      const Payload finish = Empty();
      for (int r = 1; r < m_size; ++r) m_sends.Push(QueuedSend{r, static_cast<BYTE>(CMessageKind::kFinish), finish});
    }
    m_control.RequestFinish(Clock::now() + grace);
    // While the launcher ends the job the thread may be stuck in an MPI
    // call until the kill: then the process leaves without it.
    for (;;) {
      if (std::optional<MpiFinishResult> result = m_control.WaitEnded(std::chrono::milliseconds(100))) return *result;
      if (g_terminationNoted.load() && m_control.StuckPastRollCall(Clock::now())) {
        MpiFinishResult stuck;
        stuck.terminated = true;
        stuck.error = "the MPI library did not return";
        return stuck;
      }
    }
  }

  [[noreturn]] void Abort(int code) {
    m_control.RequestAbort(code);
    // MPI_Abort ends this process too; should the thread be gone already,
    // end it here with the same code.
    m_control.WaitThreadLeft(std::chrono::seconds(30));
    std::_Exit(code);
  }

  // The master's receiving thread, while the launcher ends the job: when the
  // communication thread is stuck in an MPI call past the roll call, no
  // worker can be heard and its verdict will not come; the Receive queue is
  // closed with a reason that blames none.
  void TerminationUnanswered() {
    const std::optional<Clock::duration> stuck = m_control.Unanswered(Clock::now());
    if (!stuck) return;
    if (m_control.SetClosedReason("the launcher is ending the job; this node's MPI library has not returned for " +
                                  TenthsOfSecondsText(*stuck) +
                                  " s (it blocks once a peer's connection breaks), so no worker can be heard"))
      m_received.Close();
  }

  int Rank() const { return m_rank; }
  int Size() const { return m_size; }
  const std::vector<std::string>& RankHosts() const { return m_rankHosts; }
  CMasterEndpoint& Master() { return *m_master; }
  CWorkerEndpoint& Worker() { return *m_worker; }

 private:
  struct Outgoing {
    int destination;
    BYTE kind;
    Payload payload;
    bool counted = false;  // from the senders' queue: takes a place of its capacity
  };
  struct Incoming {
    int tag;
    std::vector<BYTE> bytes;
    MPI_Request request;
  };
  // --- the communication thread --------------------------------------------

  void Run() {
    int provided = MPI_THREAD_SINGLE;
    int rc = MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided);
    if (rc != MPI_SUCCESS) return StartFailed(MpiErrorText("MPI_Init_thread", rc), false);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int rank = 0, size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    rc = MPI_Comm_dup(MPI_COMM_WORLD, &m_comm);
    if (rc != MPI_SUCCESS) return StartFailed(MpiErrorText("MPI_Comm_dup", rc), true);
    MPI_Comm_set_errhandler(m_comm, MPI_ERRORS_RETURN);
    m_rank = rank;
    m_size = size;
    if (provided < MPI_THREAD_FUNNELED)
      return StartFailed("the MPI library gives only MPI_THREAD_SINGLE; this program needs at least MPI_THREAD_FUNNELED "
                         "(one thread makes every MPI call while the plugin's threads compute)",
                         true);
    if (size > 0x10000) return StartFailed("a world of " + std::to_string(size) + " ranks: node ids are 16-bit, at most 65536 ranks", true);
    // Every rank's host, gathered on rank 0 once (for the run's report):
    // MPI_MAX_PROCESSOR_NAME bytes a rank, NUL-terminated.
    {
      std::vector<char> name(MPI_MAX_PROCESSOR_NAME + 1, '\0');
      int length = 0;
      if (MPI_Get_processor_name(name.data(), &length) != MPI_SUCCESS) name[0] = '\0';
      std::vector<char> all(rank == 0 ? name.size() * static_cast<std::size_t>(size) : 0);
      rc = MPI_Gather(name.data(), static_cast<int>(name.size()), MPI_CHAR, all.data(), static_cast<int>(name.size()), MPI_CHAR, 0,
                      m_comm);
      if (rc != MPI_SUCCESS) return StartFailed(MpiErrorText("MPI_Gather", rc), true);
      for (std::size_t r = 0; rank == 0 && r < static_cast<std::size_t>(size); ++r) m_rankHosts.emplace_back(all.data() + r * name.size());
    }
    for (int r = rank == 0 ? 1 : 0; r < (rank == 0 ? size : 1); ++r) m_peerRanks.push_back(r);
    m_end.emplace(rank, size,
                  JobEndTimes{m_settings.rollCall, kLeavingFlush, m_settings.peerSilence, m_settings.keepaliveInterval},
                  m_peers);
    m_control.Started();
    Loop();
    m_control.ThreadLeft();
  }

  void StartFailed(std::string error, bool finalize) {
    if (finalize) {
      if (m_comm != MPI_COMM_NULL) MPI_Comm_free(&m_comm);
      MPI_Finalize();
    }
    m_control.StartFailed(std::move(error));
  }

  void Loop() {
    auto sleep = m_settings.idleSleepMin;
    for (;;) {
      const CommRequests requests = m_control.Requests();
      if (requests.abort) {
        MPI_Abort(MPI_COMM_WORLD, requests.abortCode);
        std::_Exit(requests.abortCode);
      }
      if (requests.leave) return;
      // After the flags: every send queued before a Finish is taken with it.
      std::deque<QueuedSend> fresh = m_sends.TakeAll();

      m_control.RoundAt(Clock::now());
      bool active = false;
      if (m_end->GetPhase() != CJobEnd::Phase::kEnded) {
        for (QueuedSend& q : fresh) {
          active = true;
          PostSend(Outgoing{q.destination, q.kind, std::move(q.payload), true});
        }
        active |= CompleteSends();
        active |= ProbeAndReceive();
        active |= SendKeepalives();
        Advance(requests);
      } else if (!fresh.empty()) {
        Dropped(fresh);
      }

      FlushDelivered();
      // A round that did something is followed by another at once: waiting
      // only when nothing moved keeps bursts fast and idle ranks quiet.
      if (active) {
        sleep = m_settings.idleSleepMin;
        continue;
      }
      sleep = std::min(sleep * 2, m_sendRequests.empty() && m_receives.empty() ? m_settings.idleSleepMax
                                                                               : m_settings.busySleepMax);
      m_control.Idle(sleep, requests, [this] {
        return !m_sends.Empty() || (g_terminationNoted.load() && m_end->GetPhase() == CJobEnd::Phase::kRunning);
      });
    }
  }

  // While the job runs (host/transport/keepalives.h); a worker's goodbye
  // is its last word: none after it.
  bool SendKeepalives() {
    if (!m_end->Delivering()) return false;
    const std::vector<int> due = m_keepalives.Due(Clock::now(), m_peerRanks, m_peers);
    for (int r : due) PostSend(Outgoing{r, kAliveKind, Empty()});
    return !due.empty();
  }

  // Every send has completed but those to lost workers, which may never.
  bool SentExceptToLost() {
    if (!PendingHandoffEmpty()) return false;
    for (const Outgoing& o : m_sendItems)
      if (!m_peers.Lost(o.destination)) return false;
    return true;
  }

  // One step of the job's end (host/transport/job_end.h).
  void Advance(const CommRequests& requests) {
    JobRound round;
    round.now = Clock::now();
    round.finishRequested = requests.finish;
    round.finishDeadline = requests.finishDeadline;
    round.terminationNoted = g_terminationNoted.load();
    round.sendsInFlight = !m_sendRequests.empty();
    round.queueEmpty = PendingHandoffEmpty();
    round.sentExceptToLost = m_rank == 0 && SentExceptToLost();
    m_end->Advance(round, *this);
  }

  bool PendingHandoffEmpty() const { return m_sends.Empty(); }

  void PostSend(Outgoing o) {
    MPI_Request request = MPI_REQUEST_NULL;
    const int rc = MPI_Isend(o.payload->data(), static_cast<int>(o.payload->size()), MPI_BYTE, o.destination,
                             kTagBase + o.kind, m_comm, &request);
    if (rc != MPI_SUCCESS) {
      Broken(MpiErrorText("MPI_Isend", rc) + " (to node " + std::to_string(o.destination) + ")");
      if (o.counted) SendsDone(1, o.payload->size());
      return;
    }
    m_sendRequests.push_back(request);
    m_sendItems.push_back(std::move(o));
  }

  bool CompleteSends() {
    if (m_sendRequests.empty()) return false;
    std::vector<int> done(m_sendRequests.size());
    int count = 0;
    const int rc = MPI_Testsome(static_cast<int>(m_sendRequests.size()), m_sendRequests.data(), &count, done.data(),
                                MPI_STATUSES_IGNORE);
    if (rc != MPI_SUCCESS) {
      Broken(MpiErrorText("MPI_Testsome", rc));
      return false;
    }
    if (count == MPI_UNDEFINED || count == 0) return false;
    std::size_t counted = 0, bytes = 0;
    for (int i = 0; i < count; ++i) {
      const Outgoing& o = m_sendItems[static_cast<std::size_t>(done[static_cast<std::size_t>(i)])];
      if (o.kind == kAliveKind) m_keepalives.Completed(o.destination);
      if (!o.counted) continue;
      ++counted;
      bytes += o.payload->size();
    }
    // Completed requests are MPI_REQUEST_NULL now; keep the rest in order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_sendRequests.size(); ++i) {
      if (m_sendRequests[i] == MPI_REQUEST_NULL) continue;
      m_sendRequests[kept] = m_sendRequests[i];
      m_sendItems[kept] = std::move(m_sendItems[i]);
      ++kept;
    }
    m_sendRequests.resize(kept);
    m_sendItems.resize(kept);
    SendsDone(counted, bytes);
    return true;
  }

  void SendsDone(std::size_t count, std::size_t bytes) { m_sends.Done(count, bytes); }

  void Dropped(const std::deque<QueuedSend>& items) {
    std::size_t bytes = 0;
    for (const QueuedSend& q : items) bytes += q.payload->size();
    SendsDone(items.size(), bytes);
  }

  bool ProbeAndReceive() {
    bool active = false;
    for (int i = 0; i < kMaxProbesPerRound; ++i) {
      int flag = 0;
      MPI_Message message = MPI_MESSAGE_NULL;
      MPI_Status status{};
      int rc = MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, m_comm, &flag, &message, &status);
      if (rc != MPI_SUCCESS) {
        Broken(MpiErrorText("MPI_Improbe", rc));
        break;
      }
      if (!flag) break;
      int count = 0;
      MPI_Get_count(&status, MPI_BYTE, &count);
      Incoming in;
      in.tag = status.MPI_TAG;
      in.bytes.resize(static_cast<std::size_t>(std::max(count, 0)));
      rc = MPI_Imrecv(in.bytes.empty() ? nullptr : in.bytes.data(), count, MPI_BYTE, &message, &in.request);
      if (rc != MPI_SUCCESS) {
        Broken(MpiErrorText("MPI_Imrecv", rc) + " (from node " + std::to_string(status.MPI_SOURCE) + ")");
        break;
      }
      // Matched: the message has begun to arrive (a large one takes long
      // to complete behind a slow link).
      m_peers.Heard(status.MPI_SOURCE, Clock::now(), false);
      m_receives[status.MPI_SOURCE].push_back(std::move(in));
      active = true;
    }
    // Deliver each source's messages in the order they were matched: a large
    // message completes after a small one behind it.
    for (auto it = m_receives.begin(); it != m_receives.end();) {
      auto& queue = it->second;
      while (!queue.empty()) {
        int done = 0;
        const int rc = MPI_Test(&queue.front().request, &done, MPI_STATUS_IGNORE);
        if (rc != MPI_SUCCESS) {
          Broken(MpiErrorText("MPI_Test", rc) + " (receiving from node " + std::to_string(it->first) + ")");
          return active;
        }
        if (!done) break;
        Deliver(it->first, queue.front().tag - kTagBase, std::move(queue.front().bytes));
        queue.pop_front();
        active = true;
      }
      it = queue.empty() ? m_receives.erase(it) : std::next(it);
    }
    return active;
  }

  void Deliver(int source, int kind, std::vector<BYTE> bytes) {
    if (!m_end->Arrived(source, kind, Clock::now())) return;
    CNodeMessage message;
    message.kind = static_cast<CMessageKind>(kind);
    message.wNode = static_cast<WORD>(source);
    message.data = std::move(bytes);
    m_delivered.push_back(std::move(message));
  }

  // Hands the round's messages to Receive at once: one wake-up of the
  // receiving thread per round rather than per message.
  void FlushDelivered() {
    if (m_delivered.empty()) return;
    m_received.PushAll(m_delivered);
    m_delivered.clear();
  }

  void Broken(const std::string& error) {
    m_end->Fail(error);
    CloseSends();
    CloseReceive(m_end->Error());
  }

  // --- what the job's end asks of the wire ---------------------------------

  void PostControl(int destination, BYTE kind) override { PostSend(Outgoing{destination, kind, Empty()}); }

  void CloseSends() override { m_sends.Close(); }

  void CloseReceive(const std::string& reason) override {
    FlushDelivered();
    m_control.SetClosedReason(reason);
    m_received.Close();
  }

  bool Arriving(int peer) const override {
    const auto arriving = m_receives.find(peer);
    return arriving != m_receives.end() && !arriving->second.empty();
  }

  std::string Finalize() override {
    FlushDelivered();
    m_received.Close();
    if (m_comm != MPI_COMM_NULL) MPI_Comm_free(&m_comm);
    const int rc = MPI_Finalize();
    return rc == MPI_SUCCESS ? std::string() : MpiErrorText("MPI_Finalize", rc);
  }

  void Ended() override { m_control.Ended(m_end->Result()); }

  const MpiTransportSettings m_settings;
  std::thread m_thread;
  int m_rank = 0;
  int m_size = 0;
  std::vector<std::string> m_rankHosts;  // rank 0: every rank's host, by rank; written before the start returns

  CCommControl m_control;  // what the other threads and the communication thread tell each other
  CMessageQueue m_received;

  // The communication thread's own.
  std::vector<MPI_Request> m_sendRequests;
  std::vector<Outgoing> m_sendItems;  // keeps each in-flight send's bytes alive
  MPI_Comm m_comm = MPI_COMM_NULL;  // MPI_COMM_WORLD's duplicate: this transport's messages only
  std::map<int, std::deque<Incoming>> m_receives;
  std::vector<CNodeMessage> m_delivered;  // received this round, not yet handed to Receive
  CPeerLiveness m_peers{m_settings.peerSilence, Clock::now()};  // master: the workers; a worker: the master
  std::optional<CJobEnd> m_end;                   // from MPI's start
  std::vector<int> m_peerRanks;  // master: 1..size-1; a worker: 0
  CKeepalives m_keepalives{m_settings.keepaliveInterval};

  CSendQueue m_sends;  // the senders' messages on their way to the communication thread

  std::optional<CQueuedMaster> m_master;  // from the start
  std::optional<CQueuedWorker> m_worker;
};

std::unique_ptr<CMpiTransport> CMpiTransport::Start(const MpiTransportSettings& settings, std::string* error,
                                                    bool* hung) {
  auto impl = std::make_unique<CImpl>(settings);
  *hung = false;
  switch (impl->StartThread(error)) {
    case CImpl::StartResult::kStarted:
      break;
    case CImpl::StartResult::kFailed:
      return nullptr;
    case CImpl::StartResult::kHung:
      // The thread still uses the object; the process must end without it.
      *hung = true;
      static_cast<void>(impl.release());
      return nullptr;
  }
  return std::unique_ptr<CMpiTransport>(new CMpiTransport(std::move(impl)));
}

CMpiTransport::CMpiTransport(std::unique_ptr<CImpl> impl) : m_impl(std::move(impl)) {}

CMpiTransport::~CMpiTransport() { m_impl->StopThread(); }

int CMpiTransport::Rank() const { return m_impl->Rank(); }
int CMpiTransport::Size() const { return m_impl->Size(); }
const std::vector<std::string>& CMpiTransport::RankHosts() const { return m_impl->RankHosts(); }

CMasterEndpoint& CMpiTransport::Master() { return m_impl->Master(); }
CWorkerEndpoint& CMpiTransport::Worker() { return m_impl->Worker(); }

MpiFinishResult CMpiTransport::Finish(std::chrono::milliseconds grace) { return m_impl->Finish(grace); }

void CMpiTransport::Abort(int code) { m_impl->Abort(code); }

void CMpiTransport::NoteTermination() noexcept { g_terminationNoted.store(true); }

bool CMpiTransport::TerminationNoted() noexcept { return g_terminationNoted.load(); }

}  // namespace host
