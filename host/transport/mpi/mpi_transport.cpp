#include "host/transport/mpi/mpi_transport.h"

#include <mpi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/transport/in_process_transport.h"
#include "host/base/seconds_text.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// A message's tag is kTagBase + its kind (0..255), on the transport's own
// duplicate of MPI_COMM_WORLD.
constexpr int kTagBase = 0x5300;
constexpr int kMaxProbesPerRound = 64;
constexpr std::chrono::milliseconds kLeavingFlush{200};  // a leaving worker's last word

// The transport's own kinds, outside CMessageKind's range.
constexpr BYTE kGoodbye = 0xF0;
constexpr BYTE kLeaving = 0xF1;
constexpr BYTE kRelease = 0xF2;
constexpr BYTE kAlive = 0xF3;

std::atomic<bool> g_terminationNoted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the termination flag is set from a signal handler");

std::string MpiErrorText(const char* call, int code) {
  char text[MPI_MAX_ERROR_STRING] = {};
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) length = 0;
  return std::string(call) + " failed: " + std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

std::string NodeList(const std::vector<int>& nodes) {
  std::string text = nodes.size() == 1 ? "node " : "nodes ";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? ", " : "") + std::to_string(nodes[i]);
  return text;
}

using Payload = std::shared_ptr<const std::vector<BYTE>>;

Payload Copy(const CNodeMessage& message) { return std::make_shared<const std::vector<BYTE>>(message.data); }

Payload Empty() { return std::make_shared<const std::vector<BYTE>>(); }

}  // namespace

class CMpiTransport::CImpl {
 public:
  explicit CImpl(const MpiTransportSettings& settings) : m_settings(settings), m_master(*this), m_worker(*this) {}

  // --- called by the process's other threads -------------------------------

  enum class StartResult { kStarted, kFailed, kHung };

  StartResult StartThread(std::string* error) {
    m_thread = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, m_settings.startTimeout, [&] { return m_phase != Phase::kStarting; })) {
      *error = "MPI did not start within " + SecondsText(m_settings.startTimeout) + " s (a rank of the job is stopped, or missing)";
      lock.unlock();
      m_thread.detach();  // still inside MPI_Init_thread; it keeps this object
      return StartResult::kHung;
    }
    if (m_phase == Phase::kStartFailed) {
      *error = m_startError;
      lock.unlock();
      m_thread.join();
      return StartResult::kFailed;
    }
    return StartResult::kStarted;
  }

  void StopThread() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_leaveThread = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Blocks while the queued and in-flight sends fill sendCapacity messages
  // or sendCapacityBytes bytes (a larger message goes alone).
  void Enqueue(int destination, BYTE kind, Payload payload) {
    const std::size_t bytes = payload->size();
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      const auto room = [&] {
        return m_sendsClosed || m_pending == 0 ||
               (m_pending < m_settings.sendCapacity && m_pendingBytes + bytes <= m_settings.sendCapacityBytes);
      };
      if (!room()) {
        ++m_roomWaiters;
        m_room.wait(lock, room);
        --m_roomWaiters;
      }
      if (m_sendsClosed) return;
      wake = m_handoff.empty() && m_commWaiting;
      m_handoff.push_back(Outgoing{destination, kind, std::move(payload), true});
      ++m_pending;
      m_pendingBytes += bytes;
    }
    if (wake) m_wake.notify_one();
  }

  MpiFinishResult Finish(std::chrono::milliseconds grace) {
    if (m_rank == 0) {
      // After everything the master sent: the job is over.
      const Payload finish = Empty();
      for (int r = 1; r < m_size; ++r) Enqueue(r, static_cast<BYTE>(CMessageKind::kFinish), finish);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_finishRequested) {
      m_finishRequested = true;
      m_finishDeadline = Clock::now() + grace;
    }
    lock.unlock();
    m_wake.notify_all();
    lock.lock();
    m_changed.wait(lock, [&] { return m_ended; });
    return m_result;
  }

  [[noreturn]] void Abort(int code) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_abortRequested = true;
      m_abortCode = code;
    }
    m_wake.notify_all();
    // MPI_Abort ends this process too; should the thread be gone already,
    // end it here with the same code.
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_threadLeft; });
    }
    std::_Exit(code);
  }

  int Rank() const { return m_rank; }
  int Size() const { return m_size; }
  int Provided() const { return m_provided; }
  CMasterEndpoint& Master() { return m_master; }
  CWorkerEndpoint& Worker() { return m_worker; }

 private:
  struct Outgoing {
    int destination;
    BYTE kind;
    Payload payload;
    bool counted = false;  // handed over through Enqueue: takes a place of the send capacity
  };
  struct Incoming {
    int tag;
    std::vector<BYTE> bytes;
    MPI_Request request;
  };
  // kDraining: sending what is queued (master: and collecting goodbyes);
  // kGoodbye: a worker waits for the master's release; kReleasing: the
  // master sends the releases. Nobody finalizes before every worker has
  // said goodbye, so that an abort never meets a rank inside MPI_Finalize
  // (Open MPI's launcher can crash or hang on that).
  enum class Phase { kStarting, kStartFailed, kRunning, kRollCall, kDraining, kGoodbye, kReleasing, kEnded };

  class CMaster final : public CMasterEndpoint {
   public:
    explicit CMaster(CImpl& impl) : m_impl(impl) {}
    std::vector<WORD> WorkerIds() const override {
      std::vector<WORD> ids;
      for (int r = 1; r < m_impl.m_size; ++r) ids.push_back(static_cast<WORD>(r));
      return ids;
    }
    void Broadcast(const CNodeMessage& message) override {
      const Payload payload = Copy(message);  // one copy shared by every worker's send
      for (int r = 1; r < m_impl.m_size; ++r) m_impl.Enqueue(r, static_cast<BYTE>(message.kind), payload);
    }
    CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
      return m_impl.m_received.Pop(wait, out);
    }
    std::string ClosedReason() const override {
      std::lock_guard<std::mutex> lock(m_impl.m_mutex);
      return m_impl.m_closedReason;
    }

   private:
    CImpl& m_impl;
  };

  class CWorker final : public CWorkerEndpoint {
   public:
    explicit CWorker(CImpl& impl) : m_impl(impl) {}
    WORD NodeId() const override { return static_cast<WORD>(m_impl.m_rank); }
    void Send(const CNodeMessage& message) override {
      m_impl.Enqueue(0, static_cast<BYTE>(message.kind), Copy(message));
    }
    CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
      return m_impl.m_received.Pop(wait, out);
    }

   private:
    CImpl& m_impl;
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
    m_provided = provided;
    m_rank = rank;
    m_size = size;
    if (provided < MPI_THREAD_FUNNELED)
      return StartFailed("the MPI library gives only MPI_THREAD_SINGLE; this program needs at least MPI_THREAD_FUNNELED "
                         "(one thread makes every MPI call while the plugin's threads compute)",
                         true);
    if (size > 0x10000) return StartFailed("a world of " + std::to_string(size) + " ranks: node ids are 16-bit, at most 65536 ranks", true);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_phase = Phase::kRunning;
    }
    m_changed.notify_all();
    Loop();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_threadLeft = true;
    }
    m_changed.notify_all();
  }

  void StartFailed(std::string error, bool finalize) {
    if (finalize) {
      if (m_comm != MPI_COMM_NULL) MPI_Comm_free(&m_comm);
      MPI_Finalize();
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_startError = std::move(error);
      m_phase = Phase::kStartFailed;
    }
    m_changed.notify_all();
  }

  void Loop() {
    auto sleep = m_settings.idleSleepMin;
    for (;;) {
      std::deque<Outgoing> fresh;
      bool finishRequested = false, abortRequested = false, leave = false;
      int abortCode = 1;
      Clock::time_point finishDeadline;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        fresh.swap(m_handoff);
        finishRequested = m_finishRequested;
        finishDeadline = m_finishDeadline;
        abortRequested = m_abortRequested;
        abortCode = m_abortCode;
        leave = m_leaveThread;
      }
      if (abortRequested) {
        MPI_Abort(MPI_COMM_WORLD, abortCode);
        std::_Exit(abortCode);
      }
      if (leave) return;

      bool active = false;
      if (m_phase != Phase::kEnded) {
        for (Outgoing& o : fresh) {
          active = true;
          PostSend(std::move(o));
        }
        active |= CompleteSends();
        active |= ProbeAndReceive();
        active |= SendKeepalives();
        Advance(finishRequested, finishDeadline);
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
      std::unique_lock<std::mutex> lock(m_mutex);
      m_commWaiting = true;
      m_wake.wait_for(lock, sleep, [&] {
        return !m_handoff.empty() || m_abortRequested || m_leaveThread || (m_finishRequested != finishRequested) ||
               (g_terminationNoted.load() && m_phase == Phase::kRunning);
      });
      m_commWaiting = false;
    }
  }

  // One kAlive to each peer every keepaliveInterval while the job runs, at
  // most one in flight per peer (a stopped or cut-off peer does not pile
  // them up). A worker's goodbye is its last word: none after it.
  bool SendKeepalives() {
    if (m_settings.keepaliveInterval.count() <= 0) return false;
    if (m_phase != Phase::kRunning && m_phase != Phase::kDraining) return false;
    const auto now = Clock::now();
    if (now - m_lastKeepalive < m_settings.keepaliveInterval) return false;
    m_lastKeepalive = now;
    bool posted = false;
    for (int r = m_rank == 0 ? 1 : 0; r < (m_rank == 0 ? m_size : 1); ++r) {
      if (m_aliveInFlight.count(r) || m_lost.count(r)) continue;
      m_aliveInFlight.insert(r);
      PostSend(Outgoing{r, kAlive, Empty()});
      posted = true;
    }
    return posted;
  }

  // Peers silent for peerSilence after a kAlive of theirs. A worker that
  // loses the master ends; the master that loses a worker while the run
  // goes on closes its Receive queue, naming it.
  void CheckPeers(Clock::time_point now) {
    if (m_settings.peerSilence.count() <= 0) return;
    const auto silentTooLong = [&](int r) {
      const auto heard = m_lastHeard.find(r);
      return m_aliveSeen.count(r) && heard != m_lastHeard.end() && now - heard->second >= m_settings.peerSilence;
    };
    if (m_rank != 0) {
      if (m_phase != Phase::kRunning && m_phase != Phase::kDraining && m_phase != Phase::kGoodbye) return;
      if (!silentTooLong(0)) return;
      m_error = "no word from the master for " + SecondsText(m_settings.peerSilence) +
                " s (its machine or the link to it is down, or it is stopped); ending this node";
      m_result.masterLost = true;
      CloseReceive(m_error);
      return End(false, false);
    }
    if (m_phase != Phase::kRunning && m_phase != Phase::kDraining) return;
    std::vector<int> fresh;
    for (int r = 1; r < m_size; ++r)
      if (!m_lost.count(r) && !m_goodbyes.count(r) && !m_leavings.count(r) && silentTooLong(r)) {
        m_lost.insert(r);
        fresh.push_back(r);
      }
    if (fresh.empty() || m_phase != Phase::kRunning) return;
    CloseReceive("no word from " + NodeList(fresh) + " for " + SecondsText(m_settings.peerSilence) + " s (" +
                 (fresh.size() == 1 ? "its machine or its link is down, or it is stopped)"
                                    : "their machines or links are down, or they are stopped)"));
  }

  // Every send has completed but those to lost workers, which may never.
  bool SentExceptToLost() {
    if (!PendingHandoffEmpty()) return false;
    for (const Outgoing& o : m_sendItems)
      if (!m_lost.count(o.destination)) return false;
    return true;
  }

  // The state machine of the ending; runs once per round.
  void Advance(bool finishRequested, Clock::time_point finishDeadline) {
    const auto now = Clock::now();
    CheckPeers(now);
    if (m_phase == Phase::kEnded) return;
    if ((m_phase == Phase::kDraining || m_phase == Phase::kGoodbye || m_phase == Phase::kReleasing) &&
        g_terminationNoted.load())
      return End(false, true);
    if (m_phase == Phase::kRunning && (g_terminationNoted.load() || (m_rank == 0 && !m_leavings.empty()))) {
      CloseSends();
      if (m_rank == 0) {
        m_phase = Phase::kRollCall;
        m_rollCallEnd = now + m_settings.rollCall;
      } else {
        PostSend(Outgoing{0, kLeaving, Empty()});
        CloseReceive("the launcher is ending the job");
        m_phase = Phase::kRollCall;
        m_rollCallEnd = now + kLeavingFlush;
      }
    }
    switch (m_phase) {
      case Phase::kRunning:
        if (!finishRequested) return;
        m_phase = Phase::kDraining;
        [[fallthrough]];
      case Phase::kDraining: {
        if (!m_error.empty()) return End(false, false);
        const bool sent = m_rank == 0 ? SentExceptToLost() : m_sendRequests.empty() && PendingHandoffEmpty();
        if (m_rank == 0) {
          // A lost worker says no goodbye: once every other one has, the
          // job ends without waiting out the grace.
          const bool accounted = static_cast<int>(m_goodbyes.size() + m_lost.size()) == m_size - 1;
          if (sent && accounted && m_lost.empty()) {
            CloseSends();
            for (int r = 1; r < m_size; ++r) PostSend(Outgoing{r, kRelease, Empty()});
            m_phase = Phase::kReleasing;
          } else if ((sent && accounted) || now >= finishDeadline) {
            for (int r = 1; r < m_size; ++r)
              if (!m_goodbyes.count(r)) {
                m_result.silent.push_back(r);
                if (m_lost.count(r)) m_result.lost.push_back(r);
              }
            if (m_result.silent.empty()) m_error = "messages to the worker nodes were still in flight at the end";
            CloseSends();
            return End(false, false);
          }
          return;
        }
        if (sent) {
          CloseSends();
          PostSend(Outgoing{0, kGoodbye, Empty()});
          m_phase = Phase::kGoodbye;
        } else if (now >= finishDeadline) {
          m_error = "the master did not take this node's last messages in time";
          CloseSends();
          return End(false, false);
        }
        return;
      }
      case Phase::kGoodbye:
        if (!m_error.empty()) return End(false, false);
        if (m_released && m_sendRequests.empty()) return Finalize();
        if (now >= finishDeadline) {
          m_error = "the master did not release this node at the end of the job in time";
          return End(false, false);
        }
        return;
      case Phase::kReleasing:
        if (!m_error.empty()) return End(false, false);
        if (m_sendRequests.empty()) return Finalize();
        if (now >= finishDeadline) {
          m_error = "the releases of the worker nodes were still in flight at the end";
          return End(false, false);
        }
        return;
      case Phase::kRollCall: {
        if (m_rank != 0) {
          if (m_sendRequests.empty() || now >= m_rollCallEnd) return End(false, true);
          return;
        }
        if (static_cast<int>(m_leavings.size()) < m_size - 1 && now < m_rollCallEnd) return;
        std::vector<int> silent, leaving(m_leavings.begin(), m_leavings.end());
        for (int r = 1; r < m_size; ++r)
          if (!m_leavings.count(r)) silent.push_back(r);
        std::string reason;
        if (g_terminationNoted.load()) {
          reason = "the launcher is ending the job";
          if (silent.empty())
            reason += " (it was interrupted, or a process outside the worker nodes failed)";
          else
            reason += "; no word from " + NodeList(silent) + (silent.size() == 1 ? ": it died or is stopped" : ": they died or are stopped");
        } else {
          reason = NodeList(leaving) + (leaving.size() == 1 ? " is" : " are") + " being ended by a signal";
        }
        CloseReceive(reason);
        return End(false, true);
      }
      default:
        return;
    }
  }

  bool PendingHandoffEmpty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handoff.empty();
  }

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
      if (o.kind == kAlive) m_aliveInFlight.erase(o.destination);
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

  void SendsDone(std::size_t count, std::size_t bytes) {
    if (count == 0) return;
    bool waiters = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending -= std::min(count, m_pending);
      m_pendingBytes -= std::min(bytes, m_pendingBytes);
      waiters = m_roomWaiters > 0;
    }
    if (waiters) m_room.notify_all();
  }

  void Dropped(const std::deque<Outgoing>& items) {
    std::size_t bytes = 0;
    for (const Outgoing& o : items) bytes += o.payload->size();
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
    if (kind < 0 || kind > 0xFF) return;
    if (m_rank != 0 && source != 0) return;  // workers hear only the master
    m_lastHeard[source] = Clock::now();
    if (kind == kAlive) {
      m_aliveSeen.insert(source);
      return;
    }
    if (kind == kGoodbye) {
      m_goodbyes.insert(source);
      return;
    }
    if (kind == kLeaving) {
      m_leavings.insert(source);
      return;
    }
    if (kind == kRelease) {
      m_released = true;
      return;
    }
    if (m_phase != Phase::kRunning && m_phase != Phase::kDraining) return;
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

  void Broken(std::string error) {
    if (m_error.empty()) m_error = std::move(error);
    CloseSends();
    CloseReceive(m_error);
  }

  void CloseSends() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sendsClosed = true;
    }
    m_room.notify_all();
  }

  void CloseReceive(const std::string& reason) {
    FlushDelivered();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closedReason.empty()) m_closedReason = reason;
    }
    m_received.Close();
  }

  void Finalize() {
    FlushDelivered();
    m_received.Close();
    if (m_comm != MPI_COMM_NULL) MPI_Comm_free(&m_comm);
    const int rc = MPI_Finalize();
    if (rc != MPI_SUCCESS) m_error = MpiErrorText("MPI_Finalize", rc);
    End(rc == MPI_SUCCESS, false);
  }

  void End(bool finalized, bool terminated) {
    CloseSends();
    m_received.Close();
    m_phase = Phase::kEnded;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_result.finalized = finalized;
      m_result.terminated = terminated;
      if (m_result.error.empty()) m_result.error = m_error;
      m_ended = true;
    }
    m_changed.notify_all();
  }

  const MpiTransportSettings m_settings;
  std::thread m_thread;
  int m_rank = 0;
  int m_size = 0;
  int m_provided = MPI_THREAD_SINGLE;

  // Shared with the other threads, under m_mutex.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;     // the communication thread's wait
  std::condition_variable m_room;     // senders waiting for room
  std::condition_variable m_changed;  // start, end and thread exit
  Phase m_phase = Phase::kStarting;   // written by the communication thread only (kStarting: under the lock)
  std::string m_startError;
  std::deque<Outgoing> m_handoff;
  std::size_t m_pending = 0;       // handed over and not yet completed
  std::size_t m_pendingBytes = 0;  // their payload bytes
  int m_roomWaiters = 0;           // senders waiting for room
  bool m_commWaiting = false;      // the communication thread waits on m_wake
  bool m_sendsClosed = false;
  bool m_finishRequested = false;
  Clock::time_point m_finishDeadline;
  bool m_abortRequested = false;
  int m_abortCode = 1;
  bool m_leaveThread = false;
  bool m_ended = false;
  bool m_threadLeft = false;
  MpiFinishResult m_result;
  std::string m_closedReason;
  CMessageQueue m_received;

  // The communication thread's own.
  std::vector<MPI_Request> m_sendRequests;
  std::vector<Outgoing> m_sendItems;  // keeps each in-flight send's bytes alive
  MPI_Comm m_comm = MPI_COMM_NULL;  // MPI_COMM_WORLD's duplicate: this transport's messages only
  std::map<int, std::deque<Incoming>> m_receives;
  std::vector<CNodeMessage> m_delivered;  // received this round, not yet handed to Receive
  std::set<int> m_goodbyes;
  std::set<int> m_leavings;
  bool m_released = false;  // a worker: the master let it finalize
  std::map<int, Clock::time_point> m_lastHeard;  // any message, by source
  std::set<int> m_aliveSeen;                     // sources that sent a kAlive: peerSilence holds for them
  std::set<int> m_aliveInFlight;                 // destinations of a kAlive not yet completed
  std::set<int> m_lost;                          // master: workers silent for peerSilence
  Clock::time_point m_lastKeepalive;
  Clock::time_point m_rollCallEnd;
  std::string m_error;

  CMaster m_master;
  CWorker m_worker;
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

std::string CMpiTransport::ThreadLevelName() const {
  switch (m_impl->Provided()) {
    case MPI_THREAD_SINGLE: return "MPI_THREAD_SINGLE";
    case MPI_THREAD_FUNNELED: return "MPI_THREAD_FUNNELED";
    case MPI_THREAD_SERIALIZED: return "MPI_THREAD_SERIALIZED";
    case MPI_THREAD_MULTIPLE: return "MPI_THREAD_MULTIPLE";
    default: return "thread level " + std::to_string(m_impl->Provided());
  }
}

CMasterEndpoint& CMpiTransport::Master() { return m_impl->Master(); }
CWorkerEndpoint& CMpiTransport::Worker() { return m_impl->Worker(); }

MpiFinishResult CMpiTransport::Finish(std::chrono::milliseconds grace) { return m_impl->Finish(grace); }

void CMpiTransport::Abort(int code) { m_impl->Abort(code); }

void CMpiTransport::NoteTermination() noexcept { g_terminationNoted.store(true); }

bool CMpiTransport::TerminationNoted() noexcept { return g_terminationNoted.load(); }

}  // namespace host
