#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "brantle/packet/command_request_packet.h"

namespace brantle::queue {

// An unbounded FIFO of packets that hands each packet over whole: whoever pops it owns it.
// Thread-safe; meant for one listener (the consumer) and any number of producers.
//
// Beside the items it keeps a not-empty notification of capacity 1: a token that is set, never
// twice, after every append and after every pop that leaves items behind. A listener waits for the
// token and then pops exactly one item, so every item is seen.
class CRPQueue final {
 public:
  using Item = std::unique_ptr<packet::CommandRequestPacket>;

  // Never blocks.
  void Append(Item crp);
  // Blocks until an item is there and returns the oldest; nullptr when `stop` is requested first.
  Item Pop(std::stop_token stop = {});
  // Items waiting (not counting one already popped).
  std::size_t Length() const;
  // Waits for the not-empty token and takes it; false when `stop` is requested first (a stop
  // wins over a token that is there at the same time).
  bool WaitNotEmpty(std::stop_token stop);
  // Takes the token if it is there, without waiting.
  bool PollNotEmpty();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Item> items_;
  bool notEmpty_ = false;
};

}  // namespace brantle::queue
