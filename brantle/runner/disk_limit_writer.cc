#include "brantle/runner/disk_limit_writer.h"

namespace brantle::runner {

common::Status DiskLimitWriter::Write(std::string_view bytes) {
  if (auto st = stat_.AddBytes(bytes.size()); !st) {
    stat_.SetLastError(st.error());
    return st;
  }
  return w_.Write(bytes);
}

}  // namespace brantle::runner
