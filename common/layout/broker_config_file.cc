/*
 * Creates the broker's JSON config file with default values when it is missing.
 * CreateConfigFileIfNotExists resolves the path through BrokerPaths, makes the parent folders and
 * creates the empty file. It then hands the defaults to WriteNewValuesAsJson, which sorts keys,
 * indents with tabs and writes through WriteAll; failures come back as Errors, some also logged.
 */
#include "common/layout/broker_config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/json/go_json.h"
#include "common/log/logger.h"

namespace common::layout {
namespace {

Error SystemError(const std::string& op, const std::string& path) {
  // Reads errno when called, so it must run before anything else that may change errno, such as
  // the close that follows it below.
  return Error(op + " " + path + ": " + std::strerror(errno));
}

Status WriteAll(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; a short write only advances done, and the loop
    // asks for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SystemError("write", path);
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return SystemError("close", path);
  return Status::Ok();
}

}  // namespace

Status WriteNewValuesAsJson(const std::string& path, const nlohmann::ordered_json& values) {
  std::string bytes;
  try {
    // Sorting makes key order independent of insertion order: IncomingCRPQueueSizeLimit comes
    // before osquery, and disable_events before logger_min_status.
    bytes = json::MarshalIndent(json::SortKeys(values), "", "\t");
  } catch (const std::exception& e) {
    log::Logf("Failed to write default values to BRX config file: {}", e.what());
    return Error(e.what());
  }
  return WriteAll(path, bytes);
}

Status WriteDefaultValuesToConfigFile(const std::string& path) {
  nlohmann::ordered_json values = {
      {"IncomingCRPQueueSizeLimit", "10"},
      {"osquery", {{"logger_min_status", "1"}, {"disable_events", "false"}}},
  };
  return WriteNewValuesAsJson(path, values);
}

Status CreateConfigFileIfNotExists(const BrokerPaths& paths) {
  auto path = paths.GetBrantleConfigFilePath();
  if (!path) {
    log::Logf("Failed to get the BRX config file path: {}", path.error().message());
    return path.error();
  }
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) return Status::Ok();

  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) {
    log::Logf("Failed to create the BRX config file dir: {}", ec.message());
    return Error(ec.message());
  }
  // The file gets its mode here, 0666 less the process umask (0644 under umask 022). WriteAll's
  // open then finds it existing, and O_CREAT's mode only applies when a file is created.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = SystemError("open", *path);
    log::Logf("Failed to create the BRX config file: {}", e.message());
    return e;
  }
  ::close(fd);
  return WriteDefaultValuesToConfigFile(*path);
}

}  // namespace common::layout
