/*
 * Holds two fixed component tables, each built once on first use as a function-local static and
 * returned by reference.
 */
#include "common/layout/components.h"

namespace common::layout {

const std::map<std::string, std::string>& ComponentMap() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> m;
    // Only these eight names map to themselves; hollis has an id in the other table but is not
    // listed here, and lookups are case-sensitive.
    for (const char* name : {"brantle", "Ostrel", "Quillon", "bastil", "bastil_darwin",
                             "bastil_linux", "vantor_agent", "test_component"}) {
      m.emplace(name, name);
    }
    return m;
  }();
  return map;
}

const std::map<std::string, int>& ComponentIdMap() {
  static const std::map<std::string, int> map = {
      {"hollis", 1},       {"brantle", 2},       {"Ostrel", 3},
      {"Quillon", 4},      {"bastil", 5},        {"bastil_darwin", 6},
      {"bastil_linux", 7}, {"vantor_agent", 8},  {"test_component", 9},
  };
  return map;
}

}  // namespace common::layout
