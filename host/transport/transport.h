// How the nodes of a node run reach each other. The master node and every
// worker node hold one endpoint each; what travels is a CNodeMessage, whose
// bytes the transport copies (a receiver never shares memory with the
// sender), as a network would.
//
// Master -> every worker (Broadcast):
//   kWorkOrder   the plugin's SendToNodes: u16 plugin id, then the work order
//   kStop        clear m_bRunning: the run is being abandoned (Ctrl-C, timeout)
//   kFinish      the job is over; the worker leaves its serve loop
// Worker -> master (Send), in the order each worker sent them:
//   kHello       u32 band count, u32 flags (bit 0: the count is an offer the
//                master may cut, not a named count; bit 1: the offer is the
//                CPUs the worker's process is bound to, fewer than its
//                machine has): the worker is set up and ready (first
//                message)
//   kBandResult  the plugin's SendToMaster buffer, unchanged
//   kProgress    i32 execution index, i32 percent (ReportProgress)
//   kElapsed     f64 seconds (ReportElapsed)
//   kNodeDone    every band execution of the node has returned
//   kNodeFailed  UTF-8 text: a plugin call on the node raised an exception
// Payload layouts are little-endian; host/transport/node_messages.h builds and reads
// them. wNode is the sending worker's node id (0 in master messages).
//
// Node ids are the transport's: the in-process network numbers workers 1..W
// in creation order; a process transport may use its ranks. Id 0 is the
// master.
//
// Thread-safety: Send and Broadcast may be called from any thread at once
// (the plugin's executions send concurrently); they may block while the
// transport is full, and return once the message is copied. Receive is
// called by one thread per endpoint. A transport keeps each sender's
// messages in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

enum class CMessageKind : std::uint8_t {
  kWorkOrder = 1,
  kStop = 2,
  kFinish = 3,
  kHello = 10,
  kBandResult = 11,
  kProgress = 12,
  kElapsed = 13,
  kNodeDone = 14,
  kNodeFailed = 15,
};

struct CNodeMessage {
  CMessageKind kind = CMessageKind::kFinish;
  WORD wNode = 0;
  std::vector<BYTE> data;
};

enum class CReceiveStatus {
  kMessage,  // *out holds the next message
  kTimeout,  // nothing arrived within the wait
  kClosed,   // the other side is gone; nothing more will arrive
};

class CMasterEndpoint {
 public:
  virtual ~CMasterEndpoint() = default;
  // The worker nodes' ids, in node-list order.
  virtual std::vector<WORD> WorkerIds() const = 0;
  virtual void Broadcast(const CNodeMessage& message) = 0;
  virtual CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) = 0;
  // Once Receive has said kClosed: why the transport closed, in words for
  // the run's failure line ("" when it has nothing to add).
  virtual std::string ClosedReason() const { return {}; }
};

class CWorkerEndpoint {
 public:
  virtual ~CWorkerEndpoint() = default;
  virtual WORD NodeId() const = 0;
  virtual void Send(const CNodeMessage& message) = 0;
  virtual CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) = 0;
};

}  // namespace host
