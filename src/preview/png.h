// Decoding a PNG into a preview's box, for the own renderer (thumb.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "preview/area.h"
#include "preview/render.h"
#include "util/error.h"

namespace fh::preview {

// An interlaced PNG is decoded whole before it can be averaged, four bytes
// a pixel; past this many pixels it is refused.
inline constexpr uint64_t kMaxInterlacedPixels = 8'000'000;

// Whether `head` starts with the PNG signature.
bool LooksLikePng(std::span<const uint8_t> head);

// Decodes the PNG read from `fd` (from its start when it is a file, else
// from where it stands) into `box`, as DecodeIntoBox does a JPEG: fitted
// (never enlarged) or filling it, cropped around the middle. Every kind of
// PNG is taken (palette, grey, 16 bits, transparency, which is laid over
// white); the rows are averaged into the box as they come, so only the box
// and a row are held, but for an interlaced picture. A picture with a side
// over `max_side` or more than `max_pixels` is refused from its header;
// damaged or missing data is an error. `name` names the source in errors.
[[nodiscard]] Status DecodePngIntoBox(int fd, const std::string& name, Box box, uint32_t max_side,
                                      uint64_t max_pixels, Picture* out);

}  // namespace fh::preview
