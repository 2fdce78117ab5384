/*
 * Checks that CapLogMessage cuts at the limit without splitting a character or leaving a seed
 * unmasked, and that Logger caps and stamps every line with its own clock reading.
 */
#include "common/log/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/line_cap.h"

namespace common::log {
namespace {

// Keeps every line the Logger hands it, in order, and never fails.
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
  // The masked message is 23 bytes from the "{" on, so kMaxLogMessageBytes+3 in all: the cut keeps
  // 8 of the ten stars.
  std::string capped = CapLogMessage(message);
  EXPECT_EQ(capped.find('Z'), std::string::npos) << capped.substr(capped.size() - 60);
  EXPECT_NE(capped.find("\"TOTPSeed\":**"), std::string::npos);
}

TEST(LoggerTest, CapsEveryLineItWrites) {
  auto sink = std::make_shared<LineSink>();
  // The epoch clock gives second 0, the same as the Logger's initial cached second, so this also
  // checks the text is still formatted.
  Logger logger("p: ", sink, [] { return std::chrono::system_clock::time_point{}; });
  // Only ASCII bytes, so exactly kMaxLogMessageBytes are kept and the rest counted as cut.
  logger.Print(std::string(5 * 1024 * 1024, 'i'));
  logger.Print("short");
  ASSERT_EQ(sink->lines.size(), 2u);
  const std::string head = "p: 1970/01/01 00:00:00.000000 ";
  EXPECT_EQ(sink->lines[0], head + std::string(kMaxLogMessageBytes, 'i') + "...[" +
                                std::to_string(5 * 1024 * 1024 - kMaxLogMessageBytes) +
                                " bytes cut]\n");
  EXPECT_EQ(sink->lines[1], head + "short\n");
}

TEST(LoggerTest, StampsEachLineWithItsOwnTime) {
  using namespace std::chrono;
  // The times cross a second boundary, repeat a second for the cache, land after the 365 days of
  // 1970, and fall one microsecond before the epoch.
  const system_clock::time_point times[] = {
      system_clock::time_point{} + seconds(59) + microseconds(999999),
      system_clock::time_point{} + seconds(60) + microseconds(7),
      system_clock::time_point{} + seconds(60) + microseconds(120000),
      system_clock::time_point{} + hours(24 * 366) + seconds(1),
      system_clock::time_point{} - microseconds(1),
  };
  size_t next = 0;
  auto sink = std::make_shared<LineSink>();
  Logger logger("", sink, [&] { return times[next++]; });
  for (size_t i = 0; i < std::size(times); ++i) logger.Print("x");
  const std::vector<std::string> want = {
      "1970/01/01 00:00:59.999999 x\n", "1970/01/01 00:01:00.000007 x\n",
      "1970/01/01 00:01:00.120000 x\n", "1971/01/02 00:00:01.000000 x\n",
      "1969/12/31 23:59:59.999999 x\n"};
  EXPECT_EQ(sink->lines, want);
  // FormatTimestamp must agree with the Logger's cached formatting for every time.
  for (size_t i = 0; i < std::size(times); ++i) {
    EXPECT_EQ(FormatTimestamp(times[i]) + " x\n", want[i]);
  }
}

}  // namespace
}  // namespace common::log
