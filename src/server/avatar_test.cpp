// The generated avatars on the main listener, as the mobile apps and the
// desktop client ask for them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "avatar/avatar.h"
#include "server/testing.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::TestServer;

// Reads four bytes, most significant first, as PNG stores its integers: 00 00 01 00 gives 256. The
// cast to uint8_t comes first because char may be signed, and a byte such as 0x89 would then
// spread its sign over the upper bits. Nothing checks the range, so the caller must know that at +
// 4 bytes are there.
uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The width and height of a PNG whose signature, chunk framing and CRCs
// are right, ending in IEND; a failure of the test otherwise.
std::pair<uint32_t, uint32_t> pngSize(std::string_view png) {
  constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSig)) {
    ADD_FAILURE() << "no PNG signature";
    return {0, 0};
  }
  std::pair<uint32_t, uint32_t> size{0, 0};
  // Outlives the loop so that the final check can see which chunk came last. With no chunk after
  // the signature it stays empty, and that check fails.
  std::string last;
  for (size_t at = kSig.size(); at < png.size();) {
    const uint32_t len = png.size() - at >= 12 ? be32(png, at) : UINT32_MAX;
    if (len > png.size() - at - 12) {
      ADD_FAILURE() << "bad chunk at " << at;
      return {0, 0};
    }
    // A PNG chunk's CRC covers its type and data but not its length field, so the view skips four
    // bytes and spans the four of the type plus len.
    const std::string_view typeAndData = png.substr(at + 4, 4 + len);
    // A wrong CRC is recorded and the walk goes on. The ASSERT macros can't be used here, as they
    // return without a value.
    EXPECT_EQ(be32(png, at + 8 + len),
              crc32(0L, reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size()))
        << "CRC of " << typeAndData.substr(0, 4);
    last = typeAndData.substr(0, 4);
    // Offsets count from the type, so the width starts at 4 and the height at 8.
    if (last == "IHDR") size = {be32(typeAndData, 4), be32(typeAndData, 8)};
    // Length, type and CRC take 12 bytes besides the data: an IHDR with 13 data bytes at offset 8
    // puts the next chunk at 33.
    at += 12 + len;
  }
  EXPECT_EQ(last, "IEND");
  return size;
}

TEST(AvatarRouteTest, EachFormGivesThePngOfTheSnappedSize) {
  TestServer ts;  // no account and no credentials at all
  struct Case {
    std::string target;
    int size;  // drawn
    bool dark;
  } cases[] = {
      {"/index.php/avatar/alice/64", 64, false},
      {"/avatar/alice/64", 64, false},
      {"/index.php/avatar/alice/64/dark", 64, true},
      {"/avatar/alice/100/dark", 128, true},
      {"/remote.php/dav/avatars/alice/32.png", 32, false},
      {"/remote.php/dav/avatars/alice/129.png", 256, false},
      {"/index.php/avatar/alice/512?v=3", 512, false},  // the query plays no part
      {"/index.php/avatar/alice/0", avatar::kMinSize, false},
      {"/index.php/avatar/alice/20000", avatar::kMaxSize, false},
      {"/index.php/avatar/alice/99999999999999999999999", avatar::kMaxSize, false},
      {"/index.php/avatar/b%40x.org/16", 16, false},  // escaped "@"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ts.Do("GET", c.target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=86400");
    const std::string name = c.target.find("b%40x.org") != std::string::npos ? "b@x.org" : "alice";
    EXPECT_EQ(r.headers.Get("ETag"), avatar::ETag(name, c.size, c.dark));
    const auto want = std::pair<uint32_t, uint32_t>(c.size, c.size);
    // Checked apart from the comparison below, which would still pass if Render itself drew the
    // wrong size.
    EXPECT_EQ(pngSize(r.body), want);
    EXPECT_EQ(r.body, *avatar::Render(name, c.size, c.dark));
  }
}

TEST(AvatarRouteTest, AccountsAndOtherNamesLookAlike) {
  TestServer ts;
  ts.AddUser("alice", "secret-pw");
  ts.AddUser("bob", "other-pw");
  // The reply's fields, with the values that follow the image itself (and
  // the clock) blanked.
  auto shape = [](const testing::Reply& r) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : r.headers) {
      // Only the values are blanked. The names stay in the list, so a field that is added, missing
      // or in another place still makes two shapes differ.
      const bool own = name == "ETag" || name == "Content-Length" || name == "Date";
      fields.emplace_back(name, own ? "*" : value);
    }
    return fields;
  };
  const Fields none;
  const Fields self = {BasicAuth("alice", "secret-pw")};
  // A wrong password must not turn the reply into a refusal: the avatar comes as if no credentials
  // were sent.
  const Fields wrong = {BasicAuth("alice", "not-it")};
  // The yardstick is an existing account asking for its own avatar with the right password.
  const auto want = ts.Do("GET", "/index.php/avatar/alice/64", self);
  ASSERT_EQ(want.status, 200);
  struct Case {
    const char* name;
    const Fields* fields;
  } cases[] = {
      {"alice", &none},  {"alice", &wrong}, {"bob", &self},
      {"nobody", &self}, {"nobody", &none}, {"Alice", &none},  // not the account's spelling
  };
  for (const Case& c : cases) {
    for (std::string target : {"/index.php/avatar/", "/remote.php/dav/avatars/"}) {
      target += std::string(c.name) + (target.starts_with("/remote") ? "/64.png" : "/64");
      SCOPED_TRACE(target);
      auto r = ts.Do("GET", target, *c.fields);
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(shape(r), shape(want));
      // The image still follows the name as the path spells it, so "Alice" is compared with a
      // drawing of "Alice", not of the account "alice".
      EXPECT_EQ(r.body, *avatar::Render(c.name, 64, false));
    }
  }
}

TEST(AvatarRouteTest, ConditionalAndHead) {
  TestServer ts;
  const std::string target = "/remote.php/dav/avatars/carol/256.png";
  auto full = ts.Do("GET", target);
  ASSERT_EQ(full.status, 200);
  const std::string tag = full.headers.Get("ETag");
  // Without a tag the conditional requests below would prove nothing.
  ASSERT_FALSE(tag.empty());

  auto same = ts.Do("GET", target, {{"If-None-Match", tag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.headers.Get("ETag"), tag);
  // The matching tag stands second in the list, so comparing the whole field with one tag would
  // miss it.
  EXPECT_EQ(ts.Do("HEAD", target, {{"If-None-Match", "\"x\", " + tag}}).status, 304);
  // Another size, variant or name is another image.
  for (const char* other : {"/index.php/avatar/carol/128", "/index.php/avatar/carol/256/dark",
                            "/index.php/avatar/carl/256"}) {
    // Each target differs from the tagged image in one respect: size, then dark, then name.
    EXPECT_EQ(ts.Do("GET", other, {{"If-None-Match", tag}}).status, 200) << other;
  }
  // This holds because handleAvatar makes the tag from user, size and dark, not from the path.
  EXPECT_EQ(ts.Do("GET", "/index.php/avatar/carol/256", {{"If-None-Match", tag}}).status, 304)
      << "the mobile and desktop forms of one image share its tag";

  auto head = ts.Do("HEAD", target);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length of the body that GET would send, though its own is empty.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(full.body.size()));
  EXPECT_EQ(head.headers.Get("ETag"), tag);
  EXPECT_EQ(head.headers.Get("Content-Type"), "image/png");
}

TEST(AvatarRouteTest, BadPathsAndMethods) {
  TestServer ts;
  // Signs are refused because a size may hold digits only, and ".png" alone leaves an empty size.
  // The dark variant exists only in the mobile form, so "64.png/dark" has a part too many.
  const std::vector<std::string> targets = {
      "/index.php/avatar/alice/abc",
      "/index.php/avatar/alice/-1",
      "/index.php/avatar/alice/+64",
      "/index.php/avatar/alice/6x4",
      "/index.php/avatar/alice/",
      "/index.php/avatar/alice",
      "/index.php/avatar/",
      "/index.php/avatar/alice/64/light",
      "/index.php/avatar/alice/64/dark/more",
      "/index.php/avatar/bad%20name/64",
      "/index.php/avatar/" + std::string(65, 'a') + "/64",  // longer than any account's
      "/remote.php/dav/avatars/alice/64",
      "/remote.php/dav/avatars/alice/abc.png",
      "/remote.php/dav/avatars/alice/.png",
      "/remote.php/dav/avatars/alice/64.png/dark",
      "/remote.php/dav/avatars/alice",
  };
  for (const std::string& target : targets) {
    EXPECT_EQ(ts.Do("GET", target).status, 404) << target;
  }
  // These paths are all good, so the method alone causes the refusal. PROPFIND is a WebDAV method,
  // yet it is refused under the dav path too.
  for (const char* target :
       {"/index.php/avatar/alice/64", "/avatar/alice/64", "/remote.php/dav/avatars/alice/64.png"}) {
    for (const char* method : {"PUT", "POST", "DELETE", "PROPFIND"}) {
      auto r = ts.Do(method, target);
      EXPECT_EQ(r.status, 405) << method << " " << target;
      EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD") << method << " " << target;
    }
  }
}

}  // namespace
}  // namespace fh::server
