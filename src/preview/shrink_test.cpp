/*
 * Runs ShrinkJpeg on real files and judges the result by decoding it again. The donors are striped
 * JPEGs written straight through libjpeg, so the place of a colour in the output shows which part
 * of the donor was kept and whether it was mirrored. A donor with a broken header and one that
 * does not exist cover the failing side. The fixture gives each test a directory of its own, which
 * goes away with everything written there.
 */
#include "preview/shrink.h"

#include <cstdio>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "preview/jpeg_test_util.h"

namespace fh::preview {
namespace {

namespace fs = std::filesystem;
using testing::RGB;

// A JPEG of w by h made of vertical stripes of equal width, in order.
void writeStripes(const std::string& path, int w, int h, const std::vector<RGB>& stripes) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Integer division maps a column to its stripe: with three stripes over 1200 columns, x =
      // 399 gives 0 and x = 400 gives 1.
      const RGB& c = stripes[static_cast<size_t>(x) * stripes.size() / static_cast<size_t>(w)];
      std::copy(c.begin(), c.end(), rgb.begin() + (static_cast<ptrdiff_t>(y) * w + x) * 3);
    }
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it has to be set before this call, and the quality
  // after it, or the defaults would replace it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// The colour at (x, y) of a JPEG file.
RGB pixelAt(const std::string& path, int x, int y) {
  const testing::DecodedJpeg d = testing::DecodeJpegFile(path);
  EXPECT_GT(d.width, x) << path;
  EXPECT_GT(d.height, y) << path;
  // A failed EXPECT does not stop the function, so this keeps the lookup inside the picture.
  if (x >= d.width || y >= d.height) return {};
  return d.at(x, y);
}

class ShrinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs running at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("fh-shrink-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// One channel is at least 200 and the others 20, so the limits of 150 and 80 used below tell the
// colours apart despite lossy coding.
constexpr RGB kRed{220, 20, 20}, kGreen{20, 200, 20}, kBlue{20, 20, 220};

TEST_F(ShrinkTest, FitsOrFillsTheBoxWithoutEnlarging) {
  // A side is cut or scaled only where the donor is larger: 300x100 covering 256x256 keeps its
  // height of 100 and loses 22 columns at either end.
  struct Case {
    int w, h;
    Box box;
    int want_w, want_h;
  } cases[] = {
      {2048, 1536, {256, 256, false}, 256, 192},    {2048, 1536, {256, 256, true}, 256, 256},
      {1536, 2048, {1024, 1024, false}, 768, 1024}, {2048, 2048, {256, 128, true}, 256, 128},
      {512, 512, {1024, 1024, false}, 512, 512},    {300, 100, {256, 256, true}, 256, 100},
      {2048, 1536, {64, 64, false}, 64, 48},
  };
  for (const Case& c : cases) {
    const std::string donor = path("donor.jpg"), out = path("out.jpg");
    writeStripes(donor, c.w, c.h, {kRed, kBlue});
    // The cases share one output path, so going on after a failure could measure the previous
    // case's picture.
    ASSERT_TRUE(ShrinkJpeg(donor, out, c.box, 5).has_value()) << c.w << "x" << c.h;
    const JpegFacts f = JpegInfo(out);
    EXPECT_EQ(f.width, c.want_w) << c.w << "x" << c.h << " into " << c.box.width;
    EXPECT_EQ(f.height, c.want_h) << c.w << "x" << c.h << " into " << c.box.width;
    // The left stays red and the right blue: nothing mirrored or shifted.
    const RGB left = pixelAt(out, 2, f.height / 2);
    const RGB right = pixelAt(out, f.width - 3, f.height / 2);
    EXPECT_GT(left[0], 150) << c.w;
    EXPECT_LT(left[2], 80) << c.w;
    EXPECT_GT(right[2], 150) << c.w;
    EXPECT_LT(right[0], 80) << c.w;
  }
}

// Cover crops around the middle: of three stripes, a square box keeps the
// middle one whole and little of the others.
TEST_F(ShrinkTest, CoverKeepsTheMiddle) {
  const std::string donor = path("stripes.jpg"), out = path("out.jpg");
  writeStripes(donor, 1200, 400, {kRed, kGreen, kBlue});
  ASSERT_TRUE(ShrinkJpeg(donor, out, {256, 256, true}, 5).has_value());
  // Covering the box scales 1200x400 to 768x256, where each stripe is 256 wide; the crop then
  // starts at column 256, exactly the green one. The outer samples stay 8 columns off the edges,
  // where neighbouring colours may bleed in.
  for (int x : {8, 128, 247}) {
    const RGB p = pixelAt(out, x, 128);
    EXPECT_GT(p[1], 150) << x;
    EXPECT_LT(p[0], 80) << x;
    EXPECT_LT(p[2], 80) << x;
  }
}

TEST_F(ShrinkTest, ABrokenDonorIsAnError) {
  const std::string donor = path("broken.jpg"), out = path("out.jpg");
  // A frame header that promises a picture, then bytes that are none.
  std::ofstream(donor, std::ios::binary)
      << std::string("\xff\xd8\xff\xc0\x00\x11\x08", 7) << std::string(64, '\x7f');
  // The temporary stream above is closed at the end of its statement, so the donor is complete on
  // disk here.
  EXPECT_FALSE(ShrinkJpeg(donor, out, {256, 256, false}, 5).has_value());
  EXPECT_FALSE(ShrinkJpeg(path("missing.jpg"), out, {256, 256, false}, 5).has_value());
}

}  // namespace
}  // namespace fh::preview
