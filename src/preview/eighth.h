// Decoding a JPEG photo at an eighth of its size from its DC coefficients
// alone.
//
// A 256-pixel preview of a 12-megapixel photo needs the photo at an eighth
// of its size, and at that scale each 8x8 block of the picture is one pixel:
// the block's mean, which its first (DC) coefficient gives. libjpeg decodes
// every coefficient of every block all the same, and that entropy decoding
// is nearly all of a preview's time. This decoder only steps over the other
// coefficients, several at a time through a table of bit patterns, which
// takes about half as long. The pixels are those libjpeg gives at that
// scale (its 1x1 transform and colour conversion), but for colour planes
// stored at half size, which are repeated where libjpeg decodes them at
// twice the scale: a difference gone once the picture is averaged into a
// box.
//
// It takes the photos phones and cameras make: baseline or extended
// sequential Huffman coding, 8-bit, one interleaved scan, grey or YCbCr with
// sampling factors of 1 or 2. Anything else, and any damage, it declines, so
// that libjpeg decodes the picture and reports what is wrong the usual way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "preview/area.h"

namespace fh::preview {

class EighthDecoder {
 public:
  // Reads the segments before the coded data of the JPEG `data`, which must
  // stay valid while the decoder is used. False when the picture is not one
  // this decoder takes or its segments are damaged.
  bool ReadHeader(std::span<const uint8_t> data);

  // The picture's size as stored, after ReadHeader.
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // The size it decodes to: an eighth, rounded up.
  int OutWidth() const { return static_cast<int>((width_ + 7) / 8); }
  int OutHeight() const { return static_cast<int>((height_ + 7) / 8); }
  // The data of the APP1 segments (Exif, XMP) in the order they came.
  const std::vector<std::span<const uint8_t>>& App1() const { return app1_; }

  // Decodes the picture and hands its rows to `shrinker`, which must have
  // been started for OutWidth() by OutHeight() pixels. False when the coded
  // data are damaged or end early; the shrinker is then half fed.
  bool Decode(RowShrinker* shrinker);

  // A Huffman table with the lookup tables of this decoder (declared here
  // for the functions of eighth.cpp that build and read it).
  struct Huffman {
    // Codes of each length 1..16 and the symbols in code order.
    std::array<uint8_t, 17> counts{};
    std::array<uint8_t, 256> symbols{};
    // The first code and the index of its symbol for each length; the last
    // code of a length, -1 when it has none.
    std::array<int32_t, 18> max_code{};
    std::array<int32_t, 17> first_code{};
    std::array<int32_t, 17> first_index{};
    // By the next 9 bits: (length << 8) | symbol of a short code, 0 when the
    // code is longer.
    std::vector<uint16_t> dc_table;
    // By the next 12 bits: as many whole coefficients (code and extra bits)
    // as they hold, up to the end of the block; see eighth.cpp.
    std::vector<uint32_t> ac_table;
    bool defined = false;
  };

 private:
  struct Component {
    int id = 0;
    int h = 1, v = 1;  // sampling factors
    int quant = 0;     // quantisation table
    int dc = 0, ac = 0;
    // The plane of block means, blocks_w by blocks_h.
    int blocks_w = 0, blocks_h = 0;
    std::vector<uint8_t> plane;
  };

  bool decodeScan();
  void toRows(RowShrinker* shrinker) const;

  std::span<const uint8_t> data_;
  size_t scan_start_ = 0;  // the first byte of coded data
  uint32_t width_ = 0, height_ = 0;
  int restart_interval_ = 0;
  int h_max_ = 1, v_max_ = 1;
  std::vector<Component> components_;
  std::array<uint16_t, 4> dc_quant_{};  // the DC step of each quantisation table
  std::array<bool, 4> quant_defined_{};
  std::array<Huffman, 4> dc_tables_{}, ac_tables_{};
  std::vector<std::span<const uint8_t>> app1_;
};

}  // namespace fh::preview
