/*
 * Fans packets out to child communicators and runs the outgoing listener thread. The listener
 * takes the queue's not-empty token, pops one packet and hands it to every child in order. The
 * composite's own stop, linked to the broker's root context, ends the waits. It is also checked
 * between children, so a stop skips the remaining ones. A child that throws ends the listener
 * through the fault path, which logs and queues SIGTERM.
 */
#include "brantle/queue/communicator_composite.h"

#include <utility>

#include "common/log/logger.h"

namespace brantle::queue {

using common::log::Log;
using common::log::Logf;

CommunicatorComposite::CommunicatorComposite(CRPQueue& incomingCRPQueue, CRPQueue& outgoingCRPQueue,
                                             std::stop_token ctx, SignalQueue& sigChan)
    : incomingCRPQueue_(incomingCRPQueue),
      outgoingCRPQueue_(outgoingCRPQueue),
      stop_(std::move(ctx)),
      sigChan_(sigChan) {}

// The stop must come before the join: otherwise a listener blocked in WaitNotEmpty would never
// return, and the join would hang.
CommunicatorComposite::~CommunicatorComposite() {
  stop_.RequestStop();
  if (listener_.joinable()) listener_.join();
}

void CommunicatorComposite::AddChild(std::unique_ptr<Communicator> child) {
  children_.push_back(std::move(child));
}

void CommunicatorComposite::ListenToOutgoingQueue() {
  Log("Proceeding to Communicator ListenToOutgoingQueue");
  // The check makes a second call start no second thread, though the log line above is still
  // written.
  if (listener_.joinable()) return;
  listener_ = std::thread([this] { listenToOutgoingQueue(); });
}

void CommunicatorComposite::listenToOutgoingQueue() {
  std::stop_token ctx = stop_.token();
  try {
    while (outgoingCRPQueue_.WaitNotEmpty(ctx)) {
      // Pop returns nullptr only when the stop arrives while the queue is empty. That item is
      // skipped, and the next WaitNotEmpty returns false and ends the loop.
      CRPQueue::Item crp = outgoingCRPQueue_.Pop(ctx);
      if (crp == nullptr) continue;
      (void)CommunicateOutgoingCRP(*crp);
    }
    Log("ctx.Done() triggered");
    Log("====== Communicator Thread Shutdown ======");
  } catch (...) {
    std::string what = CurrentExceptionText();
    Log("====== Communicator Thread Shutdown ======");
    SelfTerminateAfterFault("ListenToOutgoingQueue", what, sigChan_);
  }
}

common::Status CommunicatorComposite::CommunicateOutgoingCRP(packet::CommandRequestPacket& crp) {
  Logf("CommunicatorComposite Going through communicators with this CRP:: \n---> {} \n<---\n ",
       packet::DumpCRP(crp));
  std::stop_token ctx = stop_.token();
  // Child statuses are discarded. The stop is checked after each child, so a child already running
  // finishes, later ones are skipped, and the caller gets "context canceled".
  for (auto& child : children_) {
    (void)child->CommunicateOutgoingCRP(crp);
    if (ctx.stop_requested()) {
      Log("ctx.Done() triggered");
      return common::Error("context canceled");
    }
  }
  Log("CommunicatorComposite Done");
  return common::Status::Ok();
}

void CommunicatorComposite::InitialWaitTime() {
  for (auto& child : children_) child->InitialWaitTime();
}

common::Status CommunicatorComposite::ListenToIncomingRequests() {
  Log("Proceeding to Communicator ListenToIncomingRequests");
  std::stop_token ctx = stop_.token();
  // Unlike the outgoing fan-out, a stop here only skips the remaining children, and the result is
  // still Ok.
  for (auto& child : children_) {
    (void)child->ListenToIncomingRequests();
    if (ctx.stop_requested()) {
      Log("ctx.Done() triggered");
      break;
    }
  }
  return common::Status::Ok();
}

}  // namespace brantle::queue
