#pragma once

#include <capnp/blob.h>

#include <string>

namespace common::rpc {

// Conversions between RPC Text and std::string by size. The implicit ones go through c_str() and
// cut the text at its first NUL, so "brantle\0x" would arrive as "brantle".
inline std::string TextToString(capnp::Text::Reader text) {
  return std::string(text.begin(), text.size());
}

// `s` must outlive the reader; std::string keeps the NUL after its bytes that Text expects.
inline capnp::Text::Reader StringToText(const std::string& s) {
  return capnp::Text::Reader(s.data(), s.size());
}

}  // namespace common::rpc
