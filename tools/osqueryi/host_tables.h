#pragma once

#include <sqlite3.h>

#include <string>

#include "common/error.h"

namespace osqueryi {

// Creates and fills the stand-in's tables in `db` from the host: processes (/proc), users
// (/etc/passwd), os_version (/etc/os-release) and system_info (/proc, /etc/machine-id).
// `root` prefixes every host path so tests can point it at a prepared folder.
common::Status LoadHostTables(sqlite3* db, const std::string& root = "");

}  // namespace osqueryi
