#pragma once

#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace common::fs {

// Sets a file's permission bits through its descriptor (the file's name is for messages).
class Chmodder {
 public:
  virtual ~Chmodder() = default;
  virtual Status Chmod(int fd, const std::string& name, mode_t mode) = 0;
};

// The production Chmodder: fchmod.
class ChmodFunc final : public Chmodder {
 public:
  Status Chmod(int fd, const std::string& name, mode_t mode) override;
};

// Gives `source` the name `destination`, both in the folder `dirFd`, in one atomic step.
class ReplaceFileProvider {
 public:
  virtual ~ReplaceFileProvider() = default;
  virtual Status ReplaceFile(int dirFd, const std::string& source,
                             const std::string& destination) = 0;
};

// The production ReplaceFileProvider: renameat.
class fsReplaceFileProvider final : public ReplaceFileProvider {
 public:
  Status ReplaceFile(int dirFd, const std::string& source, const std::string& destination) override;
};

// What the written file looks like: its mode, and its owner when it must be kept (a replaced file
// keeps its owner; nothing means the writer's own).
struct AtomicWriteOptions {
  mode_t mode = 0600;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// Writes whole files so that readers see the old content or the new one, never a part: a
// temporary file "<name>.tmp" beside the target (any file or link of that name is removed first,
// then it is created O_CREAT|O_EXCL|O_NOFOLLOW 0600), its mode set on the descriptor, the content
// written and flushed, the file renamed over the target (4 tries, a pause of 1 second after each
// failure) and the folder flushed. On failure the target is untouched and no temporary file stays.
// Stateless; any thread. The pauses may block the caller for about 4 seconds.
class FsAtomicProvider final {
 public:
  FsAtomicProvider(Chmodder& acl, ReplaceFileProvider& replaceFileProvider, Clock& clock)
      : Acl_(acl), replaceFileProvider_(replaceFileProvider), clock_(clock) {}

  // `filename` is a path; its folder is opened as given (links in it followed) and the last
  // element is written without following a link.
  Status WriteFile(const std::string& filename, std::string_view content);

  // Writes `name` (one path element) in the folder `dirFd`. `shownName` is the target's path as
  // messages show it. `stop` cuts the pauses between rename tries short.
  Status WriteFileAt(int dirFd, const std::string& name, const std::string& shownName,
                     std::string_view content, const AtomicWriteOptions& options = {},
                     std::stop_token stop = {});

 private:
  // Creates and fills the temporary file; returns its name (relative to dirFd).
  Result<std::string> writeTempFile(int dirFd, const std::string& name,
                                    const std::string& shownTemp, std::string_view content,
                                    const AtomicWriteOptions& options);

  Chmodder& Acl_;
  ReplaceFileProvider& replaceFileProvider_;
  Clock& clock_;
};

// The production writer's parts, owned together.
struct RealAtomicWriter {
  ChmodFunc chmod;
  fsReplaceFileProvider replace;
  RealClock clock;
  FsAtomicProvider writer{chmod, replace, clock};
};

}  // namespace common::fs
