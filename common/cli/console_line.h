#pragma once

#include <string>
#include <string_view>

namespace common::cli {

enum class TagColour { kGreen, kRed, kYellow };

// A tool's result line: the message padded with blanks on the right to 32 characters, a blank,
// the tag in square brackets and a line end. With `colour`, the tag's word sits between its colour
// escape and the reset escape, inside the brackets.
std::string ConsoleLine(std::string_view message, std::string_view tag, TagColour tagColour,
                        bool colour);

// Whether tags are coloured, given the value of NO_COLOR (null when unset). Installers that
// capture the tools' output look for the escapes, so they are written to pipes and files too; a
// NO_COLOR that is set and not empty is the one way to turn them off.
bool TagColourWanted(const char* noColor);

}  // namespace common::cli
