/*
 * Checks that StringToText and TextToString carry every byte through a Command's cmdType,
 * including embedded and trailing NULs, by comparing both the content and the size.
 */
#include "common/rpc/rpc_text.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <string>

#include "common/rpc/api.capnp.h"

namespace common::rpc {
namespace {

TEST(RpcTextTest, KeepsEveryByteBothWays) {
  using namespace std::string_literals;
  for (std::string s : {""s, "brantle"s, "brantle\0x"s, "\0"s, "a\0\0b\0"s}) {
    capnp::MallocMessageBuilder message;
    auto command = message.initRoot<Command>();
    command.setCmdType(StringToText(s));
    EXPECT_EQ(TextToString(command.asReader().getCmdType()), s);
    EXPECT_EQ(command.asReader().getCmdType().size(), s.size());
  }
}

}  // namespace
}  // namespace common::rpc
