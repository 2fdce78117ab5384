#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder under /tmp, removed with everything in it when the object goes away.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent folders.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
