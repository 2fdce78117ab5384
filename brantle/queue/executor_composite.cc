/*
 * Runs incoming packets through the executors on a listener thread. The listener takes the
 * not-empty token, pops one packet and passes ownership to ExecuteIncomingCRP. That call offers
 * the packet to each executor and then appends it to the outgoing queue, unless the stop, linked
 * to the broker's root context, arrived in between. Exceptions end the listener through the fault
 * path, which logs and queues SIGTERM.
 */
#include "brantle/queue/executor_composite.h"

#include <utility>

#include "common/log/logger.h"

namespace brantle::queue {

using common::log::Log;
using common::log::Logf;

ExecutorComposite::ExecutorComposite(CRPQueue& incomingCRPQueue, CRPQueue& outgoingCRPQueue,
                                     std::stop_token ctx, SignalQueue& sigChan)
    : incomingCRPQueue_(incomingCRPQueue),
      outgoingCRPQueue_(outgoingCRPQueue),
      stop_(std::move(ctx)),
      sigChan_(sigChan) {}

// Requesting the stop first ends the listener's blocking waits, so the join can return.
ExecutorComposite::~ExecutorComposite() {
  stop_.RequestStop();
  if (listener_.joinable()) listener_.join();
}

void ExecutorComposite::AddChild(std::unique_ptr<Executor> child) {
  children_.push_back(std::move(child));
}

void ExecutorComposite::ListenToIncomingQueue() {
  Log("Proceeding to Executor ListenToIncomingQueue");
  if (listener_.joinable()) return;
  listener_ = std::thread([this] { listenToIncomingQueue(); });
}

void ExecutorComposite::listenToIncomingQueue() {
  std::stop_token ctx = stop_.token();
  try {
    while (incomingCRPQueue_.WaitNotEmpty(ctx)) {
      CRPQueue::Item crp = incomingCRPQueue_.Pop(ctx);
      // A packet popped as the stop arrives is not executed. It is destroyed with crp when the
      // loop ends.
      if (ctx.stop_requested()) break;
      ExecuteIncomingCRP(std::move(crp));
    }
    Log("ctx.Done() triggered");
    Log("====== Execution Thread Shutdown ======");
  } catch (...) {
    std::string what = CurrentExceptionText();
    Log("====== Execution Thread Shutdown ======");
    SelfTerminateAfterFault("ListenToIncomingQueue", what, sigChan_);
  }
}

void ExecutorComposite::ExecuteIncomingCRP(CRPQueue::Item crp) {
  // A null packet returns before the log line and the stop handling, and nothing is appended.
  if (crp == nullptr) {
    Log("NIL CRP received at ExecutorComposite::ExecuteIncomingCRP");
    return;
  }
  Logf("ExecuteIncomingCRP Going through executers Size {} with this CRP:: \n---> {} \n<---\n ",
       children_.size(), packet::DumpCRP(*crp));
  std::stop_token ctx = stop_.token();
  for (auto& child : children_) {
    (void)child->ExecuteIncomingCRP(*crp);
    // The stop is checked after each executor, so one already running completes. The packet is
    // then dropped instead of appended, and later executors never see it.
    if (ctx.stop_requested()) {
      Log("ctx.Done() triggered");
      return;
    }
  }
  // Ownership moves to the outgoing queue, whose listener pops the packet and passes it to the
  // communicators.
  outgoingCRPQueue_.Append(std::move(crp));
}

}  // namespace brantle::queue
