// The endpoints of a transport whose node ids are ranks 0 (the master) ..
// size - 1, whose sends go into a CSendQueue for its communication thread
// and whose arrivals come out of a CMessageQueue. A broadcast shares one
// copy of the payload among its sends; a send on a closed queue is dropped.
// The master's Receive first asks `beforeReceive` (the transport's own
// look at the job, which may shorten the wait); its ClosedReason is the
// CCommControl's.
//
// Thread-safety: as the queues (any thread sends, one receives).
#pragma once

#include <functional>

#include "host/transport/comm_control.h"
#include "host/transport/in_process_transport.h"
#include "host/transport/send_queue.h"
#include "host/transport/transport.h"

namespace host {

class CQueuedMaster final : public CMasterEndpoint {
 public:
  // Takes the wait Receive was given, returns the wait to use.
  using BeforeReceive = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;

  CQueuedMaster(int size, CSendQueue& sends, CMessageQueue& received, CCommControl& control, BeforeReceive beforeReceive)
      : m_size(size), m_sends(sends), m_received(received), m_control(control), m_beforeReceive(std::move(beforeReceive)) {}

  std::vector<WORD> WorkerIds() const override;
  void Broadcast(const CNodeMessage& message) override;
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override;
  std::string ClosedReason() const override { return m_control.TakeClosedReason(); }

 private:
  const int m_size;
  CSendQueue& m_sends;
  CMessageQueue& m_received;
  CCommControl& m_control;
  const BeforeReceive m_beforeReceive;
};

class CQueuedWorker final : public CWorkerEndpoint {
 public:
  CQueuedWorker(int rank, CSendQueue& sends, CMessageQueue& received) : m_rank(rank), m_sends(sends), m_received(received) {}

  WORD NodeId() const override { return static_cast<WORD>(m_rank); }
  void Send(const CNodeMessage& message) override;
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override { return m_received.Pop(wait, out); }

 private:
  const int m_rank;
  CSendQueue& m_sends;
  CMessageQueue& m_received;
};

}  // namespace host
