/*
 * Reads the beacon settings from JSON text over the struct's defaults, rejects text that is not a
 * settings object, and then forces the numeric fields into their bounds, logging each change.
 * BeaconConfigToJson writes the same fields back as one compact object. BeaconConfigFile reads and
 * writes one path through the FileSystem seam on every call, so nothing is cached between calls.
 * Fetch puts these together: read, parse and clamp; on any failure it writes the defaults over the
 * file and returns them.
 */
#include "brantle/beacon/beacon_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json/go_json.h"
#include "common/layout/json_file.h"
#include "common/log/logger.h"

namespace brantle::beacon {
namespace {

using common::Error;
using common::Status;
using common::json::Json;
using common::log::Logf;

using common::json::KindName;
using common::json::ReadBool;

// The int fields of the settings record.
Status ReadInt(const Json& obj, std::string_view name, int64_t& out) {
  return common::json::ReadInt(obj, name, out, "int");
}

}  // namespace

common::Result<BeaconConfig> NewBeaconConfigWithConstraints(std::string_view bytes) {
  BeaconConfig c;
  // Blank text is refused before parsing, with an end-of-input error. The literal "null" is not
  // blank, so it parses and falls through with every default in place.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  auto doc = common::json::Parse(bytes);
  if (!doc) return doc.error();
  // A JSON null is accepted as "no settings" and keeps all the defaults; any other non-object,
  // such as an array or a number, is an error.
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return Error("json: cannot unmarshal " + std::string(KindName(*doc)) +
                   " into the beacon settings");
    }
    // Every read runs while this initializer list is built, before the loop checks any status. The
    // loop then returns the first failure in field order. When that happens, c is discarded, so no
    // partial settings escape.
    for (Status s :
         {ReadBool(*doc, "PermanentLongBeacons", c.PermanentLongBeacons),
          ReadBool(*doc, "PerformLongBeaconsAfterAnyCommand", c.PerformLongBeaconsAfterAnyCommand),
          ReadInt(*doc, "DurationToPerformLongBeaconsAfterAnyCommandSeconds",
                  c.DurationToPerformLongBeaconsAfterAnyCommandSeconds),
          ReadInt(*doc, "IntervalBetweenShortBeaconsSeconds", c.IntervalBetweenShortBeaconsSeconds),
          ReadBool(*doc, "DebugEnabled", c.DebugEnabled),
          ReadInt(*doc, "CCSBeaconIntervalMinutes", c.CCSBeaconIntervalMinutes),
          ReadInt(*doc, "BeaconJitterSeconds", c.BeaconJitterSeconds)}) {
      if (!s.ok()) return s.error();
    }
  }

  // The CCS interval is clamped first because the short-beacon ceiling below is derived from its
  // final value. For example, 2000 becomes 1440, so the ceiling is 86400 s rather than 120000 s.
  if (c.CCSBeaconIntervalMinutes > kMaxCCSBeaconIntervalMinutes) {
    Logf(
        "CCSBeaconIntervalMinutes={} exceeds maxCCSBeaconIntervalMinutes={}. Setting "
        "CCSBeaconIntervalMinutes to {}.",
        c.CCSBeaconIntervalMinutes, kMaxCCSBeaconIntervalMinutes, kMaxCCSBeaconIntervalMinutes);
    c.CCSBeaconIntervalMinutes = kMaxCCSBeaconIntervalMinutes;
  }
  if (c.CCSBeaconIntervalMinutes < kMinCCSBeaconIntervalMinutes) {
    Logf(
        "CCSBeaconIntervalMinutes={} is less than minCCSBeaconIntervalMinutes={}. Setting "
        "CCSBeaconIntervalMinutes to {}.",
        c.CCSBeaconIntervalMinutes, kMinCCSBeaconIntervalMinutes, kMinCCSBeaconIntervalMinutes);
    c.CCSBeaconIntervalMinutes = kMinCCSBeaconIntervalMinutes;
  }
  // The CCS value is already within 0..1440 here, so this product is at most 86400. With CCS 1 it
  // is 60, and the default short interval of 90 is cut to 60.
  const int64_t maxShort = c.CCSBeaconIntervalMinutes * 60;
  if (c.IntervalBetweenShortBeaconsSeconds > maxShort) {
    Logf(
        "IntervalBetweenShortBeaconsSeconds={} exceeds CCSBeaconIntervalMinutes={}. Setting "
        "IntervalBetweenShortBeaconsSeconds to {}.",
        c.IntervalBetweenShortBeaconsSeconds, c.CCSBeaconIntervalMinutes, maxShort);
    c.IntervalBetweenShortBeaconsSeconds = maxShort;
  }
  // The floor is checked after the ceiling. When CCS is 0 the ceiling is also 0, so any positive
  // interval ends up at exactly 0.
  if (c.IntervalBetweenShortBeaconsSeconds < kMinIntervalBetweenShortBeaconsSeconds) {
    Logf(
        "IntervalBetweenShortBeaconsSeconds={} is less than "
        "minIntervalBetweenShortBeaconsSeconds={}. Setting IntervalBetweenShortBeaconsSeconds "
        "to {}.",
        c.IntervalBetweenShortBeaconsSeconds, kMinIntervalBetweenShortBeaconsSeconds,
        kMinIntervalBetweenShortBeaconsSeconds);
    c.IntervalBetweenShortBeaconsSeconds = kMinIntervalBetweenShortBeaconsSeconds;
  }
  // Jitter is held within 0..60 seconds, independently of the other fields.
  if (c.BeaconJitterSeconds > kMaxBeaconJitterSeconds) {
    Logf(
        "BeaconJitterSeconds={} exceeds maxBeaconJitterSeconds={}. Setting BeaconJitterSeconds "
        "to {}.",
        c.BeaconJitterSeconds, kMaxBeaconJitterSeconds, kMaxBeaconJitterSeconds);
    c.BeaconJitterSeconds = kMaxBeaconJitterSeconds;
  }
  if (c.BeaconJitterSeconds < kMinBeaconJitterSeconds) {
    Logf(
        "BeaconJitterSeconds={} is less than minBeaconJitterSeconds={}. Setting "
        "BeaconJitterSeconds to {}.",
        c.BeaconJitterSeconds, kMinBeaconJitterSeconds, kMinBeaconJitterSeconds);
    c.BeaconJitterSeconds = kMinBeaconJitterSeconds;
  }
  return c;
}

// Keys are added in field order. The tests compare the output byte for byte against a fixed
// string, so they rely on this order and on the compact form.
std::string BeaconConfigToJson(const BeaconConfig& c) {
  Json out = Json::object();
  out["PermanentLongBeacons"] = c.PermanentLongBeacons;
  out["PerformLongBeaconsAfterAnyCommand"] = c.PerformLongBeaconsAfterAnyCommand;
  out["DurationToPerformLongBeaconsAfterAnyCommandSeconds"] =
      c.DurationToPerformLongBeaconsAfterAnyCommandSeconds;
  out["IntervalBetweenShortBeaconsSeconds"] = c.IntervalBetweenShortBeaconsSeconds;
  out["DebugEnabled"] = c.DebugEnabled;
  out["CCSBeaconIntervalMinutes"] = c.CCSBeaconIntervalMinutes;
  out["BeaconJitterSeconds"] = c.BeaconJitterSeconds;
  return common::json::Marshal(out);
}

common::Result<std::string> OsFileSystem::ReadFile(const std::string& path) {
  return common::layout::ReadWholeFile(path);
}

// The file is created or truncated. Mode 0666 is reduced by the process umask, and the descriptor
// is not inherited across exec.
common::Status OsFileSystem::WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // write may accept only part of the buffer, so the loop advances past what was written and
  // retries on EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, because close can overwrite it.
      std::string reason = std::strerror(errno);
      ::close(fd);
      return Error("write " + path + ": " + reason);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported too, since a delayed write error can surface only at this point.
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return Status::Ok();
}

// Whatever the reason fetch fails (missing file, read error, bad JSON or a wrong member type), the
// defaults are written over the file and returned. If that write also fails, it is only logged.
BeaconConfig BeaconConfigFile::Fetch() const {
  auto config = fetch();
  if (config.ok()) return *config;
  Logf("Failed to get beacon config data {}. Defaulting settings.", config.error().message());
  BeaconConfig defaults;
  save(defaults);
  return defaults;
}

// A read error is passed through unchanged; otherwise the text goes through the same
// parse-and-clamp step as any other input.
common::Result<BeaconConfig> BeaconConfigFile::fetch() const {
  auto bytes = Fs_.ReadFile(BeaconFilePath_);
  if (!bytes) return bytes.error();
  return NewBeaconConfigWithConstraints(*bytes);
}

void BeaconConfigFile::save(const BeaconConfig& config) const {
  // The file gets a trailing newline that BeaconConfigToJson itself does not add.
  std::string text = BeaconConfigToJson(config) + "\n";
  if (auto s = Fs_.WriteFile(BeaconFilePath_, text); !s.ok()) {
    Logf("Failed to write beacon config file {}: {}", BeaconFilePath_, s.error().message());
  }
}

}  // namespace brantle::beacon
