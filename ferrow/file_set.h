#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace ferrow {

struct OutputFile {
  std::string name;
  std::string bytes;
  mode_t mode;
};

// Writes the files into `folder` (which ends with "/") as one set: each goes to a temp file
// beside its target with its own mode, is flushed to disk, and only when all are written are they
// renamed over the targets. A write failure removes the temp files and leaves every old file as
// it was (status 4, "Unable to write config file"); a path with "../" is refused first (status 3).
common::Status WriteFileSet(const std::string& folder, const std::vector<OutputFile>& files);

// getFilePath: `filepath` + "/", or the working directory + "/" (status 2 when it cannot be
// read). A folder that does not exist is status 1; any other error while checking counts as
// existing.
common::Result<std::string> OutputFolder(const std::string& filepath);

}  // namespace ferrow
