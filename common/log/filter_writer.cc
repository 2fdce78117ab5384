#include "common/log/filter_writer.h"

#include <re2/re2.h>

#include <string>

namespace common::log {
namespace {

constexpr std::string_view kMasked = R"("TOTPSeed":**********)";

const RE2& SeedPattern() {
  // Latin-1 makes every byte one character, so a line with invalid UTF-8 is still masked.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    // JSON allows white space on either side of the colon; a seed must not escape the mask
    // through an encoder's spacing.
    return new RE2(R"re(\\?"TOTPSeed\\?"[ \t\r\n]*:[ \t\r\n]*\\?"[^"]*\\?")re", options);
  }();
  return *re;
}

}  // namespace

std::string MaskSecrets(std::string_view line) {
  std::string out(line);
  // The replacement holds no backslash, so RE2 takes it literally.
  RE2::GlobalReplace(&out, SeedPattern(), std::string(kMasked));
  return out;
}

FilterLogger::FilterLogger(std::shared_ptr<Writer> parentWriter)
    : parent_writer_(std::move(parentWriter)) {}

Status FilterLogger::Write(std::string_view bytes) {
  return parent_writer_->Write(MaskSecrets(bytes));
}

}  // namespace common::log
