#include "ferrow/proxy_option.h"

#include <gtest/gtest.h>

#include "ferrow/exit_error.h"

namespace ferrow {
namespace {

TEST(ParseProxy, Table) {
  struct Case {
    std::string text;
    int status;  // 0: accepted
    std::string hostPort;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"proxy.local:3128", 0, "proxy.local:3128", "", ""},
      {"http://10.0.0.1:8080", 0, "10.0.0.1:8080", "", ""},
      {"https://10.0.0.1:8080", 0, "10.0.0.1:8080", "", ""},
      {"http://user:p%40ss@proxy:3128", 0, "proxy:3128", "user", "p@ss"},
      {"user:pass@proxy:3128", 0, "proxy:3128", "user", "pass"},
      // Only a leading scheme changes: "https" inside a host name stays.
      {"http://https.proxy.local:3128", 0, "https.proxy.local:3128", "", ""},
      {"httpsproxy:3128", 0, "httpsproxy:3128", "", ""},
      {"proxy.local", 9, "", "", ""},
      {"http://proxy.local:3128/", 9, "", "", ""},
      {"http://proxy.local:3128/path", 9, "", "", ""},
      {"socks5://proxy:1080", 9, "", "", ""},
      {"http://proxy:123456", 9, "", "", ""},
      {"http://proxy:99999", 10, "", "", ""},
      {"http://proxy:0", 10, "", "", ""},
      {"http://pro xy:80", 10, "", "", ""},
      {"http://pro/xy:80", 10, "", "", ""},
      {"http://u:p%zz@proxy:80", 10, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(c.text);
    if (c.status == 0) {
      ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
      EXPECT_EQ(p->hostPort, c.hostPort) << c.text;
      EXPECT_EQ(p->hasUser, !c.user.empty()) << c.text;
      EXPECT_EQ(p->username, c.user) << c.text;
      EXPECT_EQ(p->password, c.password) << c.text;
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(ExitStatusOf(p.error()), c.status) << c.text;
      EXPECT_EQ(p.error().message(), c.status == 9 ? "Incorrect proxy format" : "Bad Proxy URL");
    }
  }
}

TEST(ParseProxy, AddressHasNoCredentials) {
  auto p = ParseProxy("http://user:secret@proxy:3128");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Address(), "http://proxy:3128");
}

}  // namespace
}  // namespace ferrow
