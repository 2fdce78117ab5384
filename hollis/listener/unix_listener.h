#pragma once

#include <kj/io.h>

#include <string>

#include "common/error.h"
#include "common/layout/hollis_path_config.h"

namespace hollis::listener {

// Removes whatever is at `path` (a stale socket or a whole tree), then listens there on a
// unix-domain stream socket that only the owner may connect to (mode 0600): the proxy signs
// requests with the host's key, so no other user may reach it. The descriptor is non-blocking.
common::Result<kj::AutoCloseFd> createUnixSocketListener(const std::string& path);

// Opens the lock file (created with mode 0666) and takes an exclusive non-blocking flock on it.
// The caller keeps the descriptor open for the life of the process.
common::Result<kj::AutoCloseFd> CreateSingleAppLock(const common::layout::HollisPathConfig& paths);

}  // namespace hollis::listener
