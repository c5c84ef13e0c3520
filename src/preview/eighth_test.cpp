#include "preview/eighth.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "preview/area.h"
#include "preview/jpeg_test_util.h"

namespace fh::preview {
namespace {

using Bytes = std::vector<uint8_t>;

// How a test photo is coded.
struct Coding {
  const char* name;
  int w, h;
  int luma_h, luma_v;  // the luma sampling factors (chroma at 1x1)
  bool grey;
  int restart_rows;  // a restart marker every this many MCU rows; 0: none
  bool optimize;     // Huffman tables made for the picture, not the standard ones
  bool progressive;
  bool arithmetic;
  bool cmyk;
  bool rgb_planes = false;  // coded as RGB, not YCbCr
};

// A photo-like picture (a gradient with noise, so that most coefficients
// are not zero) coded by libjpeg as `c` says.
Bytes encode(const Coding& c) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(c.w);
  cinfo.image_height = static_cast<JDIMENSION>(c.h);
  const int channels = c.grey ? 1 : (c.cmyk ? 4 : 3);
  cinfo.input_components = channels;
  cinfo.in_color_space = c.grey ? JCS_GRAYSCALE : (c.cmyk ? JCS_CMYK : JCS_RGB);
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  if (!c.grey && !c.cmyk) {
    cinfo.comp_info[0].h_samp_factor = c.luma_h;
    cinfo.comp_info[0].v_samp_factor = c.luma_v;
    for (int i = 1; i < 3; ++i)
      cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  }
  if (c.rgb_planes) jpeg_set_colorspace(&cinfo, JCS_RGB);
  cinfo.restart_in_rows = c.restart_rows;
  cinfo.optimize_coding = c.optimize ? TRUE : FALSE;
  cinfo.arith_code = c.arithmetic ? TRUE : FALSE;
  if (c.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(c.w) * channels);
  uint32_t x = 2463534242u;
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int i = 0; i < c.w; ++i) {
      for (int ch = 0; ch < channels; ++ch) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const int base = (ch == 0 ? i * 255 / c.w : ch == 1 ? y * 255 / c.h : 128);
        row[static_cast<size_t>(i * channels + ch)] =
            static_cast<uint8_t>(std::clamp(base + static_cast<int>(x % 61) - 30, 0, 255));
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// This decoder's picture of `jpeg`, unscaled; nothing when it declines.
std::optional<Picture> eighth(const Bytes& jpeg) {
  EighthDecoder d;
  if (!d.ReadHeader(jpeg)) return std::nullopt;
  RowShrinker s;
  s.Start(d.OutWidth(), d.OutHeight(), 0, 0, d.OutWidth(), d.OutHeight(), d.OutWidth(),
          d.OutHeight());
  if (!d.Decode(&s)) return std::nullopt;
  return s.Finish();
}

TEST(EighthTest, GivesLibjpegsPixels) {
  const Coding codings[] = {
      {"4:4:4", 400, 300, 1, 1, false, 0, false, false, false, false},
      {"4:2:0, odd size", 403, 301, 2, 2, false, 0, false, false, false, false},
      {"4:2:2", 320, 200, 2, 1, false, 0, false, false, false, false},
      {"4:4:0", 200, 320, 1, 2, false, 0, false, false, false, false},
      {"grey, odd size", 203, 141, 1, 1, true, 0, false, false, false, false},
      {"own tables", 400, 300, 2, 2, false, 0, true, false, false, false},
      {"restarts every row", 403, 301, 2, 2, false, 1, true, false, false, false},
      {"grey with restarts", 203, 141, 1, 1, true, 3, false, false, false, false},
  };
  for (const Coding& c : codings) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = encode(c);
    const std::optional<Picture> mine = eighth(jpeg);
    ASSERT_TRUE(mine.has_value());
    // libjpeg's own decoding at an eighth, colour planes repeated.
    const testing::DecodedJpeg ref =
        testing::DecodeJpeg(jpeg, {.scale_denom = 8, .fancy_upsampling = false});
    ASSERT_EQ(mine->width, ref.width);
    ASSERT_EQ(mine->height, ref.height);
    EXPECT_EQ(mine->width, (c.w + 7) / 8);
    // Luma and full-size colour planes come out exactly as libjpeg's; a
    // colour plane of half size is repeated where libjpeg scales it up, so
    // its pixels may differ a little.
    const bool exact = c.grey || (c.luma_h == 1 && c.luma_v == 1);
    long total = 0;
    int most = 0;
    for (size_t i = 0; i < ref.rgb.size(); ++i) {
      const int d = std::abs(int(mine->rgb[i]) - int(ref.rgb[i]));
      total += d;
      most = std::max(most, d);
    }
    if (exact) {
      EXPECT_EQ(most, 0);
    } else {
      EXPECT_LE(total / static_cast<long>(ref.rgb.size()), 2) << "mean difference";
      EXPECT_LE(most, 40);
    }
  }
}

TEST(EighthTest, DeclinesWhatItDoesNotTakeAndDamage) {
  const Coding plain{"plain", 400, 300, 2, 2, false, 0, false, false, false, false};
  const Bytes whole = encode(plain);
  const Bytes restarts = encode({"restarts", 400, 300, 2, 2, false, 1, false, false, false, false});
  // The second restart marker changed into the third.
  Bytes misnumbered = restarts;
  bool changed = false;
  for (size_t i = 0; i + 1 < misnumbered.size() && !changed; ++i) {
    if (misnumbered[i] == 0xFF && misnumbered[i + 1] == 0xD1) {
      misnumbered[i + 1] = 0xD2;
      changed = true;
    }
  }
  ASSERT_TRUE(changed);
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"progressive", encode({"p", 400, 300, 2, 2, false, 0, false, true, false, false})},
      {"arithmetic coding", encode({"a", 400, 300, 2, 2, false, 0, false, false, true, false})},
      {"CMYK", encode({"c", 400, 300, 1, 1, false, 0, false, false, false, true})},
      {"RGB planes", encode({"r", 400, 300, 1, 1, false, 0, false, false, false, false, true})},
      {"cut in half", Bytes(whole.begin(), whole.begin() + whole.size() / 2)},
      {"cut after the header", Bytes(whole.begin(), whole.begin() + 700)},
      {"a restart marker out of turn", misnumbered},
      {"no JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(eighth(c.data).has_value()) << c.name;
  }
  EXPECT_TRUE(eighth(whole).has_value());
  EXPECT_TRUE(eighth(restarts).has_value());
}

}  // namespace
}  // namespace fh::preview
