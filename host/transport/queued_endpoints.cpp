/*
 * Turns endpoint calls into queue operations: sends are pushed with a copied payload, and receives
 * pop the arrival queue.
 */
#include "host/transport/queued_endpoints.h"

#include <memory>

namespace host {
namespace {

// The copy frees the caller to change its message once the send returns, while the queue still
// holds the payload.
std::shared_ptr<const std::vector<BYTE>> Copy(const CNodeMessage& message) {
  return std::make_shared<const std::vector<BYTE>>(message.data);
}

}  // namespace

std::vector<WORD> CQueuedMaster::WorkerIds() const {
  std::vector<WORD> ids;
  for (int r = 1; r < m_size; ++r) ids.push_back(static_cast<WORD>(r));
  return ids;
}

void CQueuedMaster::Broadcast(const CNodeMessage& message) {
  const auto payload = Copy(message);
  // Each Push may block for room, holding back the ranks after it.
  for (int r = 1; r < m_size; ++r) m_sends.Push(QueuedSend{r, static_cast<BYTE>(message.kind), payload});
}

CReceiveStatus CQueuedMaster::Receive(std::chrono::milliseconds wait, CNodeMessage* out) {
  if (m_beforeReceive) wait = m_beforeReceive(wait);
  return m_received.Pop(wait, out);
}

void CQueuedWorker::Send(const CNodeMessage& message) {
  m_sends.Push(QueuedSend{0, static_cast<BYTE>(message.kind), Copy(message)});
}

}  // namespace host
