#pragma once

#include "brantle/runner/byte_writer.h"
#include "brantle/runner/temp_folder_stat.h"

namespace brantle::runner {

// Charges every write against the execution's budget before passing it on; a refused write is
// remembered as the budget's last error and nothing of it is written. Both referents must
// outlive the writer.
class DiskLimitWriter final : public ByteWriter {
 public:
  DiskLimitWriter(ByteWriter& w, TempFolderStat& stat) : w_(w), stat_(stat) {}
  common::Status Write(std::string_view bytes) override;

 private:
  ByteWriter& w_;
  TempFolderStat& stat_;
};

}  // namespace brantle::runner
