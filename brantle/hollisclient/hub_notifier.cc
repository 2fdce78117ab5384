/*
 * Sends config and command notifications through the injected hollis client, and builds the two
 * JSON payloads a config notification carries. When a send fails as not connected, both notify
 * paths register once more and retry once. NotifyConfig writes failures to the log and returns
 * nothing. It keeps the last error in lastErr_ so that a run of identical result-code failures is
 * logged only once, and a success or a successful re-registration clears that memory.
 * NotifyCommand keeps no state and returns wrapped errors to its caller.
 */
#include "brantle/hollisclient/hub_notifier.h"

#include "common/json/go_json.h"
#include "common/log/log_value.h"
#include "common/log/logger.h"
#include "common/text/go_format.h"
#include "common/text/utf8.h"

namespace brantle::hollisclient {
namespace {

constexpr char kLabel[] = "BRX";

// Covers the ASCII controls tab through carriage return, space, U+0085, U+00A0 and the Unicode
// space separators. U+2000 through U+200A are handled by the range in the default branch, so
// U+200B falls outside it and is not space.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string OneMemberArray(const std::string& key, const std::string& value) {
  common::json::Json object = common::json::Json::object();
  object[key] = value;
  common::json::Json array = common::json::Json::array();
  array.push_back(std::move(object));
  return common::json::Marshal(array);
}

}  // namespace

// Walks the input rune by rune. begin is the offset of the first non-space rune and end is one
// past the last. For "  x \n", x sits at offset 2, so begin=2 and end=3, giving "x". Empty or
// all-space input never sets seen and yields an empty string.
std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [rune, size] = common::text::DecodeRune(s.substr(pos));
    // A size of 1 tells an undecodable byte apart from a real U+FFFD, which takes three bytes.
    // Such bytes count as non-space and are kept.
    bool invalid = rune == common::text::kRuneError && size == 1;
    if (invalid || !IsSpace(rune)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + size;
    }
    pos += size;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string HubNotifier::ConfigDataDocument(const std::string& componentName,
                                            const std::string& content) {
  return OneMemberArray(componentName, TrimSpace(content));
}

std::string HubNotifier::ConfigChecksumDocument(const std::string& componentName,
                                                const std::string& hash) {
  // Each hash byte becomes two lower-case hex digits, so a 32-byte hash gives 64 characters.
  return OneMemberArray(componentName, common::text::HexLower(hash));
}

// The same error value again, as a repeated result code is: a fresh error (a transport failure,
// an unknown code) never counts as the same.
bool HubNotifier::sameAsRemembered(const common::Error& err) const {
  return lastErr_ && !err.id().empty() && err.cause() == nullptr && lastErr_->cause() == nullptr &&
         lastErr_->id() == err.id() && lastErr_->message() == err.message();
}

void HubNotifier::NotifyConfig(const std::string& componentName, const std::string& content,
                               const std::string& hash, bool reRegister) {
  // Set on the retry path. A successful registration forgets the remembered error, so the retry's
  // failure is logged even if it matches.
  if (reRegister) {
    common::Status registered = client_.Register(nullptr, "");
    if (!registered) {
      common::log::Logf("{}: Error registering hollis.", kLabel);
    } else {
      lastErr_.reset();
    }
  }

  common::Status sent =
      client_.NotifyConfig(componentName, ConfigDataDocument(componentName, content),
                           ConfigChecksumDocument(componentName, hash), "");
  if (!sent) {
    const common::Error& err = sent.error();
    if (!sameAsRemembered(err)) {
      common::log::Logf("{}: Error notifying hollis for component {} on config change, err: {}",
                        kLabel, common::log::LogValue(componentName), err.message());
    }
    // Remembered even when the log line was suppressed, and before the retry, so the retry is
    // compared against this failure.
    lastErr_ = err;
    // The retry passes reRegister=true, which bounds the recursion to one extra call.
    if (err.Is(kAccErrorNotConnected) && !reRegister) {
      NotifyConfig(componentName, content, hash, true);
    }
    return;
  }
  lastErr_.reset();
  common::log::Logf("{}: Successfully sent config notification to hollis for component {}.", kLabel,
                    common::log::LogValue(componentName));
}

// A registration failure returns at once without notifying. A not-connected send is retried once
// after registering. Any other failure, or a second one, is wrapped with the command type, and the
// wrapped error still matches the original code through Is.
common::Status HubNotifier::NotifyCommand(bool reRegister, const CommandStruct& command) {
  if (reRegister) {
    common::Status registered = client_.Register(nullptr, "");
    if (!registered) {
      return common::Error::Wrap("error registering hollis: " + registered.error().message(),
                                 registered.error());
    }
  }
  common::Status sent = client_.NotifyCommand(command);
  if (!sent) {
    if (sent.error().Is(kAccErrorNotConnected) && !reRegister) {
      return NotifyCommand(true, command);
    }
    return common::Error::Wrap(
        "error notifying hollis for command " + command.CommandType + ": " + sent.error().message(),
        sent.error());
  }
  // The log text says component but carries the command type.
  common::log::Logf("{}: Successfully sent command notification to hollis for component {}.",
                    kLabel, common::log::LogValue(command.CommandType));
  return common::Status::Ok();
}

}  // namespace brantle::hollisclient
