#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace brantle::runner {

// Starts `path` with `argv` (argv[0] included) the way every child of the broker starts: an empty
// signal mask, every signal at its default disposition (the C library's internal ones too),
// standard input from /dev/null, `out` and `err` as standard output and error, no other
// descriptor, and the broker's environment without the settings that hold secrets. With
// `ownGroup` the child leads a new process group. Fails with "fork/exec <path>: <reason>" when it
// cannot be started.
common::Result<pid_t> SpawnClean(const std::string& path, const std::vector<std::string>& argv,
                                 int out, int err, bool ownGroup);

// The environment a child gets: `env` without the variables that hold secrets.
std::vector<std::string> ScrubbedEnvironment(char** env);

}  // namespace brantle::runner
