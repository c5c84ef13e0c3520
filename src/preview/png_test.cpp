/*
 * Builds PNGs in memory with libpng and checks how DecodePngIntoBox and RenderImage turn them into
 * pictures. makePng draws a pattern whose colours are known at any point, or writes just a header
 * claiming a size, and asFile puts the bytes behind a descriptor for the decoder. The first test
 * then compares single pixels, read with pixel, against the pattern; the second expects an error
 * with a given text. The last one writes a PNG to disk and renders it twice, with the own renderer
 * and with ffmpeg, to tell the two apart by how transparency comes out.
 */
#include "preview/png.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "preview/jpeg_test_util.h"
#include "preview/render.h"
#include "util/fs.h"

namespace fh::preview {
namespace {

using Bytes = std::vector<uint8_t>;

// libpng calls this with encoded bytes as it produces them. The io pointer is the Bytes given to
// png_set_write_fn, so that vector must outlive the write struct.
void appendData(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Appends a chunk of `type` holding `data`, with its CRC.
void chunk(Bytes& out, const char* type, const Bytes& data) {
  const auto n = static_cast<uint32_t>(data.size());
  // Lengths and CRCs are stored most significant byte first, and the length counts the data alone:
  // two bytes of data give 00 00 00 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  // The CRC covers the type and the data but not the length, so these two are gathered apart
  // before being summed.
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
}

// What a test PNG holds: the left half red and the right half blue (black
// and white for grey), the bottom half fully transparent when `clear`.
struct Kind {
  const char* name;
  int color;  // PNG_COLOR_TYPE_...
  // Bits per channel, or per index for a palette.
  int depth;
  bool interlaced;
  // Takes effect only with an alpha channel or a palette; the palette's clear entry is index 2,
  // which needs at least two bits.
  bool clear;
};

// A PNG of w by h pixels of `k`, written by libpng; with `header_only`
// only its signature and header (claiming the size) are written.
Bytes makePng(const Kind& k, uint32_t w, uint32_t h, bool header_only = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here; the caller then gets an empty vector.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendData, nullptr);
  // Raises libpng's own limits to the largest side the format allows, so that the caller alone
  // decides what size a header claims.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, w, h, k.depth, k.color,
               k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const bool grey = (k.color & PNG_COLOR_MASK_COLOR) == 0;
  const bool palette = k.color == PNG_COLOR_TYPE_PALETTE;
  // Green belongs to the clear entry: it shows up in the result only if a decoder ignores the
  // transparency.
  png_color colours[3] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  png_byte alpha[3] = {255, 255, 0};
  if (palette) {
    // A one-bit index can reach only the first two entries.
    png_set_PLTE(png, info, colours, k.depth == 1 ? 2 : 3);
  }
  if (k.clear && palette) {
    png_set_tRNS(png, info, alpha, 3, nullptr);  // index 2: clear
  }
  png_write_info(png, info);
  // The signature and header are already in `out` here; the remaining chunks are added by hand, as
  // no rows are ever written.
  if (header_only) {
    png_destroy_write_struct(&png, &info);
    // A start of compressed rows and the end, so that all the decoder can
    // know before the rows is there.
    chunk(out, "IDAT", {0x78, 0x9c});
    chunk(out, "IEND", {});
    return out;
  }
  const int channels = png_get_channels(png, info);
  const int bytes = k.depth == 16 ? 2 : 1;
  const int max = (1 << k.depth) - 1;
  std::vector<uint8_t> row(static_cast<size_t>(w) * channels * bytes + 8, 0);
  // Seven passes for Adam7, else one. libpng picks the pixels of a pass itself but must be given
  // the full set of rows every time, which is why they are kept in `rows`.
  const int passes = png_set_interlace_handling(png);
  std::vector<Bytes> rows(h);
  for (uint32_t y = 0; y < h; ++y) {
    const bool clear = k.clear && y >= h / 2;
    // Sized for a byte or two per value, which is more than enough when the depth is below 8 and
    // values are packed.
    Bytes r(static_cast<size_t>(w) * channels * bytes + 8, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const bool left = x < w / 2;
      std::array<int, 4> v{};  // the channels at full scale
      if (palette) {
        v[0] = clear ? 2 : (left ? 0 : 1);
      } else if (grey) {
        v[0] = left ? 0 : max;
        // Without an alpha channel `channels` is 1 and this value is not written; the same goes
        // for v[3] of plain RGB. Clear pixels keep their colour, so ignoring alpha gives a visibly
        // different picture.
        v[1] = clear ? 0 : max;
      } else {
        v[0] = left ? max : 0;
        v[1] = 0;
        v[2] = left ? 0 : max;
        v[3] = clear ? 0 : max;
      }
      for (int c = 0; c < channels; ++c) {
        if (k.depth < 8) {
          const size_t bit = static_cast<size_t>(x) * k.depth;
          // Packs from the high bits down. At two bits, pixel 1 starts at bit 2 and is shifted by
          // 8 - 2 - 2 = 4; pixel 3 is shifted by 0. These depths come with a single channel, so x
          // alone gives the position.
          r[bit / 8] |= static_cast<uint8_t>(v[c] << (8 - k.depth - bit % 8));
        } else if (bytes == 2) {
          // PNG stores 16-bit samples high byte first.
          r[(x * channels + c) * 2] = static_cast<uint8_t>(v[c] >> 8);
          r[(x * channels + c) * 2 + 1] = static_cast<uint8_t>(v[c]);
        } else {
          r[x * channels + c] = static_cast<uint8_t>(v[c]);
        }
      }
    }
    rows[y] = std::move(r);
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, rows[y].data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The bytes as a file descriptor, as a renderer is handed its source.
Fd asFile(const Bytes& b) {
  // The descriptor is not rewound after writing, since DecodePngIntoBox reads a file from its
  // start.
  Fd fd(::memfd_create("png", MFD_CLOEXEC));
  EXPECT_TRUE(WriteAll(fd.get(), reinterpret_cast<const char*>(b.data()), b.size(), "png"));
  return fd;
}

std::array<int, 3> pixel(const Picture& p, int x, int y) {
  // Rows follow each other without padding, three bytes a pixel; x and y must lie inside the
  // picture.
  const size_t i = (static_cast<size_t>(y) * p.width + x) * 3;
  return {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
}

// High enough for the pictures meant to decode, so that only the 60000x60000 header exceeds it.
constexpr uint64_t kPixels = 100'000'000;

// 400x300 fitted into 100x100 is reduced four times, to 100x75. The colours then meet at x = 50
// and the clear half begins at y = 37.5, so the sampled points stay well away from both edges,
// where averaging mixes values, and can be compared exactly.
TEST(PngTest, EveryKindIsDecodedIntoTheBox) {
  const Kind kinds[] = {
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"rgba 8 half clear", PNG_COLOR_TYPE_RGBA, 8, false, true},
      {"rgba 16 half clear", PNG_COLOR_TYPE_RGBA, 16, false, true},
      {"palette 1 bit", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette with a clear entry", PNG_COLOR_TYPE_PALETTE, 2, false, true},
      {"grey 1 bit", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false, false},
      {"grey alpha half clear", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, true},
      {"rgb interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
      {"rgba interlaced half clear", PNG_COLOR_TYPE_RGBA, 8, true, true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const Bytes png = makePng(k, 400, 300);
    ASSERT_FALSE(png.empty());
    EXPECT_TRUE(LooksLikePng(png));
    Fd fd = asFile(png);
    Picture p;
    const Status st =
        DecodePngIntoBox(fd.get(), "the picture", {100, 100, false}, 65500, kPixels, &p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_EQ(p.width, 100);
    ASSERT_EQ(p.height, 75);
    const bool grey = (k.color & PNG_COLOR_MASK_COLOR) == 0;
    const std::array<int, 3> left = grey ? std::array{0, 0, 0} : std::array{255, 0, 0};
    const std::array<int, 3> right = grey ? std::array{255, 255, 255} : std::array{0, 0, 255};
    EXPECT_EQ(pixel(p, 10, 10), left);
    EXPECT_EQ(pixel(p, 90, 10), right);
    // A clear pixel is laid over white.
    const std::array<int, 3> white{255, 255, 255};
    EXPECT_EQ(pixel(p, 10, 65), k.clear ? white : left);
    EXPECT_EQ(pixel(p, 90, 65), k.clear ? white : right);
  }
  // The middle of a cover box.
  Fd fd = asFile(makePng(kinds[0], 400, 100));
  // 400x100 covering 50x50 is scaled to 200x50 and cropped to columns 75 to 124. The colours meet
  // at scaled column 100, which is x = 25 in the box; a crop taken from the left would be red
  // throughout.
  Picture p;
  ASSERT_TRUE(DecodePngIntoBox(fd.get(), "the picture", {50, 50, true}, 65500, kPixels, &p));
  EXPECT_EQ(p.width, 50);
  EXPECT_EQ(p.height, 50);
  EXPECT_EQ(pixel(p, 5, 25), (std::array{255, 0, 0}));
  EXPECT_EQ(pixel(p, 45, 25), (std::array{0, 0, 255}));
}

TEST(PngTest, BrokenOrOversizedPicturesAreRefused) {
  const Kind rgb{"rgb", PNG_COLOR_TYPE_RGB, 8, false, false};
  const Bytes whole = makePng(rgb, 400, 300);
  Bytes flipped = whole;
  flipped[flipped.size() / 2] ^= 0x55;  // inside the compressed rows: a wrong CRC
  // The header-only cases break one limit apiece. 60000x60000 has both sides under 65500 but 3.6
  // billion pixels; 70000x10 has few pixels but too long a side; 3000x3000 is 9 million pixels,
  // within kPixels but over kMaxInterlacedPixels.
  struct Case {
    const char* name;
    Bytes data;
    // Text the error must contain, so that a case failing for some other reason does not pass.
    std::string says;
  } cases[] = {
      {"cut in half", Bytes(whole.begin(), whole.begin() + whole.size() / 2), "ended early"},
      {"a byte changed", flipped, "IDAT"},
      {"a header of 60000x60000", makePng(rgb, 60000, 60000, true), "is refused"},
      {"a side over the limit", makePng(rgb, 70000, 10, true), "decoding the picture"},
      {"interlaced, 3000x3000",
       makePng({"i", PNG_COLOR_TYPE_RGB, 8, true, false}, 3000, 3000, true),
       "an interlaced picture of 3000x3000 pixels is refused"},
      {"empty", Bytes{}, "ended early"},
  };
  for (const Case& c : cases) {
    Fd fd = asFile(c.data);
    Picture p;
    const Status st =
        DecodePngIntoBox(fd.get(), "the picture", {256, 256, false}, 65500, kPixels, &p);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().message().find(c.says), std::string::npos)
        << c.name << ": " << st.error().message();
  }
}

// A PNG goes to the own renderer: its clear pixels come out white, where
// ffmpeg drops the transparency and shows the colour stored under it.
TEST(PngTest, PicturesNamedPngGoToTheOwnRenderer) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/fh-png-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // mkdtemp has replaced the X's in `tmpl` by now, so this is the real folder name.
  const std::string dir = tmpl, src = dir + "/logo.png", out = dir + "/out.jpg";
  const Bytes png = makePng({"rgba", PNG_COLOR_TYPE_RGBA, 8, false, true}, 64, 64);
  {
    Fd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(WriteAll(fd.get(), reinterpret_cast<const char*>(png.data()), png.size(), src));
  }
  config::PreviewSettings settings;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve far more address space than a renderer may have.
  settings.MemoryMB = 0;
#endif
  RenderEnv env;
  env.settings = &settings;
  env.tmp_dir = dir + "/tmp";
  // One deadline is shared by both renderings.
  const Deadline soon = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both rounds use the same output path, so the old file is removed first and the second round is
  // judged on its own output.
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own renderer" : "ffmpeg");
    env.own_renderer = own;
    ::unlink(out.c_str());
    const Status st = RenderImage(env, soon, src, out, "logo.png", {64, 64, false});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const testing::DecodedJpeg d = testing::DecodeJpegFile(out);
    ASSERT_EQ(d.width, 64);
    // Column 32 of 64 is the first of the right half and the last row is clear: blue is stored
    // there, under full transparency.
    const testing::RGB p = d.at(32, d.height - 1);
    // JPEG is lossy, so white is accepted a little below 255.
    const bool white = p[0] > 235 && p[1] > 235 && p[2] > 235;
    // Checks both ways: white from the own renderer, and not white from ffmpeg, which proves that
    // the flag really switches renderers.
    EXPECT_EQ(white, own) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fh::preview
