#include "host/transport/in_process_transport.h"

namespace host {

void CMessageQueue::Push(CNodeMessage message) {
  {
    CSingleLock lock(m_cs);
    if (m_closed) return;
    m_items.push_back(std::move(message));
  }
  m_ready.WakeOne();
}

void CMessageQueue::PushAll(std::vector<CNodeMessage>& messages) {
  {
    CSingleLock lock(m_cs);
    if (m_closed) return;
    for (CNodeMessage& m : messages) m_items.push_back(std::move(m));
  }
  m_ready.WakeOne();
}

CReceiveStatus CMessageQueue::Pop(std::chrono::milliseconds wait, CNodeMessage* out) {
  const CConditionVariable::Clock::time_point deadline = CConditionVariable::Deadline(wait);
  CSingleLock lock(m_cs);
  while (m_items.empty() && !m_closed)
    if (!m_ready.WaitUntil(m_cs, deadline)) break;
  if (m_items.empty() && !m_closed) return CReceiveStatus::kTimeout;
  if (m_items.empty()) return CReceiveStatus::kClosed;
  *out = std::move(m_items.front());
  m_items.pop_front();
  return CReceiveStatus::kMessage;
}

void CMessageQueue::Close() {
  {
    CSingleLock lock(m_cs);
    m_closed = true;
  }
  m_ready.WakeAll();
}

class CInProcessNetwork::CMaster final : public CMasterEndpoint {
 public:
  explicit CMaster(CInProcessNetwork& net) : m_net(net) {}
  std::vector<WORD> WorkerIds() const override {
    std::vector<WORD> ids;
    for (int i = 0; i < m_net.WorkerCount(); ++i) ids.push_back(static_cast<WORD>(i + 1));
    return ids;
  }
  void Broadcast(const CNodeMessage& message) override {
    for (auto& queue : m_net.m_toWorkers) queue->Push(message);  // one copy per worker
  }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
    return m_net.m_toMaster.Pop(wait, out);
  }

 private:
  CInProcessNetwork& m_net;
};

class CInProcessNetwork::CWorker final : public CWorkerEndpoint {
 public:
  CWorker(CInProcessNetwork& net, int index) : m_net(net), m_index(index) {}
  WORD NodeId() const override { return static_cast<WORD>(m_index + 1); }
  void Send(const CNodeMessage& message) override {
    CNodeMessage copy = message;
    copy.wNode = NodeId();
    m_net.m_toMaster.Push(std::move(copy));
  }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
    return m_net.m_toWorkers[static_cast<std::size_t>(m_index)]->Pop(wait, out);
  }

 private:
  CInProcessNetwork& m_net;
  int m_index;
};

CInProcessNetwork::CInProcessNetwork(int workers) : m_master(std::make_unique<CMaster>(*this)) {
  for (int i = 0; i < workers; ++i) {
    m_toWorkers.push_back(std::make_unique<CMessageQueue>());
    m_workers.push_back(std::make_unique<CWorker>(*this, i));
  }
}

CInProcessNetwork::~CInProcessNetwork() { Close(); }

CMasterEndpoint& CInProcessNetwork::Master() { return *m_master; }

CWorkerEndpoint& CInProcessNetwork::Worker(int index) { return *m_workers.at(static_cast<std::size_t>(index)); }

void CInProcessNetwork::Close() {
  m_toMaster.Close();
  for (auto& queue : m_toWorkers) queue->Close();
}

}  // namespace host
