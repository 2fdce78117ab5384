#pragma once

#include <zip.h>

#include <string>

#include "brantle/runner/temp_folder_stat.h"

namespace brantle::scriptexec {

// A libzip source that writes a new archive to `path` and charges every byte to `stat` as it is
// written, so the archive never passes the disk budget on disk either. A refused write fails the
// archive and is remembered in `stat`. The bytes go to an owner-only temporary file beside `path`
// that replaces it when libzip commits. Null (with `error` set) when it cannot be made; for
// zip_open_from_source with ZIP_CREATE.
zip_source_t* NewBudgetedZipFile(const std::string& path, runner::TempFolderStat& stat,
                                 zip_error_t* error);

}  // namespace brantle::scriptexec
