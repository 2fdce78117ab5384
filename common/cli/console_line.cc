#include "common/cli/console_line.h"

namespace common::cli {

std::string ConsoleLine(std::string_view message, std::string_view tag, TagColour tagColour,
                        bool colour) {
  constexpr std::size_t kWidth = 32;
  std::string line(message);
  if (line.size() < kWidth) line.append(kWidth - line.size(), ' ');
  line += " [";
  if (colour) {
    switch (tagColour) {
      case TagColour::kGreen:
        line += "\x1b[32m";
        break;
      case TagColour::kRed:
        line += "\x1b[31m";
        break;
      case TagColour::kYellow:
        line += "\x1b[33m";
        break;
    }
  }
  line += tag;
  if (colour) line += "\x1b[0m";
  line += "]\n";
  return line;
}

bool TagColourWanted(const char* noColor) { return noColor == nullptr || *noColor == '\0'; }

}  // namespace common::cli
