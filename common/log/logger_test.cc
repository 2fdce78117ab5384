#include "common/log/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/line_cap.h"

namespace common::log {
namespace {

class LineSink final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return Status::Ok();
  }
  std::vector<std::string> lines;
};

TEST(CapLogMessageTest, KeepsMessagesUpToTheLimitAndNotesTheCutLength) {
  const std::string limitX(kMaxLogMessageBytes, 'x');
  // "é" is two bytes; placed so that its second byte would be the first one cut.
  const std::string straddling = std::string(kMaxLogMessageBytes - 1, 'a') + "\xc3\xa9" + "bc";
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"at the limit", limitX, limitX},
      {"one past", limitX + "y", limitX + "...[1 bytes cut]"},
      {"character kept whole", straddling,
       std::string(kMaxLogMessageBytes - 1, 'a') + "...[4 bytes cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapLogMessage(c.message), c.want) << c.name;
}

TEST(CapLogMessageTest, MasksASecretTheCutWouldSplit) {
  std::string message = std::string(kMaxLogMessageBytes - 20, 'a') + R"({"TOTPSeed":")" +
                        std::string(100, 'Z') + R"("})";
  std::string capped = CapLogMessage(message);
  EXPECT_EQ(capped.find('Z'), std::string::npos) << capped.substr(capped.size() - 60);
  EXPECT_NE(capped.find("\"TOTPSeed\":**"), std::string::npos);
}

TEST(LoggerTest, CapsEveryLineItWrites) {
  auto sink = std::make_shared<LineSink>();
  Logger logger("p: ", sink, [] { return std::chrono::system_clock::time_point{}; });
  logger.Print(std::string(5 * 1024 * 1024, 'i'));
  logger.Print("short");
  ASSERT_EQ(sink->lines.size(), 2u);
  const std::string head = "p: 1970/01/01 00:00:00.000000 ";
  EXPECT_EQ(sink->lines[0], head + std::string(kMaxLogMessageBytes, 'i') + "...[" +
                                std::to_string(5 * 1024 * 1024 - kMaxLogMessageBytes) +
                                " bytes cut]\n");
  EXPECT_EQ(sink->lines[1], head + "short\n");
}

}  // namespace
}  // namespace common::log
