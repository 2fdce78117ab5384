/*
 * Parses /proc stat records into a ProcStat: the command name between parentheses, lower-cased,
 * then state, parent PID and start time from the blank-separated fields after it. ReadProcStat
 * reads one record from under a given proc root and hands the text to ParseStatText.
 */
#include "skelmer/base/proc_stat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace skelmer {
namespace {

using common::Error;
using common::Status;

constexpr std::size_t kMaxStatBytes = 4096;

// Succeeds only when all of s is a number that fits T: "12x" or an out-of-range value fails.
template <typename T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on spaces, skipping runs of them, and stops at the first line end: "S  7" followed by a
// line end gives two fields.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    if (j < s.size() && s[j] == '\n') break;
    i = j;
  }
  return out;
}

}  // namespace

Status ParseStatText(std::string_view text, ProcStat& out) {
  const auto open = text.find('(');
  if (open == std::string_view::npos) return Error("stat record without a command name");
  // The name ends at the first ")" after the opening one.
  const auto close = text.find(')', open + 1);
  if (close == std::string_view::npos) return Error("stat record without a command name");
  out.imageName.assign(text.substr(open + 1, close - open - 1));
  std::transform(out.imageName.begin(), out.imageName.end(), out.imageName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // After the name: state, parent PID, ... start time is the 20th field after it.
  const auto fields = SplitBlanks(text.substr(close + 1));
  // Twenty fields are needed to reach the start time at index 19; a state longer than one
  // character is refused as well.
  if (fields.size() < 20 || fields[0].size() != 1) return Error("stat record too short");
  out.state = fields[0][0];
  if (!ParseDecimal(fields[1], out.parentPid)) {
    return Error(fmt::format("parent pid '{}' is not a number", fields[1]));
  }
  if (!ParseDecimal(fields[19], out.startTime)) return Error("start time is not a number");
  return Status::Ok();
}

Status ReadProcStat(const std::string& procRoot, pid_t pid, ProcStat& out) {
  out.pid = pid;
  const std::string path = fmt::format("{}/{}/stat", procRoot, pid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // At most kMaxStatBytes are read; the string is then trimmed to what was actually read.
  std::string text(kMaxStatBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseStatText(text, out);
}

std::string ImageNameFor(std::string_view name) {
  // Keeps at most the first 15 bytes and lower-cases them as ParseStatText does.
  std::string image(name.substr(0, std::min<std::size_t>(name.size(), 15)));
  std::transform(image.begin(), image.end(), image.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return image;
}

}  // namespace skelmer
