// Test support: a JPEG file as its decoded pixels, to look at what a
// renderer wrote. Header-only, for the preview tests.
#pragma once

#include <jpeglib.h>

#include <array>
#include <cstdint>
#include <cstdio>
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

// The whole picture of the JPEG file at `path`, in RGB; empty (0 by 0)
// when the file cannot be opened.
inline DecodedJpeg DecodeJpegFile(const std::string& path) {
  DecodedJpeg d;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return d;
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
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
  std::fclose(f);
  return d;
}

}  // namespace fh::preview::testing
