/*
 * Builds the file-backed configuration store and serves reads and writes through it.
 * NewConfigStoreFromFile takes the base folder from the table file's path, reads and decodes the
 * JSON table of component names to relative paths, and drops entries outside a component's common
 * folder; on any failure the store keeps the built-in table. GetComponentConfigs fills the shared
 * ConfigCache lazily through readIntoCache. WriteConfig writes through writeFile, then updates the
 * cache entry, or erases it after a failure so the next read goes back to disk. Every file is
 * reached beneath an open descriptor of a base folder, not by its full path.
 */
#include "brantle/confmgr/config_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "common/fs/beneath.h"
#include "common/fs/errno_text.h"
#include "common/json/go_json.h"
#include "common/layout/path_util.h"
#include "common/log/logger.h"
#include "common/text/go_format.h"

namespace brantle::confmgr {
namespace {

namespace fs = common::fs;
using common::Error;

// A new configuration file is the owner's only; a replaced one keeps its owner and its mode but
// for the execute, setuid and setgid bits: a configuration is never a program.
constexpr mode_t kNewFileMode = 0600;
// Cleared from a kept mode in writeFile, while group and other read and write bits survive: 06755
// becomes 0644.
constexpr mode_t kNeverKeptModeBits = S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH;
// Caps only the component table, at 1 MiB; component files use kMaxConfigFileSize.
constexpr std::size_t kMaxTableSize = 1024 * 1024;

// The folder of a path, as Go's filepath.Dir: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string Dir(const std::string& path) {
  std::string clean = common::layout::CleanPath(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string BasePathOf(const std::string& filePath) {
  std::string base = filePath;
  // Four steps up from the table file: "/opt/x/components/brantle/common/confmgr.json" gives
  // common, then brantle, then components, then the base "/opt/x".
  for (int i = 0; i < 4; ++i) base = Dir(base);
  return base;
}

std::string Joined(const std::string& base, const std::string& rel) {
  return common::layout::JoinPath({base, rel});
}

// Decodes a JSON object whose members are all texts (a null member reads as the empty text).
common::Result<std::map<std::string, std::string>> DecodeTable(const std::string& content) {
  auto parsed = common::json::Parse(content);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(common::json::KindName(*parsed)) +
                 " into Go value of type map[string]string");
  }
  std::map<std::string, std::string> table;
  for (const auto& [name, value] : parsed->items()) {
    if (value.is_null()) {
      // operator[] inserts an empty text for a null member, and WritablePathsOnly later refuses
      // that empty path.
      table[name];
      continue;
    }
    // Any other kind fails the whole table instead of dropping the one member.
    if (!value.is_string()) {
      return Error("json: cannot unmarshal " + std::string(common::json::KindName(value)) +
                   " into Go value of type string");
    }
    table[name] = value.get<std::string>();
  }
  return table;
}

// Why a table entry's path may not be written, or nothing when it may: every configuration file
// lies in some component's common folder, beneath "components/<name>/common/", and never in the
// certificate folder. Binaries, the host's key and its certificate are out of reach.
std::optional<std::string> PathRefusal(const std::string& path) {
  // A path SplitBeneath cannot split is refused with its message, even
  // "components/../components/x/common/y", which would stay inside.
  auto elements = fs::SplitBeneath(path);
  if (!elements.ok()) {
    return "is not a relative path beneath the base folder: " + elements.error().message();
  }
  const std::vector<std::string>& e = *elements;
  // At least four elements, so the path names something inside the common folder:
  // "components/ostrel/common" has three and is refused, while
  // "components/vantor/common/nested/v.json" passes.
  if (e.size() < 4 || e[0] != "components" || e[2] != "common") {
    return std::string("does not lie beneath a component's common folder");
  }
  if (e[1] == "bootstrap" && e[3] == "ssl") return std::string("lies in the certificate folder");
  return std::nullopt;
}

// Keeps the entries whose path may be written; logs the others.
std::map<std::string, std::string> WritablePathsOnly(std::map<std::string, std::string> table) {
  for (auto it = table.begin(); it != table.end();) {
    auto refusal = PathRefusal(it->second);
    if (!refusal) {
      ++it;
      continue;
    }
    common::log::Logf("{}: Skipping component {}: its configuration path {} {}", kSubsystem,
                      common::text::Quote(it->first), common::text::Quote(it->second), *refusal);
    // erase returns the next entry, so the iterator advances by hand only for kept entries.
    it = table.erase(it);
  }
  return table;
}

}  // namespace

common::Result<std::string> ReadRegularFileBeneath(int baseFd, const std::string& rel,
                                                   std::size_t maxSize) {
  // Non-blocking, so a FIFO planted there cannot stall the beacon loop on open.
  auto fd = fs::OpenBeneath(baseFd, rel, O_RDONLY | O_NONBLOCK);
  // The open error is returned with its id, so callers can still tell a missing file by
  // kErrNotFound.
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Error::WithId(fs::kErrSystem, fs::PathErrorText("stat", rel, errno));
  }
  // A FIFO opened non-blocking is refused here, before a read could wait on it.
  if (!S_ISREG(st.st_mode)) return Error::WithId(fs::kErrSystem, rel + " is not a regular file");
  // The size is checked before reading and again while reading, because the file can grow after
  // fstat; with maxSize 1 MiB, a 2 MiB file is refused without a read.
  if (static_cast<std::size_t>(st.st_size) > maxSize) {
    return Error::WithId(fs::kErrSystem,
                         rel + " is larger than " + std::to_string(maxSize) + " bytes");
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::WithId(fs::kErrSystem, fs::PathErrorText("read", rel, errno));
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > maxSize) {
      return Error::WithId(fs::kErrSystem,
                           rel + " is larger than " + std::to_string(maxSize) + " bytes");
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

configFileStore::configFileStore(std::string basePath,
                                 std::map<std::string, std::string> componentConfigPaths,
                                 ConfigCache& configCache, common::fs::FsAtomicProvider& appFs)
    : basePath_(std::move(basePath)),
      componentConfigPaths_(std::move(componentConfigPaths)),
      configCache_(configCache),
      appFs_(appFs) {}

std::map<std::string, ComponentConfigInfo> configFileStore::GetComponentConfigs() {
  auto base = fs::OpenBaseFolder(basePath_);
  for (const auto& [component, path] : componentConfigPaths_) {
    // A cached component is never reread, so disk changes stay unseen until its entry is erased.
    if (configCache_.count(component) != 0) continue;
    // When the base cannot be opened, each uncached component is logged and left out of the cache,
    // so it is tried again on the next call.
    if (!base.ok()) {
      common::log::Logf("{}: Error calculating hash for {}: {}\n", kSubsystem, component,
                        base.error().message());
      continue;
    }
    readIntoCache(component, path, base->get());
  }
  return configCache_;
}

void configFileStore::readIntoCache(const std::string& component, const std::string& path,
                                    int baseFd) {
  auto content = ReadRegularFileBeneath(baseFd, path, kMaxConfigFileSize);
  // Readable contents are cached. Any error other than not-found caches absent contents, so a link
  // or FIFO is not retried. Not-found falls through to the folder check.
  if (content.ok()) {
    configCache_[component] = ComponentConfigInfo{std::move(content.value()), component};
    return;
  }
  if (!content.error().Is(fs::kErrNotFound)) {
    Error wrapped = Error::Wrap("confmgr: error getting file contents for component " + component +
                                    ": " + content.error().message(),
                                content.error());
    common::log::Logf("{}: Error calculating hash for {}: {}\n", kSubsystem, component,
                      wrapped.message());
    configCache_[component] = ComponentConfigInfo{std::nullopt, component};
    return;
  }
  // No file: the component counts as installed when its folder is there.
  auto folder = fs::OpenParentBeneath(baseFd, path, /*createMissing=*/false);
  // If the folder is there, the component is cached as installed with no file. If it is missing,
  // nothing is cached and the component is checked again on the next call. Any other error is
  // logged and nothing is cached.
  if (folder.ok()) {
    configCache_[component] = ComponentConfigInfo{std::nullopt, component};
  } else if (!folder.error().Is(fs::kErrNotFound)) {
    common::log::Logf("{}: Error checking the folder of component {}: {}", kSubsystem, component,
                      folder.error().message());
  }
}

std::vector<std::string> configFileStore::ManagedComponents() {
  std::vector<std::string> names;
  for (const auto& [component, path] : componentConfigPaths_) names.push_back(component);
  return names;
}

common::Status configFileStore::WriteConfig(const std::string& componentName,
                                            const std::string& config) {
  // Memory-only components have no file, and so no path to look up.
  if (IsMemOnlyComponent(componentName)) {
    configCache_[componentName] = ComponentConfigInfo{config, componentName};
    return common::Status::Ok();
  }
  auto it = componentConfigPaths_.find(componentName);
  if (it == componentConfigPaths_.end() || it->second.empty()) {
    configCache_.erase(componentName);
    return Error("confmgr: could not find path for component " + componentName);
  }
  common::Status written = writeFile(it->second, config);
  if (!written.ok()) {
    // The entry is erased, so the next GetComponentConfigs reads whatever is now on disk.
    configCache_.erase(componentName);
    return Error::Wrap("confmgr: error writing new config for component " + componentName + ": " +
                           written.error().message(),
                       written.error());
  }
  configCache_[componentName] = ComponentConfigInfo{config, componentName};
  return common::Status::Ok();
}

common::Status configFileStore::writeFile(const std::string& path, const std::string& config) {
  auto base = fs::OpenBaseFolder(basePath_);
  if (!base.ok()) return base.error();
  // Missing folders are not created, so a component whose folder is absent cannot be written.
  auto parent = fs::OpenParentBeneath(base->get(), path, /*createMissing=*/false);
  if (!parent.ok()) return parent.error();
  fs::AtomicWriteOptions options;
  options.mode = kNewFileMode;
  auto existing = fs::LstatBeneath(base->get(), path);
  if (!existing.ok()) return existing.error();
  // Only an existing regular file lends its mode, owner and group. Anything else, including
  // nothing at the path, leaves 0600 and no owner in options.
  if (existing->has_value() && S_ISREG((*existing)->st_mode)) {
    // Keeps the permission, setuid, setgid and sticky bits, minus kNeverKeptModeBits: 0640 stays
    // 0640.
    options.mode = (*existing)->st_mode & 07777 & ~kNeverKeptModeBits;
    options.uid = (*existing)->st_uid;
    options.gid = (*existing)->st_gid;
  }
  return appFs_.WriteFileAt(parent->dir.get(), parent->name, Joined(basePath_, path), config,
                            options);
}

StoreFromFile NewConfigStoreFromFile(const std::string& filePath, common::fs::FsAtomicProvider& fs,
                                     ConfigCache& configCache) {
  StoreFromFile result;
  std::string basePath = BasePathOf(filePath);
  // The built-in table is set first, so every early return below still hands back a usable store.
  result.store =
      std::make_unique<configFileStore>(basePath, DefaultComponentTable(), configCache, fs);

  auto folder = fs::OpenBaseFolder(Dir(filePath));
  common::Result<std::string> content =
      folder.ok() ? ReadRegularFileBeneath(folder->get(), filePath.substr(filePath.rfind('/') + 1),
                                           kMaxTableSize)
                  : common::Result<std::string>(folder.error());
  if (!content.ok()) {
    result.error = Error::Wrap(
        "confmgr: error opening config file " + filePath + ": " + content.error().message(),
        content.error());
    return result;
  }
  auto table = DecodeTable(*content);
  if (!table.ok()) {
    result.error = Error::Wrap(
        "confmgr: error decoding config file " + filePath + ": " + table.error().message(),
        table.error());
    return result;
  }
  // The key is looked for on the decoded table, before any entry is filtered.
  if (table->count("confmgr") == 0) {
    result.error = Error("confmgr: unable to parse config file as it does not contain confmgr");
    return result;
  }
  result.store = std::make_unique<configFileStore>(basePath, WritablePathsOnly(std::move(*table)),
                                                   configCache, fs);
  return result;
}

}  // namespace brantle::confmgr
