// Test support: a JPEG file as its decoded pixels, to look at what a
// renderer wrote. Header-only, for the preview tests.
#pragma once

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fh::preview::testing {

using RGB = std::array<uint8_t, 3>;

struct DecodedJpeg {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  RGB at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// How DecodeJpeg decodes.
struct JpegDecoding {
  unsigned scale_denom = 1;  // 1, 2, 4 or 8: decode at 1/scale_denom
  bool fancy_upsampling = true;
};

// The whole picture of the JPEG `bytes`, in RGB.
inline DecodedJpeg DecodeJpeg(const std::vector<uint8_t>& bytes, JpegDecoding how = {}) {
  DecodedJpeg d;
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, bytes.data(), bytes.size());
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  c.scale_num = 1;
  c.scale_denom = how.scale_denom;
  c.do_fancy_upsampling = how.fancy_upsampling ? TRUE : FALSE;
  jpeg_start_decompress(&c);
  d.width = static_cast<int>(c.output_width);
  d.height = static_cast<int>(c.output_height);
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.rgb.data() + static_cast<size_t>(c.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return d;
}

// The whole picture of the JPEG file at `path`, in RGB; empty (0 by 0)
// when the file cannot be read.
inline DecodedJpeg DecodeJpegFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  return DecodeJpeg(bytes);
}

}  // namespace fh::preview::testing
