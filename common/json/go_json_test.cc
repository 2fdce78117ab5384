/*
 * Tests the Go-compatible JSON layer: the exact text of Marshal and MarshalIndent, SortKeys' byte
 * order, what Parse refuses or repairs, the nesting bound, and the member lookup and typed
 * readers. Most tests loop over a table of inputs and expected results and put the input in the
 * failure message. One test runs both encoders on a thread with a 256 KiB stack, showing that deep
 * values are written without recursion per level.
 */
#include "common/json/go_json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>

namespace common::json {
namespace {

TEST(Marshal, StringsAsGoEscapesThem) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"caf\u00E9 \u65E5\u672C \U0001F600", "\"caf\u00E9 \u65E5\u672C \U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Json(c.in)), c.want) << c.in;
  }
}

// Floats print their shortest round-trip digits. Fixed notation is used from 1e-6 up to below
// 1e21, and exponent form outside that range. For example, 1.2345e-06 becomes "0." plus five zeros
// plus 12345, and 1e20 becomes digit 1 padded to 21 places. A one-digit negative exponent stays
// unpadded (1e-7), and -0.0 keeps its sign.
TEST(Marshal, NumbersAsGoPrintsThem) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {123456789, "123456789"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.want) << c.want;
  }
}

// The keys of nested are inserted z before a, so the output shows insertion order is kept, not
// sorted. Empty containers appear both at the top level and inside an array.
Json Sample() {
  Json v = Json::object();
  v["name"] = "x";
  v["empty_obj"] = Json::object();
  v["empty_arr"] = Json::array();
  v["list"] = Json::array({1, true, nullptr, Json::array(), Json::object()});
  v["nested"] = Json::object();
  v["nested"]["z"] = 1;
  v["nested"]["a"] = false;
  return v;
}

TEST(Marshal, CompactKeepsMemberOrder) {
  EXPECT_EQ(Marshal(Sample()),
            R"({"name":"x","empty_obj":{},"empty_arr":[],"list":[1,true,null,[],{}],)"
            R"("nested":{"z":1,"a":false}})");
  // A default-constructed Json is null.
  EXPECT_EQ(Marshal(Json()), "null");
  EXPECT_EQ(Marshal(Json::object()), "{}");
  EXPECT_EQ(Marshal(Json::array()), "[]");
}

// Empty containers stay on one line because Newline before a closer is written only when the
// container had an item. Every item starts a new line, indented one tab per open level.
TEST(MarshalIndent, TabIndent) {
  EXPECT_EQ(MarshalIndent(Sample(), "", "\t"),
            "{\n"
            "\t\"name\": \"x\",\n"
            "\t\"empty_obj\": {},\n"
            "\t\"empty_arr\": [],\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\ttrue,\n"
            "\t\tnull,\n"
            "\t\t[],\n"
            "\t\t{}\n"
            "\t],\n"
            "\t\"nested\": {\n"
            "\t\t\"z\": 1,\n"
            "\t\t\"a\": false\n"
            "\t}\n"
            "}");
}

// The prefix starts every line after a line break but not the first line. A top-level scalar gets
// neither prefix nor indent.
TEST(MarshalIndent, PrefixAndFourSpaces) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2});
  v["b"] = "<x>";
  EXPECT_EQ(MarshalIndent(v, ">>", "    "),
            "{\n"
            ">>    \"a\": [\n"
            ">>        1,\n"
            ">>        2\n"
            ">>    ],\n"
            ">>    \"b\": \"\\u003cx\\u003e\"\n"
            ">>}");
  EXPECT_EQ(MarshalIndent(Json::object(), ">>", "  "), "{}");
  EXPECT_EQ(MarshalIndent(Json::array(), ">>", "  "), "[]");
  EXPECT_EQ(MarshalIndent(Json("s"), ">>", "  "), "\"s\"");
}

// Names sort by unsigned byte value: 'B' (0x42) < '_' (0x5F) < 'a' (0x61) < 'b' (0x62), and é,
// whose first byte is 0xC3, comes after them all. Objects inside arrays are sorted too.
TEST(SortKeys, ByteOrderAtEveryLevel) {
  Json v = Json::object();
  v["b"] = 1;
  v["B"] = 2;
  v["\xc3\xa9"] = 3;  // above every ASCII byte
  v["a"] = Json::array({Json::object({{"y", 1}, {"x", 2}})});
  v["_"] = 4;
  EXPECT_EQ(Marshal(SortKeys(v)), R"({"B":2,"_":4,"a":[{"x":2,"y":1}],"b":1,"é":3})");
}

// White space around the value is accepted, and member order survives parsing. Empty text,
// truncation, a trailing comma, a broken literal and trailing content all fail with the "invalid
// JSON: " prefix.
TEST(Parse, ValuesAndErrors) {
  auto ok = Parse(R"( {"b":1,"a":[true,null,"x"],"f":1.5} )");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Marshal(*ok), R"({"b":1,"a":[true,null,"x"],"f":1.5})");

  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

// A NUL anywhere and a leading byte order mark are refused before the library parser runs. Numbers
// beyond float64 range, including 1e400, -1e309 and one inside an object, are caught by the parse
// callback that spots a non-finite float.
TEST(Parse, RefusesWhatGoRefuses) {
  using namespace std::string_view_literals;
  for (std::string_view bad : {"{}\0"sv, "\0{}"sv, "[\"a\"]\0 garbage"sv, "\xEF\xBB\xBF{}"sv,
                               "1e400"sv, "[-1e309]"sv, "{\"a\":1e999999}"sv}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

TEST(Parse, ReadsBadTextInStringsAsGoDoes) {
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  const Case cases[] = {
      {"\"a\xffz\"", "\"a\xEF\xBF\xBDz\""},
      {"\"\xe2\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut short: each byte
      {"\"\xed\xa0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},                               // a lone high surrogate
      {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},                             // a lone low surrogate
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},                                                          // not followed by its pair
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},  // the second pairs
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"{\"k\xff\":\"\xc3\xa9\"}", "{\"k\xEF\xBF\xBD\":\"\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(Marshal(*r), c.compact) << c.text;
  }
}

// With a multi-bracket opener such as {"a":[, each copy adds two nesting levels.
std::string Nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Depth counts each [ or { outside strings, so kMaxNestingDepth / 2 copies of {"a":[ reach exactly
// 10000 levels, and one more copy makes 10002. The count never drops below zero, so leading
// closers give no headroom. A long run of openers fails at the count before the parser sees it.
TEST(Parse, NestingDepthIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxNestingDepth), true},
      {Nested(kMaxNestingDepth + 1), false},
      {Nested(kMaxNestingDepth / 2, "{\"a\":[", "]}"), true},
      {Nested(kMaxNestingDepth / 2 + 1, "{\"a\":[", "]}"), false},
      // Unbalanced openers alone, as an attacker sends them.
      {std::string(200 * 1024, '['), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(kMaxNestingDepth + 5, '[') + "\\\"\"]", true},
      // Closers first do not lower the count below zero.
      {std::string(5, ']') + Nested(kMaxNestingDepth + 1), false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok && !r.ok() && c.text[0] == '[') {
      EXPECT_EQ(r.error().message(), "invalid JSON: exceeded max depth");
    }
  }
}

// A thread with a small stack: what must not recurse per level shows at once.
template <typename F>
void OnSmallStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes. f
  // travels through the void* argument and outlives the thread because pthread_join waits first.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The value nests 5000 objects each holding an array, 10000 containers in all. With an empty
// prefix and indent, MarshalIndent still adds line breaks. Each of the 9999 non-empty containers
// gets one before its item and one before its closer, and each of the 5000 keys gets a blank after
// its colon.
TEST(Marshal, DeepestParsedValueNeedsNoDeepStack) {
  auto deep = Parse(Nested(kMaxNestingDepth / 2, "{\"k\":[", "]}"));
  ASSERT_TRUE(deep.ok());
  std::string compact, indented;
  OnSmallStack([&] {
    compact = Marshal(*deep);
    indented = MarshalIndent(*deep, "", "");
  });
  EXPECT_EQ(compact, Nested(kMaxNestingDepth / 2, "{\"k\":[", "]}"));
  // A line break before and after every member but inside the innermost (empty) array, and a
  // blank after each colon.
  EXPECT_EQ(indented.size(), compact.size() + 2 * (kMaxNestingDepth - 1) + kMaxNestingDepth / 2);
}

// IntMember refuses 18446744073709551615 because it exceeds INT64_MAX, and 1.0 because it parses
// as a float, not an integer. A member of another kind gives nullopt, not an error.
TEST(FindMember, GoFieldMatching) {
  auto doc = Parse(
      R"({"Client-ID":"a","region":"eu","Num":7,"nul":null,"neg":-3,"big":18446744073709551615,
                       "flt":1.0,"dup":"first","DUP":"second","keep":"v","KEEP":null})");
  ASSERT_TRUE(doc.ok());
  const Json& j = *doc;
  EXPECT_EQ(StringMember(j, "Client-ID"), "a");
  EXPECT_EQ(StringMember(j, "client-id"), "a");
  EXPECT_EQ(StringMember(j, "Region"), "eu");
  EXPECT_EQ(StringMember(j, "missing"), std::nullopt);
  EXPECT_EQ(StringMember(j, "num"), std::nullopt);  // not a text
  EXPECT_EQ(StringMember(j, "nul"), std::nullopt);
  EXPECT_EQ(IntMember(j, "num"), 7);
  EXPECT_EQ(IntMember(j, "neg"), -3);
  EXPECT_EQ(IntMember(j, "big"), std::nullopt);
  EXPECT_EQ(IntMember(j, "flt"), std::nullopt);
  EXPECT_EQ(IntMember(j, "region"), std::nullopt);
  // Go stores every matching member in turn: the last wins, but a null changes nothing.
  EXPECT_EQ(StringMember(j, "Dup"), "second");
  EXPECT_EQ(StringMember(j, "keep"), "v");
  // All matches of NUL are null, so the null member itself comes back rather than nullptr.
  ASSERT_NE(FindMember(j, "NUL"), nullptr);
  EXPECT_TRUE(FindMember(j, "NUL")->is_null());
  EXPECT_EQ(FindMember(j, "nothing"), nullptr);
  EXPECT_EQ(FindMember(Json::array({1}), "x"), nullptr);
}

// Go's decoder also takes the long s (U+017F) for "s" and the Kelvin sign (U+212A) for "k", and
// nothing else outside ASCII.
TEST(FindMember, FoldsTheTwoNonAsciiLettersGoFolds) {
  auto doc = Parse("{\"\u017Fcript\":\"a\",\"\u212Aey\":\"b\",\"\u0130d\":\"c\"}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(StringMember(*doc, "Script"), "a");
  EXPECT_EQ(StringMember(*doc, "key"), "b");
  EXPECT_EQ(StringMember(*doc, "id"), std::nullopt);  // the dotted capital I is not "I"
  // A name must match whole; a prefix of the member name finds nothing.
  EXPECT_EQ(StringMember(*doc, "scrip"), std::nullopt);
}

// The readers write out only for a member of the right kind. Null or missing members, and members
// of the wrong kind, leave the values from the first round, as the final checks of s and i show.
// The failing calls run while the cases array is built, before any status is checked.
TEST(ReadMember, KeepsOutWhenAbsentOrNullAndNamesWrongKinds) {
  auto doc = Parse(R"({"s":"x","b":true,"i":-4,"nul":null,"f":1.5,"o":{},"a":[]})");
  ASSERT_TRUE(doc.ok());
  const Json& j = *doc;
  std::string s = "old";
  bool b = false;
  std::int64_t i = 9;
  ASSERT_TRUE(ReadString(j, "S", s).ok());
  ASSERT_TRUE(ReadBool(j, "b", b).ok());
  ASSERT_TRUE(ReadInt(j, "I", i, "int").ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -4);
  for (std::string_view absent : {"nul", "missing"}) {
    ASSERT_TRUE(ReadString(j, absent, s).ok());
    ASSERT_TRUE(ReadBool(j, absent, b).ok());
    ASSERT_TRUE(ReadInt(j, absent, i, "int").ok());
  }
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -4);

  struct Case {
    Status status;
    std::string want;
  };
  Case cases[] = {
      {ReadString(j, "b", s), "json: cannot unmarshal bool into field b of type string"},
      {ReadBool(j, "s", b), "json: cannot unmarshal string into field s of type bool"},
      {ReadInt(j, "f", i, "int64"), "json: cannot unmarshal number into field f of type int64"},
      {ReadInt(j, "o", i, "int"), "json: cannot unmarshal object into field o of type int"},
      {ReadBool(j, "a", b), "json: cannot unmarshal array into field a of type bool"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.want;
    EXPECT_EQ(c.status.error().message(), c.want);
  }
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -4);
  EXPECT_EQ(KindName(Json()), "null");
  EXPECT_EQ(FieldTypeError(Json(1), "n", "string").message(),
            "json: cannot unmarshal number into field n of type string");
}

}  // namespace
}  // namespace common::json
