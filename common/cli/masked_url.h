#pragma once

#include <string>
#include <string_view>

namespace common::cli {

// `url` with its user information (user name and password) shown as "xxxxx". Everything between
// "://" (or the text's start) and the last "@" counts as user information, so that a password
// holding "/", "?", "#" or "@" never shows in part. Text without "@" comes back unchanged.
std::string MaskUrlCredentials(std::string_view url);

}  // namespace common::cli
