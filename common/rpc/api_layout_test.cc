// Proves the wire layout of api.capnp: interface ids, method ordinals and, for every parameter and
// result structure, its size and the place of each field, both as the compiled schema declares
// them and as an encoded message actually carries them.

#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/rpc/api.capnp.h"
#include "common/rpc/enum_names.h"

namespace common::rpc {
namespace {

// Says where a field is stored: in the data section, addressed by byte, or in the pointer section,
// addressed by slot.
enum class Place { kData, kPointer };

struct FieldSpec {
  std::string name;
  Place place;
  unsigned pos;    // byte offset in the data section, or pointer slot
  unsigned bytes;  // size of a data field
};

// The expected size of a structure: the data section in 8-byte words, then the pointer count, plus
// every field it must have.
struct StructSpec {
  unsigned dataWords;
  unsigned pointers;
  std::vector<FieldSpec> fields;
};

// ordinal indexes the interface's method list and must match the declaration order.
struct MethodSpec {
  unsigned ordinal;
  std::string name;
  StructSpec params;
  StructSpec results;
};

// For example, D("res", 4, 2) is a 2-byte enum at bytes 4 and 5, which the schema stores as offset
// 2 in 2-byte units.
FieldSpec D(std::string name, unsigned byte, unsigned bytes) {
  return {std::move(name), Place::kData, byte, bytes};
}
FieldSpec P(std::string name, unsigned slot) { return {std::move(name), Place::kPointer, slot, 0}; }

// One data word that holds only a 2-byte result code at byte 0, with no pointers.
const StructSpec kResOnly{1, 0, {D("res", 0, 2)}};

// Layouts written by hand in ordinal order, so any schema change that moves, resizes or adds a
// field fails. Fields pack by alignment: in reportMetric, sessionId takes bytes 0 to 3, and the
// 8-byte value cannot start at byte 4, so it goes to byte 8 and makes two data words; register's
// params hold only pointers, so they have zero data words.
const std::vector<MethodSpec>& HollisMethods() {
  static const std::vector<MethodSpec> methods = {
      {0,
       "register",
       {0, 3, {P("componentName", 0), P("callbacks", 1), P("initContext", 2)}},
       {1, 0, {D("sessionId", 0, 4), D("res", 4, 2)}}},
      {1, "unregister", {1, 0, {D("sessionId", 0, 4)}}, {0, 0, {}}},
      {2, "uploadEvent", {1, 2, {D("sessionId", 0, 4), P("eventType", 0), P("data", 1)}}, kResOnly},
      {3,
       "beacon",
       {1, 2, {D("sessionId", 0, 4), P("beaconType", 0), P("data", 1)}},
       {1, 1, {D("res", 0, 2), P("response", 0)}}},
      {4,
       "notifyConfig",
       {1,
        4,
        {D("sessionId", 0, 4), P("targetComponent", 0), P("configData", 1), P("configChecksum", 2),
         P("configRequestContext", 3)}},
       kResOnly},
      {5,
       "httpRequest",
       {1,
        4,
        {D("sessionId", 0, 4), P("requestType", 0), D("verb", 4, 2), P("suffix", 1),
         P("requestHeaders", 2), P("requestBody", 3)}},
       {1,
        2,
        {D("statusCode", 0, 4), D("res", 4, 2), P("responseHeaders", 0), P("responseBody", 1)}}},
      {6,
       "reportMetric",
       {2,
        4,
        {D("sessionId", 0, 4), P("name", 0), D("value", 8, 8), P("kind", 1), P("label", 2),
         P("tags", 3)}},
       kResOnly},
      {7, "reportMetrics", {1, 1, {D("sessionId", 0, 4), P("data", 0)}}, kResOnly},
      {8, "getEnv", {1, 0, {D("sessionId", 0, 4)}}, {1, 1, {D("res", 0, 2), P("props", 0)}}},
      {9, "notifyCommand", {1, 1, {D("sessionId", 0, 4), P("command", 0)}}, kResOnly},
      {10,
       "updateCommandStatus",
       {1,
        2,
        {D("sessionId", 0, 4), D("commandStatus", 4, 2), P("commandMessage", 0),
         P("invocationId", 1)}},
       kResOnly},
  };
  return methods;
}

// The callback interface, whose methods take only pointer fields.
const std::vector<MethodSpec>& CallbackMethods() {
  static const std::vector<MethodSpec> methods = {
      {0,
       "onConfig",
       {0, 3, {P("configData", 0), P("configChecksum", 1), P("configRequestContext", 2)}},
       kResOnly},
      {1, "onCommand", {0, 1, {P("command", 0)}}, kResOnly},
  };
  return methods;
}

const StructSpec kCommand{
    0,
    7,
    {P("cmdType", 0), P("invocationType", 1), P("cmdData", 2), P("parameters", 3),
     P("destination", 4), P("metadata", 5), P("invocationID", 6)}};

// Gives the byte width of the data field types these tables use; every other type gives 0, which
// ExpectDeclaredLayout reads as a pointer field.
unsigned DataFieldBytes(capnp::schema::Type::Which which) {
  switch (which) {
    case capnp::schema::Type::INT32:
      return 4;
    case capnp::schema::Type::INT64:
      return 8;
    case capnp::schema::Type::ENUM:
      return 2;
    default:
      return 0;
  }
}

// Checks the compiled schema's view of a structure against the table.
void ExpectDeclaredLayout(capnp::StructSchema schema, const StructSpec& spec,
                          const std::string& what) {
  SCOPED_TRACE(what);
  auto node = schema.getProto().getStruct();
  EXPECT_EQ(node.getDataWordCount(), spec.dataWords);
  EXPECT_EQ(node.getPointerCount(), spec.pointers);
  // Asserting the count first makes an extra schema field fail, even though the loop only visits
  // the listed fields.
  ASSERT_EQ(schema.getFields().size(), spec.fields.size());
  for (const FieldSpec& f : spec.fields) {
    SCOPED_TRACE(f.name);
    KJ_IF_MAYBE (field, schema.findFieldByName(f.name)) {
      auto slot = field->getProto().getSlot();
      auto which = slot.getType().which();
      if (f.place == Place::kData) {
        unsigned size = DataFieldBytes(which);
        ASSERT_EQ(size, f.bytes);
        // The schema gives a data field's offset in units of its own size, so an Int32 at offset 1
        // sits at byte 4.
        EXPECT_EQ(slot.getOffset() * size, f.pos);
      } else {
        // A pointer field must not be one of the data types, and its offset is already a slot
        // number.
        EXPECT_EQ(DataFieldBytes(which), 0u);
        EXPECT_EQ(slot.getOffset(), f.pos);
      }
    } else {
      ADD_FAILURE() << "field missing";
    }
  }
}

struct RootView {
  unsigned dataWords;
  unsigned pointers;
  const uint8_t* data;      // data section
  const uint64_t* pointer;  // pointer section
};

// Decodes the root pointer by the Cap'n Proto encoding: it is the first word of the first segment
// and points at the root structure.
RootView ViewRoot(capnp::MallocMessageBuilder& message) {
  auto segment = message.getSegmentsForOutput()[0];
  const uint64_t* words = reinterpret_cast<const uint64_t*>(segment.begin());
  uint64_t root = words[0];
  // Low two bits of 0 mark a struct pointer.
  EXPECT_EQ(root & 3u, 0u) << "root is not a struct pointer";
  // Bits 2 to 31 hold a signed word offset, and shifting the value as an int32 keeps its sign.
  int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(root)) >> 2;
  RootView view;
  // Bits 32 to 47 hold the data word count, and bits 48 to 63 hold the pointer count.
  view.dataWords = static_cast<unsigned>((root >> 32) & 0xffff);
  view.pointers = static_cast<unsigned>(root >> 48);
  // The offset counts from the word after the pointer, and the pointer section follows the data
  // section.
  const uint64_t* start = words + 1 + offset;
  view.data = reinterpret_cast<const uint8_t*>(start);
  view.pointer = start + view.dataWords;
  return view;
}

// Builds a message of the structure with every data field set to a distinct value and every
// text, data and struct field filled, then reads the encoded bytes back at the table's places.
void ExpectEncodedLayout(capnp::StructSchema schema, const StructSpec& spec,
                         const std::string& what) {
  SCOPED_TRACE(what);
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<capnp::DynamicStruct>(schema);
  // Each field bumps the seed first, so the first field gets 0x1101 and an Int32 there is written
  // as 0x7a001101. Distinct values per field make two swapped fields show, and the nonzero high
  // byte makes all four bytes count.
  uint64_t seed = 0x1100;
  std::vector<std::pair<const FieldSpec*, uint64_t>> expected;
  for (const FieldSpec& f : spec.fields) {
    auto field = schema.getFieldByName(f.name);
    auto type = field.getType();
    ++seed;
    switch (type.which()) {
      case capnp::schema::Type::INT32:
        root.set(field, static_cast<int32_t>(0x7a000000 + seed));
        expected.emplace_back(&f, 0x7a000000 + seed);
        break;
      case capnp::schema::Type::INT64:
        root.set(field, static_cast<int64_t>(0x0102030405060000 + seed));
        expected.emplace_back(&f, 0x0102030405060000 + seed);
        break;
      case capnp::schema::Type::ENUM:
        // Uses 3 rather than zero, so a field left at its default would not match.
        root.set(field, capnp::DynamicEnum(type.asEnum(), 3));
        expected.emplace_back(&f, 3);
        break;
      // Text and data get one byte and structs are initialised, so each of their pointer slots
      // becomes nonzero.
      case capnp::schema::Type::TEXT:
        root.set(field, capnp::Text::Reader("t"));
        break;
      case capnp::schema::Type::DATA:
        root.set(field, capnp::Data::Reader(reinterpret_cast<const kj::byte*>("d"), 1));
        break;
      case capnp::schema::Type::STRUCT:
        root.init(field);
        break;
      default:
        break;  // capabilities cannot be set outside an RPC message
    }
  }
  RootView view = ViewRoot(message);
  EXPECT_EQ(view.dataWords, spec.dataWords);
  EXPECT_EQ(view.pointers, spec.pointers);
  for (auto& [f, value] : expected) {
    SCOPED_TRACE(f->name);
    // got starts at 0, so copying a 2- or 4-byte field leaves its upper bytes at 0 for the
    // comparison with the expected value.
    uint64_t got = 0;
    std::memcpy(&got, view.data + f->pos, f->bytes);  // little-endian host, as the wire
    EXPECT_EQ(got, value);
  }
  // Each pointer field must have made its slot nonzero; this checks presence, not which field
  // filled the slot. Interface fields are skipped because they were left unset.
  for (const FieldSpec& f : spec.fields) {
    if (f.place != Place::kPointer) continue;
    auto which = schema.getFieldByName(f.name).getType().which();
    if (which == capnp::schema::Type::INTERFACE) continue;
    EXPECT_NE(view.pointer[f.pos], 0u) << f.name << " not at pointer slot " << f.pos;
  }
}

// Compares the method count, then, for each table entry, the method name at its ordinal and both
// the declared and the encoded layout of its parameter and result structures.
void ExpectInterface(capnp::InterfaceSchema schema, const std::vector<MethodSpec>& methods) {
  ASSERT_EQ(schema.getMethods().size(), methods.size());
  for (const MethodSpec& m : methods) {
    auto method = schema.getMethods()[m.ordinal];
    EXPECT_EQ(std::string(method.getProto().getName().cStr()), m.name);
    ExpectDeclaredLayout(method.getParamType(), m.params, m.name + " params");
    ExpectDeclaredLayout(method.getResultType(), m.results, m.name + " results");
    ExpectEncodedLayout(method.getParamType(), m.params, m.name + " params");
    ExpectEncodedLayout(method.getResultType(), m.results, m.name + " results");
  }
}

// A Cap'n Proto call names its interface by id, so these ids must stay fixed for peers to agree.
TEST(ApiLayoutTest, InterfaceIds) {
  EXPECT_EQ(capnp::typeId<Hollis>(), 0xb41ce42a5a2ac212ull);
  EXPECT_EQ(capnp::typeId<ComponentCallbacks>(), 0xd236167dcd0b0c02ull);
}

TEST(ApiLayoutTest, HollisMethods) {
  ExpectInterface(capnp::Schema::from<Hollis>(), HollisMethods());
}

TEST(ApiLayoutTest, ComponentCallbacksMethods) {
  ExpectInterface(capnp::Schema::from<ComponentCallbacks>(), CallbackMethods());
}

TEST(ApiLayoutTest, Command) {
  ExpectDeclaredLayout(capnp::Schema::from<Command>(), kCommand, "Command");
  ExpectEncodedLayout(capnp::Schema::from<Command>(), kCommand, "Command");
}

// Each enumerant's ordinal must equal its position and its name must be the listed one; Name() in
// enum_names.cc relies on the position matching the value.
TEST(ApiLayoutTest, EnumerantValuesAndNames) {
  struct Case {
    capnp::EnumSchema schema;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {capnp::Schema::from<AccErrorCode>(),
       {"accSuccess", "accErrorTimeout", "accErrorInternal", "accErrorExternal", "accInvalidInput",
        "accErrorNotAllowed", "accErrorNotConnected"}},
      {capnp::Schema::from<CommandStatus>(),
       {"commandRECEIVED", "commandRUNNING", "commandCOMPLETED", "commandERROR"}},
      {capnp::Schema::from<HttpVerb>(), {"get", "post", "put", "delete"}},
  };
  for (const Case& c : cases) {
    auto enumerants = c.schema.getEnumerants();
    ASSERT_EQ(enumerants.size(), c.names.size());
    for (unsigned i = 0; i < enumerants.size(); ++i) {
      EXPECT_EQ(enumerants[i].getOrdinal(), i);
      EXPECT_EQ(std::string(enumerants[i].getProto().getName().cStr()), c.names[i]);
    }
  }
}

TEST(ApiLayoutTest, EnumNamesOutsideTheEnumerationAreEmpty) {
  EXPECT_EQ(Name(AccErrorCode::ACC_ERROR_NOT_CONNECTED), "accErrorNotConnected");
  // 7 is one past the last of seven enumerants, and 0xffff is the largest 16-bit value.
  EXPECT_EQ(Name(static_cast<AccErrorCode>(7)), "");
  EXPECT_EQ(Name(static_cast<AccErrorCode>(0xffff)), "");
  EXPECT_EQ(Name(CommandStatus::COMMAND_E_R_R_O_R), "commandERROR");
  EXPECT_EQ(Name(static_cast<CommandStatus>(4)), "");
  EXPECT_EQ(Name(HttpVerb::DELETE), "delete");
  EXPECT_EQ(Name(static_cast<HttpVerb>(9)), "");
}

// Older or newer peers may send shorter structures: missing fields read as zero and empty.
TEST(ApiLayoutTest, ShortStructuresReadAsDefaults) {
  // Building the root through the dynamic API with nothing set leaves all seven pointers null, and
  // null text or data reads as empty.
  capnp::MallocMessageBuilder message;
  auto empty = message.initRoot<capnp::DynamicStruct>(capnp::Schema::from<Command>());
  (void)empty;
  auto command = message.getRoot<Command>().asReader();
  EXPECT_EQ(std::string(command.getCmdType().cStr()), "");
  EXPECT_EQ(command.getCmdData().size(), 0u);
  EXPECT_EQ(std::string(command.getInvocationID().cStr()), "");

  // A zero-sized struct read as updateCommandStatus parameters.
  capnp::MallocMessageBuilder shortMessage;
  // The empty unregister results, with no data and no pointers, are read as parameters with one
  // data word and two pointers: every field lies beyond the struct and takes its default, which
  // for the status is the first enumerant.
  shortMessage.initRoot<capnp::DynamicStruct>(capnp::Schema::from<Hollis::UnregisterResults>());
  auto params = shortMessage.getRoot<Hollis::UpdateCommandStatusParams>().asReader();
  EXPECT_EQ(params.getSessionId(), 0);
  EXPECT_EQ(params.getCommandStatus(), CommandStatus::COMMAND_R_E_C_E_I_V_E_D);
  EXPECT_EQ(std::string(params.getInvocationId().cStr()), "");
}

}  // namespace
}  // namespace common::rpc
