#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http {

// HTTP header fields in the order they were first set. Names compare without regard to case.
class HeaderMap final {
 public:
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // First value of `name`, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace common::http
