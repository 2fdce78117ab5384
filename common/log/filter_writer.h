#pragma once

#include <memory>
#include <string_view>

#include "common/log/writer.h"

namespace common::log {

// Masks one-time-password seeds in each log line before handing it to `parentWriter`: every
// "TOTPSeed" member with a text value, in any spacing around its colon and also when its quotes
// are backslash-escaped inside another text, becomes "TOTPSeed":**********. Adds no locking: the
// Logger serialises writes.
class FilterLogger final : public Writer {
 public:
  explicit FilterLogger(std::shared_ptr<Writer> parentWriter);

  // The parent's result for the rewritten line.
  Status Write(std::string_view bytes) override;

 private:
  std::shared_ptr<Writer> parent_writer_;
};

// The masking alone, for callers that filter text without a writer.
std::string MaskSecrets(std::string_view line);

}  // namespace common::log
