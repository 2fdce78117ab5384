#pragma once

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "brantle/queue/communicator.h"
#include "brantle/queue/crp_queue.h"
#include "brantle/queue/task_support.h"
#include "brantle/runtime/signal_queue.h"

namespace brantle::queue {

// Offers each incoming packet to every executor in turn, then hands it to the outgoing queue; owns
// the incoming listener task, which runs the executors itself (one packet at a time, in arrival
// order). The queues and the signal queue must outlive it. Add children before starting the
// listener.
class ExecutorComposite final {
 public:
  // `ctx` is the broker's root context.
  ExecutorComposite(CRPQueue& incomingCRPQueue, CRPQueue& outgoingCRPQueue, std::stop_token ctx,
                    SignalQueue& sigChan);
  // Stops the listener task (if the root context has not) and waits for it.
  ~ExecutorComposite();

  void AddChild(std::unique_ptr<Executor> child);
  std::size_t Size() const { return children_.size(); }

  // Starts the incoming listener task; a second call does nothing.
  void ListenToIncomingQueue();

  // Runs `crp` through every executor and appends it to the outgoing queue, unless the root
  // context is cancelled meanwhile (then the packet is dropped). Incoming listener's thread.
  void ExecuteIncomingCRP(CRPQueue::Item crp);

 private:
  void listenToIncomingQueue();

  CRPQueue& incomingCRPQueue_;
  CRPQueue& outgoingCRPQueue_;
  LinkedStop stop_;
  SignalQueue& sigChan_;
  std::vector<std::unique_ptr<Executor>> children_;
  std::thread listener_;
};

}  // namespace brantle::queue
