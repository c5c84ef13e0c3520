/*
 * Tests the avatars from the pure helpers (size, colour, initial, entity tag) up to the drawn PNGs
 * and the cache of Renderer. The images are judged by their pixels: decode takes a PNG apart with
 * zlib alone, without the encoder's code, and px, nearWhite and isFill then classify what it
 * gives. The cache tests tell a kept image from a redrawn one by comparing shared pointers, and
 * compare the bytes where the content matters. The test of the letter's shape is skipped where the
 * font file is not installed; the others hold with or without a letter.
 */
#include "avatar/avatar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace fh::avatar {
namespace {

// A PNG read back the long way: every chunk's CRC checked, IDAT inflated.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string raw;  // the scanlines, each with its filter byte

  // The RGBA bytes of pixel (x, y) of an image whose lines are unfiltered.
  const uint8_t* px(int x, int y) const {
    // A line is one filter byte and 4 bytes a pixel, so at width 64 lines start 257 bytes apart
    // and pixel (2, 1) is at 257 + 1 + 8 = 266. There is no bounds check: x and y must lie inside
    // the image.
    return reinterpret_cast<const uint8_t*>(raw.data()) + y * (1 + 4 * width) + 1 + 4 * x;
  }
};

// Reads four bytes, highest first, as PNG stores its numbers. The step through uint8_t matters
// where char is signed: a byte of 0x80 or more would otherwise be sign-extended and spoil the
// higher bits. The caller makes sure that four bytes are there.
uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Fails the test (and gives nothing) unless `png` is a well-formed RGBA PNG.
std::optional<Decoded> decode(std::string_view png) {
  constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSig)) {
    ADD_FAILURE() << "no PNG signature";
    return std::nullopt;
  }
  Decoded d;
  std::string idat;
  std::vector<std::string> types;
  for (size_t at = kSig.size(); at < png.size();) {
    // The least a chunk can take is 12 bytes: length, type and CRC of 4 each, with no data.
    // Checking this first keeps the read of the length inside the file and the subtraction below
    // from wrapping round.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "truncated chunk at " << at;
      return std::nullopt;
    }
    const uint32_t len = be32(png, at);
    if (png.size() - at - 12 < len) {
      ADD_FAILURE() << "chunk longer than the file at " << at;
      return std::nullopt;
    }
    // The CRC covers the type and the data but not the length, hence one view over both.
    const std::string_view typeAndData = png.substr(at + 4, 4 + len);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size()));
    EXPECT_EQ(be32(png, at + 8 + len), crc) << "CRC of " << typeAndData.substr(0, 4);
    const std::string type(typeAndData.substr(0, 4));
    const std::string_view data = typeAndData.substr(4);
    types.push_back(type);
    if (type == "IHDR") {
      EXPECT_EQ(len, 13u);
      d.width = be32(data, 0);
      d.height = be32(data, 4);
      // The length of 5 is spelled out because the literal holds zero bytes; without it the view
      // would end after the first two.
      EXPECT_EQ(data.substr(8), std::string_view("\x08\x06\x00\x00\x00", 5))
          << "8-bit RGBA, deflate, not interlaced";
    } else if (type == "IDAT") {
      idat.append(data);
    }
    at += 12 + len;
  }
  // Holds the encoder to one IDAT chunk, with nothing between or after the three.
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const size_t want = static_cast<size_t>(d.height) * (1 + 4 * d.width);
  d.raw.resize(want + 1);  // one byte more shows a stream that is too long
  // Goes in as the room in the buffer and comes back as the bytes written.
  uLongf got = d.raw.size();
  const int rc = uncompress(reinterpret_cast<Bytef*>(d.raw.data()), &got,
                            reinterpret_cast<const Bytef*>(idat.data()), idat.size());
  if (rc != Z_OK || got != want) {
    ADD_FAILURE() << "IDAT inflates to " << got << " bytes (rc " << rc << "), want " << want;
    return std::nullopt;
  }
  d.raw.resize(want);
  for (uint32_t y = 0; y < d.height; ++y) {
    // px reads the bytes as they stand, which gives true colours only when no line is filtered.
    if (d.raw[y * (1 + 4 * d.width)] != 0) {
      ADD_FAILURE() << "line " << y << " has a filter";
      return std::nullopt;
    }
  }
  return d;
}

bool fontPresent() {
  struct stat st {};
  return stat(std::string(kFontPath).c_str(), &st) == 0;
}

// The threshold lets in pixels with a trace of the fill, so the measured ink reaches slightly into
// the letter's soft edge.
bool nearWhite(const uint8_t* p) { return p[0] > 240 && p[1] > 240 && p[2] > 240 && p[3] == 255; }

// An exact match is fair: where the circle covers a pixel fully and the letter not at all, the
// encoder's arithmetic rounds back to the fill's own bytes.
bool isFill(const uint8_t* p, Rgb c) {
  return p[0] == c.r && p[1] == c.g && p[2] == c.b && p[3] == 255;
}

// WCAG's contrast of white against `c`.
double contrastWithWhite(Rgb c) {
  // Undoes the sRGB curve, since luminance is a weighted sum of linear light.
  auto lin = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  const double l = 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  // White has luminance 1, hence 1.05 above the line. Black as `c` would give 1.05 / 0.05 = 21,
  // white itself 1.
  return 1.05 / (l + 0.05);
}

TEST(AvatarTest, SnapSize) {
  struct Case {
    int64_t asked;
    int want;
  } cases[] = {{-5, 16},     {0, 16},      {1, 16},          {16, 16},   {17, 32},
               {64, 64},     {65, 128},    {100, 128},       {512, 512}, {513, 1024},
               {1024, 1024}, {1025, 1024}, {INT64_MAX, 1024}};
  for (const Case& c : cases) EXPECT_EQ(SnapSize(c.asked), c.want) << c.asked;
}

TEST(AvatarTest, PaletteIsReadableAndDarkIsDarker) {
  ASSERT_EQ(Palette(false).size(), Palette(true).size());
  for (size_t i = 0; i < Palette(false).size(); ++i) {
    const Rgb light = Palette(false)[i];
    const Rgb dark = Palette(true)[i];
    EXPECT_GE(contrastWithWhite(light), 5.0) << i;
    EXPECT_GT(contrastWithWhite(dark), contrastWithWhite(light)) << i;
  }
  // Two equal fills would make the search by colour in the next test ambiguous. The set holds
  // tuples because Rgb has equality but no ordering.
  const std::set<std::tuple<int, int, int>> distinct = [] {
    std::set<std::tuple<int, int, int>> s;
    for (Rgb c : Palette(false)) s.insert({c.r, c.g, c.b});
    return s;
  }();
  EXPECT_EQ(distinct.size(), Palette(false).size());
}

TEST(AvatarTest, ColourIsStableAndSpreads) {
  EXPECT_EQ(ColourOf("alice", false), ColourOf("alice", false));
  EXPECT_NE(ColourOf("alice", false), ColourOf("bob", false));
  // Names that differ in one character use the whole palette.
  std::set<size_t> used;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "user" + std::to_string(i);
    const Rgb c = ColourOf(name, false);
    size_t at = 0;
    while (at < Palette(false).size() && Palette(false)[at] != c) ++at;
    ASSERT_LT(at, Palette(false).size()) << name;
    // The index found in the light palette must serve for the dark one too, which ties the two
    // lists to the same order.
    EXPECT_EQ(ColourOf(name, true), Palette(true)[at]) << name << ": same hue in the dark";
    used.insert(at);
  }
  EXPECT_EQ(used.size(), Palette(false).size());
}

TEST(AvatarTest, Initial) {
  struct Case {
    const char* name;
    char want;
  } cases[] = {{"alice", 'A'},   {"Bob", 'B'}, {"_xavier", 'X'}, {".-9lives", '9'},
               {"z@x.org", 'Z'}, {"._-@", 0},  {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(Initial(c.name), c.want) << c.name;
}

TEST(AvatarTest, ETagFollowsEveryInput) {
  const std::string tag = ETag("alice", 64, false);
  EXPECT_EQ(tag, ETag("alice", 64, false));
  EXPECT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;
  EXPECT_EQ(tag.find("alice"), std::string::npos) << tag;
  // One input differs from `tag` in each of the other three, so a tag that ignored any of them
  // would leave fewer than four.
  const std::set<std::string> tags = {tag, ETag("alicf", 64, false), ETag("alice", 128, false),
                                      ETag("alice", 64, true)};
  EXPECT_EQ(tags.size(), 4u);
}

TEST(AvatarTest, RendersCircleOfTheNamesColour) {
  for (int size : kSizes) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (dark ? " dark" : ""));
      Result<std::string> png = Render("alice", size, dark);
      ASSERT_TRUE(png) << png.error().message();
      std::optional<Decoded> d = decode(*png);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->width, static_cast<uint32_t>(size));
      EXPECT_EQ(d->height, static_cast<uint32_t>(size));
      const Rgb fill = ColourOf("alice", dark);
      // Corners are outside the circle; the top of the circle above the
      // letter is the fill.
      for (auto [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
        // At size 16 a corner pixel's middle is about 10.6 from the centre, well beyond the radius
        // of 8, so its coverage is 0.
        EXPECT_EQ(d->px(x, y)[3], 0) << x << "," << y;
      }
      // At a tenth of the height this is inside the circle but still above the initial, so it
      // holds with and without the font.
      EXPECT_TRUE(isFill(d->px(size / 2, size / 10), fill));
      // The edge is antialiased: some pixels are partly covered.
      int partial = 0;
      for (int x = 0; x < size; ++x) {
        const uint8_t a = d->px(x, size / 4)[3];
        if (a > 0 && a < 255) ++partial;
      }
      EXPECT_GT(partial, 0);
    }
  }
}

TEST(AvatarTest, LetterIsWhiteSmoothAndCentred) {
  if (!fontPresent()) GTEST_SKIP() << "no font at " << kFontPath;
  EXPECT_TRUE(Default().HasFont());
  constexpr int kSize = 256;
  for (std::string_view name : {"alice", "Hugo", "7eleven"}) {
    SCOPED_TRACE(name);
    Result<std::string> png = Render(name, kSize, false);
    ASSERT_TRUE(png);
    std::optional<Decoded> d = decode(*png);
    ASSERT_TRUE(d);
    const Rgb fill = ColourOf(name, false);
    // The bounds start inside out, so the first white pixel sets all four and a maxX still at -1
    // means that none was found.
    int minX = kSize, maxX = -1, minY = kSize, maxY = -1, blended = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const uint8_t* p = d->px(x, y);
        if (nearWhite(p)) {
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        } else if (p[3] == 255 && !isFill(p, fill)) {
          ++blended;  // between the fill and white: the letter's antialiased edge
        }
      }
    }
    ASSERT_GE(maxX, 0) << "no white pixels";
    EXPECT_GT(blended, 0);
    // A letter of about two fifths of the image, its ink in the middle.
    EXPECT_GT(maxY - minY, kSize / 4);
    // At 256 pixels the em is 0.56 * 256, rounded to 143, and a capital fills only part of it: the
    // ink must be more than 64 and less than 128 rows high.
    EXPECT_LT(maxY - minY, kSize / 2);
    // Perfectly centred ink has its middle index at 127.5, not 128; the tolerance covers that half
    // pixel and edge pixels too faint to count as white.
    EXPECT_NEAR((minX + maxX) / 2.0, kSize / 2.0, 2.0);
    EXPECT_NEAR((minY + maxY) / 2.0, kSize / 2.0, 2.0);
  }
}

TEST(AvatarTest, NoLetterWithoutFontOrInitial) {
  Renderer noFont("/nonexistent/font.ttf");
  EXPECT_FALSE(noFont.HasFont());
  // The two ways to an empty glyph: a font that does not open, and a name with no letter or digit.
  // Both must still give a plain circle, not an error.
  struct Case {
    Renderer* r;
    const char* name;
  } cases[] = {{&noFont, "alice"}, {&Default(), "._-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> png = c.r->Render(c.name, 64, false);
    ASSERT_TRUE(png) << png.error().message();
    std::optional<Decoded> d = decode(*png);
    ASSERT_TRUE(d);
    const Rgb fill = ColourOf(c.name, false);
    int opaque = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const uint8_t* p = d->px(x, y);
        // The antialiased rim is left out, as its alpha is below 255.
        if (p[3] != 255) continue;
        ++opaque;
        EXPECT_TRUE(isFill(p, fill)) << x << "," << y;
      }
    }
    // The circle covers about 3.14 * 32 * 32 = 3217 of the 4096 pixels, so more than half must be
    // opaque.
    EXPECT_GT(opaque, 64 * 64 / 2);
  }
}

TEST(AvatarTest, SizesOutsideTheRangeFail) {
  for (int size : {-1, 0, kMinSize - 1, kMaxSize + 1}) {
    EXPECT_FALSE(Render("alice", size, false)) << size;
  }
  // 100 is not in kSizes: Render checks the range alone, and rounding to a listed size is left to
  // SnapSize.
  EXPECT_TRUE(Render("alice", 100, false)) << "any size within the range is drawn";
}

TEST(AvatarTest, DistinctInputsDistinctImages) {
  const std::set<std::string> images = {*Render("alice", 64, false), *Render("bob", 64, false),
                                        *Render("alice", 64, true), *Render("alice", 32, false)};
  EXPECT_EQ(images.size(), 4u);
  // Render does not go through the cache, so this compares two separate drawings.
  EXPECT_EQ(*Render("alice", 64, false), *Render("alice", 64, false));
}

TEST(AvatarTest, CacheKeepsTheRecentlyUsed) {
  Renderer r;
  // Entries are kept by what they show: each of these names has a letter of
  // its own, at one of two sizes.
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto get = [&](size_t look) {
    // Looks 0 to 35 are the 36 characters at size 16, and 36 onwards the same ones at 32. Size and
    // letter are both in the cache key, so no two looks below 72 share an entry.
    const std::string name(1, kLetters[look % kLetters.size()]);
    Result<std::shared_ptr<const std::string>> png =
        r.Get(name, look < kLetters.size() ? 16 : 32, false);
    EXPECT_TRUE(png);
    return png ? *png : nullptr;
  };
  // The looks used run up to kCacheEntries, and one that wrapped round to an earlier image would
  // add no entry. The images are small enough that the limit on entries is reached long before the
  // one on bytes.
  ASSERT_GE(2 * kLetters.size(), kCacheEntries + 3);
  const size_t kKeep = 0, kDrop = 1, kFirst = 2;
  const auto keep = get(kKeep);
  const auto drop = get(kDrop);
  const auto first = get(kFirst);
  ASSERT_TRUE(keep && drop && first);
  EXPECT_EQ(*keep, *r.Render("A", 16, false));
  EXPECT_EQ(get(kKeep), keep) << "the same copy while cached";
  // Filled up to kCacheEntries with kKeep used after every new one.
  for (size_t i = 3; i < kCacheEntries; ++i) {
    get(i);
    EXPECT_EQ(get(kKeep), keep) << i;
  }
  // This lookup also moves kFirst to the front, leaving kDrop at the back of the list.
  EXPECT_EQ(get(kFirst), first) << "nothing dropped before the limit";
  // One more: out goes kDrop, the least recently used.
  get(kCacheEntries);
  EXPECT_EQ(get(kKeep), keep);
  EXPECT_EQ(get(kFirst), first);
  const auto redrawn = get(kDrop);
  ASSERT_TRUE(redrawn);
  // Compares addresses. `drop` still holds the old image, so its memory cannot have been reused
  // for the new one.
  EXPECT_NE(redrawn, drop);
  EXPECT_EQ(*redrawn, *drop);
}

// Anyone may ask for any name: names that look alike (same fill, same
// letter) share one cached image, so new names cost no new drawing.
TEST(AvatarTest, NamesThatLookAlikeShareAnImage) {
  Renderer r;
  std::string twin;
  // With a palette of 16 fills a match turns up after a few names; the bound keeps a broken hash
  // from looping for ever.
  for (int i = 0; i < 10000 && twin.empty(); ++i) {
    const std::string name = "anna" + std::to_string(i);
    if (ColourOf(name, false) == ColourOf("anna", false)) twin = name;
  }
  ASSERT_FALSE(twin.empty());
  auto a = r.Get("anna", 64, false);
  auto b = r.Get(twin, 64, false);
  ASSERT_TRUE(a && b);
  // One star gives the shared pointer, so this asks for the very same object; two stars, as below,
  // compare the bytes.
  EXPECT_EQ(*a, *b) << "one copy for both";
  EXPECT_EQ(**b, *r.Render(twin, 64, false));
  auto other = r.Get("bert", 64, false);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *a);
}

TEST(AvatarTest, ConcurrentUseGivesTheSameImages) {
  Renderer r;
  const std::string want = *r.Render("shared", 64, false);
  std::vector<std::thread> threads;
  // One slot a thread, so the counts need no lock; they are read after the joins.
  std::vector<int> wrong(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Odd rounds ask for the shared name and even ones for names that vary, so cache hits and
        // new drawings mix across the threads.
        auto png = r.Get(i % 2 ? "shared" : "other" + std::to_string(i), 64, false);
        if (!png || (i % 2 && **png != want)) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace fh::avatar
