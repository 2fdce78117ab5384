/*
 * Compares two rings entry by entry on URL and type. The old ring is walked from its current
 * position, and the new one from its head or, after failures, from the index of the old current
 * server.
 */
#include "hollis/ingress/server_ring.h"

namespace hollis::ingress {

bool serverOrderChanged(const ServerRing* oldRing, const ServerRing* newRing, bool failuresSeen) {
  if (oldRing == nullptr || newRing == nullptr) return !(oldRing == nullptr && newRing == nullptr);
  size_t n = oldRing->size();
  if (n != newRing->size()) return true;
  const auto& oldEntries = oldRing->entries();
  const auto& newEntries = newRing->entries();
  size_t oldPos = oldRing->position();
  size_t newPos = 0;
  const Server& current = oldEntries[oldPos]->server;
  // If the current server is missing from the new ring, newPos stays 0.
  if (failuresSeen && !(newEntries[0]->server == current)) {
    for (size_t i = 0; i < n; ++i) {
      const Server& s = newEntries[i]->server;
      if (s.URL == current.URL && s.ServerType == current.ServerType) {
        newPos = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const Server& a = oldEntries[(oldPos + i) % n]->server;
    const Server& b = newEntries[(newPos + i) % n]->server;
    if (a.URL != b.URL || a.ServerType != b.ServerType) return true;
  }
  return false;
}

}  // namespace hollis::ingress
