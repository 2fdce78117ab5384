#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/filefetch/zip_stream_writer.h"
#include "common/error.h"
#include "common/fs/unique_fd.h"

namespace brantle::filefetch {

// Sees every byte of the archive in order as it is written (to sign it without reading it back).
using ArchiveObserver = std::function<void(std::string_view bytes)>;

// The fetch's zip archive at one path, filled one file at a time: one Deflate entry per file in
// the order added, named by the path as given (see ZipStreamWriter for names), each encrypted with
// WinZip AES-256 under `password` unless `disableEncryption`. Only regular files are read, each at
// most to the size it had when opened, and every byte read is charged to `byteBudget`. The file is
// created owner-only and must not exist; unless Finish succeeds, it is removed when this goes away.
class FetchArchive final {
 public:
  struct Options {
    std::string password;
    bool disableEncryption = false;
    uint64_t byteBudget = UINT64_MAX;
    ArchiveObserver observer;  // may be empty
  };
  static common::Result<std::unique_ptr<FetchArchive>> Create(std::stop_token ctx,
                                                              const std::string& archivePath,
                                                              Options options);
  ~FetchArchive();
  FetchArchive(const FetchArchive&) = delete;
  FetchArchive& operator=(const FetchArchive&) = delete;

  // Streams `file` into a new entry. An error (the file cannot be read, the budget is passed, the
  // broker stops) spoils the archive: later calls return it again.
  common::Status Add(const std::string& file);
  common::Status Finish();

 private:
  FetchArchive(std::stop_token ctx, std::string path, common::fs::UniqueFd fd, Options options);
  common::Status write(std::string_view bytes);
  common::Status copyFile(const std::string& file, int fd, uint64_t size);
  common::Status stopped();
  common::Status spoil(common::Status failure);

  std::stop_token ctx_;
  std::string path_;
  common::fs::UniqueFd fd_;
  Options options_;
  ZipStreamWriter zip_;
  uint64_t read_ = 0;  // bytes read from all files so far
  std::vector<char> buffer_;
  common::Status failure_;
  bool finished_ = false;
  bool cancelled_ = false;
};

// Packs `files` into a new archive at `archivePath` (see FetchArchive). Any failure fails the
// whole archive and leaves no file at `archivePath`.
common::Status CompressFilesList(std::stop_token ctx, const std::vector<std::string>& files,
                                 const std::string& password, bool disableEncryption,
                                 const std::string& archivePath, uint64_t byteBudget,
                                 const ArchiveObserver& observer = {});

}  // namespace brantle::filefetch
