#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common::layout {

// Lexical clean-up of a slash-separated path: repeated separators collapsed, "." dropped, ".."
// resolved against the element before it. "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// `path` with its last `n` elements removed (absolute paths stop at "/").
std::string DropLastElements(std::string_view path, int n);

}  // namespace common::layout
