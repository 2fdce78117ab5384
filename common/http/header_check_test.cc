/*
 * Checks CheckHeaderFields against a table of one name and value per case. Each case sits beside a
 * fixed valid header and expects either success or the exact error text for the field that cannot
 * be sent.
 */
#include "common/http/header_check.h"

#include <gtest/gtest.h>

#include <string>

namespace common::http {
namespace {

// Only CR, LF and NUL make a value unsendable, so tab, DEL and UTF-8 bytes pass. A name fails on
// any non-token byte (space, colon, line breaks) or when it is empty.
TEST(HeaderCheckTest, RefusesLineBreaksAndNulInValuesAndNonTokenNames) {
  using namespace std::string_literals;
  struct Case {
    std::string name, value, error;  // error empty: accepted
  } cases[] = {
      {"Event-Subtype", "inv-1", ""},
      {"Event-Subtype", "", ""},
      {"Event-Filename", "tab\tand \x7f and \xc3\xa9 are fine", ""},
      {"Event-Subtype", "inv\r\nX-Injected: 1",
       R"(net/http: invalid header field value for "Event-Subtype")"},
      {"Event-Subtype", "inv\nX: 1", R"(net/http: invalid header field value for "Event-Subtype")"},
      {"Event-Subtype", "inv\r", R"(net/http: invalid header field value for "Event-Subtype")"},
      {"Event-Filename", "a\0b"s, R"(net/http: invalid header field value for "Event-Filename")"},
      {"Bad Name", "v", R"(net/http: invalid header field name "Bad Name")"},
      {"X\r\nY", "v", R"(net/http: invalid header field name "X\r\nY")"},
      {"", "v", R"(net/http: invalid header field name "")"},
      {"X:Y", "v", R"(net/http: invalid header field name "X:Y")"},
  };
  for (const auto& c : cases) {
    HeaderMap header;
    // A valid field set first shows that the error names the bad field, not simply the first field
    // of the map.
    header.Set("Client-Id", "cid");
    header.Set(c.name, c.value);
    Status st = CheckHeaderFields(header);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << c.value;
    } else {
      // ASSERT, so error() is read only from a failed status.
      ASSERT_FALSE(st) << c.name << ": " << c.value;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace common::http
