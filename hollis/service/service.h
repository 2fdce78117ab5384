#pragma once

#include <memory>

#include "common/layout/hollis_path_config.h"
#include "common/log/rotating_file_writer.h"
#include "hollis/metrics/metrics_server.h"

namespace hollis::service {

inline constexpr char kVersion[] = "1.3.1.4";
inline constexpr char kComponentName[] = "hollis";

// Sends the process-wide log to "hollis.log" in the common folder (size-rotated), or to standard
// error when HOLLIS_LOGGING_OUTPUT_PIPE is exactly "CONSOLE". Returns the file writer, if any.
std::shared_ptr<common::log::RotatingFileWriter> SetupLogging(
    const common::layout::HollisPathConfig& paths);

// The whole life of the service, on the calling thread, which becomes the event loop thread.
// Returns only on the (unexpected) end of HTTP serving; fatal errors end the process with exit
// status 1 after their log line.
int Run();

// Settings of one run; tests shorten the metrics timing through a test build of the program.
struct RunOptions {
  metrics::MetricsTiming metricsTiming;
};
int Run(const RunOptions& options);

}  // namespace hollis::service
