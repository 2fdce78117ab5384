#pragma once

#include <kj/compat/http.h>

namespace hollis::proxy {

// The proxy's own answers to callers.
inline constexpr char kUrlNil[] = "Client Error: request URL is nil";
inline constexpr char kTransformFailed[] = "Server Error: failed to process request";
inline constexpr char kUnavailable[] = "Server Error: connection to the platform is unavailable";
inline constexpr char kUnreached[] = "Server Error: request failed to reach the platform";
inline constexpr char kTooLarge[] = "Client Error: request body too large";

// Answers with `status` and `text` followed by a line feed as a plain-text body.
kj::Promise<void> AnswerText(kj::HttpService::Response& response, const kj::HttpHeaderTable& table,
                             unsigned status, kj::StringPtr text);

}  // namespace hollis::proxy
