// The transport of in-process worker nodes: every endpoint has a queue of
// its own, and sending copies the message into the receiver's queue. Workers
// get node ids 1..W. Closing the network (destructor or Close) wakes every
// Receive with kClosed once its queue is empty.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "host/transport/transport.h"
#include "platform/condition_variable.h"
#include "platform/critical_section.h"

namespace host {

class CMessageQueue {
 public:
  void Push(CNodeMessage message);
  // Appends every message of `messages` in order (moved from) with one
  // wake-up of the receiver.
  void PushAll(std::vector<CNodeMessage>& messages);
  CReceiveStatus Pop(std::chrono::milliseconds wait, CNodeMessage* out);
  void Close();

 private:
  CCriticalSection m_cs;
  CConditionVariable m_ready;  // a message came, or the queue closed
  std::deque<CNodeMessage> m_items SPR_GUARDED_BY(m_cs);
  bool m_closed SPR_GUARDED_BY(m_cs) = false;
};

class CInProcessNetwork {
 public:
  explicit CInProcessNetwork(int workers);
  ~CInProcessNetwork();
  CInProcessNetwork(const CInProcessNetwork&) = delete;
  CInProcessNetwork& operator=(const CInProcessNetwork&) = delete;

  CMasterEndpoint& Master();
  // index 0..W-1; the worker's node id is index + 1.
  CWorkerEndpoint& Worker(int index);
  int WorkerCount() const { return static_cast<int>(m_workers.size()); }
  void Close();

 private:
  class CMaster;
  class CWorker;
  CMessageQueue m_toMaster;
  std::vector<std::unique_ptr<CMessageQueue>> m_toWorkers;
  std::unique_ptr<CMaster> m_master;
  std::vector<std::unique_ptr<CWorker>> m_workers;
};

}  // namespace host
