#pragma once

#include <memory>
#include <vector>

#include "hollis/ingress/server.h"

namespace hollis::ingress {

// An entry of a ring: identity matters (a failure counts only against the very entry in use).
using ServerHandle = std::shared_ptr<const ServerInfo>;

// The ordered usable servers, positioned at the current best.
class ServerRing final {
 public:
  explicit ServerRing(std::vector<ServerHandle> entries) : entries_(std::move(entries)) {}

  const ServerHandle& Current() const { return entries_[pos_]; }
  void Next() { pos_ = (pos_ + 1) % entries_.size(); }
  size_t size() const { return entries_.size(); }
  const std::vector<ServerHandle>& entries() const { return entries_; }
  size_t position() const { return pos_; }

 private:
  std::vector<ServerHandle> entries_;
  size_t pos_ = 0;
};

// Whether the new ring (at its first entry) differs from the old one (at its position). While
// failures have moved the old position, a new ring that is only a rotation counts as unchanged.
bool serverOrderChanged(const ServerRing* oldRing, const ServerRing* newRing, bool failuresSeen);

}  // namespace hollis::ingress
