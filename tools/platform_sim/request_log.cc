/*
 * Records each received request under an increasing sequence number, fills in the answer's status
 * afterwards, and exports the log as JSON filtered by path prefix. Add must come before SetStatus
 * for the same request, because SetStatus only updates an entry that is already present. Bodies
 * and header values are written as text when they are valid UTF-8 and as Base64 otherwise.
 */
#include "tools/platform_sim/request_log.h"

#include "tools/platform_sim/digest.h"

namespace platform_sim {

uint64_t RequestLog::Add(RecordedRequest r) {
  r.seq = next_++;
  requests_.push_back(std::move(r));
  return requests_.back().seq;
}

void RequestLog::SetStatus(uint64_t seq, int status) {
  // Sequence numbers only grow, so the entry is near the back.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      return;
    }
    // The scan runs from the back, so reaching a smaller number means the wanted entry is not in
    // the log, for example after Clear, and the call does nothing.
    if (it->seq < seq) return;
  }
}

nlohmann::json RequestLog::ToJson(std::string_view pathPrefix) const {
  nlohmann::json out = nlohmann::json::array();
  for (const RecordedRequest& r : requests_) {
    // The path is the target up to any query: "/v1/forward/x?a=1" gives "/v1/forward/x". An empty
    // prefix keeps every request.
    std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    if (path.substr(0, pathPrefix.size()) != pathPrefix) continue;
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : r.headers.entries()) {
      headers.push_back({name, IsValidUtf8(value) ? value : Base64(value)});
    }
    nlohmann::json obj = {
        {"seq", r.seq},
        {"timeMs", UnixMillis(r.time)},
        {"listener", r.listener},
        {"method", r.method},
        {"host", r.host},
        {"target", r.target},
        {"path", std::string(path)},
        {"headers", headers},
        {"bodyDecoded", r.bodyDecoded},
        {"verdict", r.accepted ? "accepted" : "rejected"},
        {"status", r.status},
    };
    if (!r.accepted) obj["reason"] = r.reason;
    PutBody(obj, r.body);
    out.push_back(std::move(obj));
  }
  return out;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void PutBody(nlohmann::json& obj, const std::string& body) {
  if (IsValidUtf8(body)) {
    obj["body"] = body;
  } else {
    obj["bodyBase64"] = Base64(body);
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte promises n continuation bytes, and if they would run past the end the sequence
    // is truncated.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xC3 0xA9 gives 0xE9, while 0xC0 0x80 gives 0 and is
      // rejected below as overlong.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace platform_sim
