// The Go-compatible JSON reader and writer: whatever the reader accepts, the writer's compact and
// indented forms read back to the same value, and writing that value again gives the same bytes.

#include "common/json/go_json.h"

#include <cstdlib>

#include "fuzz/support/fuzz_support.h"

namespace {

using common::json::Json;

void Require(bool holds) {
  if (!holds) std::abort();
}

void ReadMembers(const Json& doc) {
  for (const char* name : {"invocationId", "COMMAND", "data", "expiry"}) {
    (void)common::json::FindMember(doc, name);
    (void)common::json::StringMember(doc, name);
    (void)common::json::IntMember(doc, name);
    std::string text;
    bool flag = false;
    std::int64_t number = 0;
    (void)common::json::ReadString(doc, name, text);
    (void)common::json::ReadBool(doc, name, flag);
    (void)common::json::ReadInt(doc, name, number, "int64");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = common::json::Parse(fuzz::AsText(data, size));
  if (!doc) return 0;
  // One pass may still change a value: a float -0 is written "-0", which reads back as the
  // integer 0 (as Go reads it into an integer field). From then on the bytes must stay the same.
  auto again = common::json::Parse(common::json::Marshal(*doc));
  Require(again.ok());
  const std::string compact = common::json::Marshal(*again);
  auto third = common::json::Parse(compact);
  Require(third.ok());
  Require(common::json::Marshal(*third) == compact);

  auto indented = common::json::Parse(common::json::MarshalIndent(*doc, "", "\t"));
  Require(indented.ok());
  Require(common::json::Marshal(*indented) == compact);

  const Json sorted = common::json::SortKeys(*doc);
  Require(common::json::Marshal(common::json::SortKeys(sorted)) == common::json::Marshal(sorted));
  ReadMembers(*doc);
  return 0;
}
