/*
 * Checks the two status functions against fixed tables, with no server involved.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace fh::http {
namespace {

TEST(StatusTest, ReasonPhrases) {
  struct Case {
    int code;
    std::string_view text;
  };
  // The last two rows cover an unlisted code within a valid class and one outside them all.
  const Case cases[] = {
      {200, "OK"},
      {207, "Multi-Status"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {423, "Locked"},
      {431, "Request Header Fields Too Large"},
      {507, "Insufficient Storage"},
      {299, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

TEST(StatusTest, BodyAllowed) {
  // 100 and 199 are the two ends of the 1xx range.
  for (int code : {100, 101, 199, 204, 304}) EXPECT_FALSE(BodyAllowedForStatus(code)) << code;
  for (int code : {200, 201, 206, 207, 301, 404, 500})
    EXPECT_TRUE(BodyAllowedForStatus(code)) << code;
}

}  // namespace
}  // namespace fh::http
