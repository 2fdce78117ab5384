/*
 * Moves the calling process into new network and mount namespaces and lays out an install tree
 * under a temporary folder. Create runs Enter once. Enter unshares the namespaces, makes mounts
 * private and brings up loopback. It then mounts a tmpfs on /run and bind-mounts its own hosts
 * file and CA bundle over the system ones. The later setters rewrite those same files in place, so
 * the bind mounts show the new content without remounting. The folder getters create their folders
 * as they return them.
 */
#include "testing/disposable_host.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testing_support {
namespace {

using common::Error;
using common::Status;

constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

Error SysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Reads the flags of lo and sets it up and running through a throwaway datagram socket, because
// loopback starts down in a new network namespace.
Status BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  // SysError reads errno here, before close can change it, and the socket is closed on both paths.
  Status st = rc == 0 ? Status::Ok() : Status(SysError("bring lo up"));
  ::close(fd);
  return st;
}

// Bind-mounts a file of ours over `target`, creating the target when missing.
Status BindFile(const std::filesystem::path& ours, const char* target) {
  // A bind mount needs an existing target, so a missing target is created as an empty file along
  // with its parent folders.
  if (::access(target, F_OK) != 0) {
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::ofstream(target).flush();
  }
  if (::mount(ours.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    return SysError(std::string("bind ") + target);
  }
  return Status::Ok();
}

void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // Truncate in place: the bind mounts follow the inode, not the name.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

common::Result<std::unique_ptr<DisposableHost>> DisposableHost::Create() {
  std::unique_ptr<DisposableHost> host(new DisposableHost());
  // On failure the host is destroyed here, which removes its temporary folder, but any namespaces
  // already entered stay with the process.
  if (auto st = host->Enter(); !st) return st.error();
  return host;
}

Status DisposableHost::Enter() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return SysError("unshare");
  // Recursive private propagation keeps the mounts made below from spreading back to the parent
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return SysError("make mounts private");
  }
  if (auto st = BringLoopbackUp(); !st) return st;
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return SysError("mount /run");

  std::filesystem::create_directories(base() / "components");
  std::filesystem::create_directories(scratch());
  WriteText(dir_.path() / "etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
  // The bundle starts empty, so no root is trusted until SetCaBundle writes one.
  WriteText(dir_.path() / "etc/ca.pem", "");
  if (auto st = BindFile(dir_.path() / "etc/hosts", "/etc/hosts"); !st) return st;
  if (auto st = BindFile(dir_.path() / "etc/ca.pem", kCaBundle); !st) return st;
  return Status::Ok();
}

std::filesystem::path DisposableHost::bootstrapCommon() const {
  return componentCommon("bootstrap");
}

std::filesystem::path DisposableHost::componentCommon(const std::string& component) const {
  auto p = base() / "components" / component / "common";
  std::filesystem::create_directories(p);
  return p;
}

std::filesystem::path DisposableHost::releaseFolder(const std::string& component) const {
  auto p = base() / "components" / component / "release";
  std::filesystem::create_directories(p);
  return p;
}

common::Result<std::filesystem::path> DisposableHost::PrivateFolder(
    const std::string& target) const {
  // relative_path drops the leading slash, so "/etc/init.d" maps to <dir>/private/etc/init.d.
  const auto ours = dir_.path() / "private" / std::filesystem::path(target).relative_path();
  std::filesystem::create_directories(ours);
  if (::mount(ours.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return SysError("bind " + target);
  }
  return ours;
}

void DisposableHost::SetHosts(const std::vector<std::string>& names) const {
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& n : names) text += "127.0.0.1 " + n + "\n";
  WriteText(dir_.path() / "etc/hosts", text);
}

void DisposableHost::SetCaBundle(const std::string& pem) const {
  WriteText(dir_.path() / "etc/ca.pem", pem);
}

void DisposableHost::WriteBootstrapCfg(const std::string& clientId) const {
  // The values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  WriteText(bootstrapCommon() / "bootstrap.cfg", "{\"Client-ID\":\"" + clientId + "\"}");
}

void DisposableHost::WriteHeartbeat(const std::string& region, const std::string& url,
                                    const std::string& serverType) const {
  WriteText(bootstrapCommon() / "last_successful_heartbeat_info.json",
            "{\"URL\":\"" + url + "\",\"ServerType\":\"" + serverType + "\",\"Region\":\"" +
                region + "\"}");
}

HostCredentials DisposableHost::WriteCredentials() const {
  return WriteHostCredentials(bootstrapCommon() / "ssl");
}

}  // namespace testing_support
