#include "common/text/url_userinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace common::text {
namespace {

std::string Credentials(std::string_view url) {
  auto span = UserInfoSpan(url);
  if (!span) return "<none>";
  return std::string(url.substr(span->begin, span->end - span->begin));
}

TEST(UserInfoSpanTest, EverythingBetweenSchemeAndLastAtIsCredentials) {
  const struct {
    std::string_view url;
    std::string_view credentials;
  } cases[] = {
      {"http://u:pw@h:1", "u:pw"},
      {"http://u:p/w@h:1", "u:p/w"},
      {"http://u:p?w#x@h:1", "u:p?w#x"},
      {"http://u@x:p@ss@h:1", "u@x:p@ss"},
      {"u:pw@h:1", "u:pw"},
      {"http://h:1", "<none>"},
      {"@h:1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Credentials(c.url), c.credentials) << c.url;
}

}  // namespace
}  // namespace common::text
