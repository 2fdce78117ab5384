#pragma once

#include <string>
#include <string_view>

namespace common::cli {

enum class TagColour { kGreen, kRed, kYellow };

// A tool's result line: the message padded with blanks on the right to 32 characters, a blank,
// the tag in square brackets and a line end. The tag's word is coloured only when `colour` is set
// (the output is a terminal), so that logs and pipes get plain text.
std::string ConsoleLine(std::string_view message, std::string_view tag, TagColour tagColour,
                        bool colour);

}  // namespace common::cli
