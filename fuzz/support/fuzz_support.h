#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the fuzz targets share: a quiet log, inputs split into parts, and a scratch folder for
// readers that take a path.
namespace fuzz {

// Sends the process-wide log nowhere: targets log on nearly every refused input, and writing
// those lines would cost more than the parsing.
void SilenceLog();

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of an input that carries several documents, separated by lines of "----"; missing
// parts are empty, and the last part keeps any further separators.
std::vector<std::string_view> SplitParts(std::string_view input, std::size_t count);

// An owner-only folder of this process, made on first use and removed at exit.
const std::string& ScratchFolder();

// Writes `bytes` to ScratchFolder()/name (replacing it) and returns its path.
std::string WriteScratchFile(std::string_view name, std::string_view bytes);

}  // namespace fuzz
