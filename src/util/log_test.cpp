/*
 * Checks the exact text of log lines and their way to a sink. The format tests pass a fixed
 * instant, while the last test logs at the current time and so matches the stamp by pattern.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace fh {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone makes the local time of a known instant predictable.
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again, which localtime_r() need not do by itself.
    tzset();
  }
};

TEST_F(LogTest, LineFormatAndQuoting) {
  // The colon in `addr` needs no quotes; `err` gets them for the blank in its message, not for
  // being an error.
  std::string line = FormatLogLine(1700000000, LogLevel::kWarn, "no users yet",
                                   {{"addr", "127.0.0.1:8085"},
                                    {"empty", ""},
                                    {"blank", "a b"},
                                    {"eq", "k=v"},
                                    {"quote", "say \"hi\""},
                                    {"ctl", "a\tb"},
                                    {"n", int64_t{-42}},
                                    {"ok", true},
                                    {"err", Error::Msg("disk full")}});
  EXPECT_EQ(line,
            "2023/11/14 22:13:20 WARN no users yet addr=127.0.0.1:8085 empty=\"\" blank=\"a b\" "
            "eq=\"k=v\" quote=\"say \\\"hi\\\"\" ctl=\"a\\tb\" n=-42 ok=true err=\"disk full\"\n");
}

TEST_F(LogTest, LevelsAndZeroPaddedFields) {
  // 2001-02-03 04:05:06 UTC
  EXPECT_EQ(FormatLogLine(981173106, LogLevel::kInfo, "m", {}), "2001/02/03 04:05:06 INFO m\n");
  // The stamp takes 19 characters and a blank follows, so the level word starts at 20.
  EXPECT_EQ(FormatLogLine(981173106, LogLevel::kError, "m", {}).substr(20, 6), "ERROR ");
}

TEST_F(LogTest, RecordsGoToTheSinkAndDebugIsDropped) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  LogInfo("listening", {{"addr", "x"}});
  LogDebug("pregen failed", {{"id", 3}});
  // The sink refers to the local `lines`, so it has to go before the test returns.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO listening addr=x\n)")))
      << lines[0];
}

}  // namespace
}  // namespace fh
