#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace e2e {

inline constexpr const char* kClientId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kDomain = "orvane.example";
// The random start delay is at most 29 s; the first beacon and the first stop come after it.
inline constexpr auto kAfterStartDelay = std::chrono::seconds(45);

std::string ApiHost(const std::string& region);

// The platform simulator's plain-HTTP admin port, spoken to with libcurl.
class SimAdmin final {
 public:
  explicit SimAdmin(int port) : port_(port) {}
  // Status code, body out; -1 when the request could not be made.
  int Request(const std::string& method, const std::string& path, const std::string& body,
              std::string* out) const;
  nlohmann::json Get(const std::string& path) const;
  // The status code (-1 when the request could not be made).
  int Post(const std::string& path, const std::string& body) const;
  // Polls `path` until `match` holds for one of its elements, which is returned (null on timeout).
  nlohmann::json WaitFor(const std::string& path,
                         const std::function<bool(const nlohmann::json&)>& match,
                         std::chrono::milliseconds limit = kAfterStartDelay) const;

 private:
  int port_;
};

// A recorded request's header value (first match, case-insensitive name); empty if absent.
std::string Header(const nlohmann::json& request, const std::string& name);

}  // namespace e2e
