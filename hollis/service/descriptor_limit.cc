/*
 * Lifts the process's soft open-descriptor limit to its hard limit. A limit that already equals
 * the hard one is left as is, and each failing call returns an error with its name and errno text.
 */
#include "hollis/service/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hollis::service {

common::Status RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return common::Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return common::Status::Ok();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return common::Error(std::string("setrlimit: ") + std::strerror(errno));
  }
  return common::Status::Ok();
}

}  // namespace hollis::service
