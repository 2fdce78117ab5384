#include "fuzz/support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/log/logger.h"

namespace fuzz {
namespace {

class NullWriter final : public common::log::Writer {
 public:
  common::Status Write(std::string_view) override { return {}; }
};

constexpr std::string_view kSeparator = "\n----\n";

}  // namespace

void SilenceLog() { common::log::Default().SetOutput(std::make_shared<NullWriter>()); }

std::vector<std::string_view> SplitParts(std::string_view input, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    auto at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  parts.resize(count);
  return parts;
}

const std::string& ScratchFolder() {
  // Never destroyed: the removal at exit runs after the destructors of static objects.
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolder(), ec);
    });
    return new std::string(pattern);
  }();
  return *folder;
}

std::string WriteScratchFile(std::string_view name, std::string_view bytes) {
  auto path = std::filesystem::path(ScratchFolder()) / name;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
  return path.string();
}

}  // namespace fuzz
