#pragma once

#include <optional>
#include <string>

namespace hollis::proxy {

// What the request log says about one request.
struct RequestInfo {
  std::string MessageID;
  std::string ComponentID;
  std::string Type;
  std::string Method;
  std::string RequestURL;
  std::string Transport;
  int StatusCode = 0;
  std::optional<std::string> Error;

  // "Component-ID:%s, Type:%s, Method:%s, RequestURL:%s, Status:%d, Transport:%s, Message-ID:%s"
  // then ", Error:{%s}" when an error is set.
  std::string String() const;
};

}  // namespace hollis::proxy
