/*
 * Checks the text helpers against exact expected strings, with no server or disk content set up.
 * The table cases add their input to the failure message, so a failing row can be told from its
 * neighbours.
 */
#include "server/text.h"

#include <gtest/gtest.h>

namespace fh::server {
namespace {

// The cases sit on both sides of a unit step: 1023 stays in bytes and 1024 becomes 1.0 KiB. TiB is
// the last unit, so 2^50 reads 1024.0 TiB.
TEST(HumanTest, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{1} << 50, "1024.0 TiB"},
      {-5, "-5 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(MimeOfTest, BuiltInTableFirstThenTheRegistryWithoutParameters) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"IMG_1.HEIC", "image/heic"},
      {"a/b/clip.MOV", "video/quicktime"},
      {"notes.md", "text/markdown"},
      {"x.txt", "text/plain"},
      {"page.html", "text/html"},                    // from the registry, charset dropped
      {"dir.d/README", "application/octet-stream"},  // the only dot is before the last slash
      {"noext", "application/octet-stream"},
      {"weird.zzzqqq", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mimeOf(c.name), c.want) << c.name;
}

TEST(TextTest, EscapesAndIds) {
  EXPECT_EQ(urlQ("a b+c&d"), "a%20b%2Bc%26d");
  EXPECT_EQ(xesc(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;");
  EXPECT_EQ(fileIDString(42, "oc0123456789"), "00000042oc0123456789");
  // Eight digits are a minimum, not a width to cut to: nine digits stay whole.
  EXPECT_EQ(fileIDString(123456789, "oc0123456789"), "123456789oc0123456789");
  EXPECT_EQ(fileIDString(0, "oc1"), "00000000oc1");
  EXPECT_EQ(fileIDString(-42, "oc1"), "-0000042oc1");  // as printf pads it
}

}  // namespace
}  // namespace fh::server
