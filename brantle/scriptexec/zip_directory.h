#pragma once

#include <string>

#include "brantle/runner/temp_folder_stat.h"
#include "common/error.h"

namespace brantle::scriptexec {

// Packs every file below `from` (folders get no entry, `to` itself is skipped) into a Deflate zip
// archive at `to`, walking in lexical order. ".stdout" and ".stderr" files hold zlib streams and
// go in decompressed, streamed through without being held in memory. The archive's bytes count
// against `stat`'s budget as they are written (a refusal is remembered there and returned, and
// leaves no archive behind).
common::Status ZipDirectory(const std::string& from, const std::string& to,
                            runner::TempFolderStat& stat);

}  // namespace brantle::scriptexec
