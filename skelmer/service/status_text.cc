/*
 * Turns a status command's output into started or stopped by lower-casing it and looking for
 * per-kind phrases. The phrase lists come from TextsFor, and ParseServiceStatus tries them in a
 * fixed order.
 */
#include "skelmer/service/status_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace skelmer {
namespace {

struct StatusTexts {
  std::vector<std::string_view> started;
  std::vector<std::string_view> stopped;
  // When set, stopped phrases are tried before started ones, which is needed where a started
  // phrase is a substring of a stopped one.
  bool stoppedFirst;
};

StatusTexts TextsFor(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kSystemd:
      // For systemd, a failed unit killed by a signal shows "code=killed" and counts as stopped.
      return {{"active: active (running)"}, {"active: inactive (dead)", "code=killed"}, false};
    case ServiceKind::kChkconfig:
      return {{"is running"}, {"is stopped"}, false};
    case ServiceKind::kLsb:
      return {{"running"}, {"unused", "not running"}, true};
    case ServiceKind::kGeneric:
      break;
  }
  // The generic kind's phrases; a value outside the enum also lands here.
  return {{"start/running", "is running"}, {"stop/waiting", "not running"}, false};
}

bool ContainsAny(const std::string& text, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&text](std::string_view n) { return text.find(n) != std::string::npos; });
}

std::string TrimLineEnds(std::string_view s) {
  auto isEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!s.empty() && isEnd(s.front())) s.remove_prefix(1);
  while (!s.empty() && isEnd(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

common::Result<ServiceState> ParseServiceStatus(ServiceKind kind, std::string_view output) {
  std::string text = TrimLineEnds(output);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const StatusTexts texts = TextsFor(kind);
  if (texts.stoppedFirst && ContainsAny(text, texts.stopped)) return ServiceStateStopped;
  if (ContainsAny(text, texts.started)) return ServiceStateStarted;
  // Without stoppedFirst, started wins when both match; with it, this second stopped test can find
  // nothing new.
  if (ContainsAny(text, texts.stopped)) return ServiceStateStopped;
  return common::Error(fmt::format("output does not contain any known status strings {}", text));
}

}  // namespace skelmer
