/*
 * Tells gzip data apart from other bytes by its two leading magic bytes; shorter input is never
 * gzip.
 */
#include "tools/platform_sim/gzip.h"

namespace platform_sim {

bool LooksGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

}  // namespace platform_sim
