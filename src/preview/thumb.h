// The renderer of JPEG and PNG pictures: a preview made without an outside
// program.
//
// Most previews are of photos from phones, and starting ffmpeg costs more
// than decoding one at a reduced scale. This renderer runs in a child
// process of the server's own binary ("fernhold render-thumb", see
// own_render.h), so it keeps every limit and the wall of any renderer: it
// reads the picture from its standard input and writes only the output file
// it is given. A JPEG is decoded by DecodeIntoBox of shrink.h: at the
// smallest DCT scale that covers the box, a row at a time, turned upright by
// the photo's EXIF orientation; a PNG by DecodePngIntoBox of png.h, a row at
// a time. A picture of more than kMaxThumbPixels is refused from its header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "preview/render.h"
#include "util/error.h"

namespace fh::preview {

// The most pixels a photo may have (a decompression bomb claims far more
// than any camera makes), and the largest side of a box asked for.
inline constexpr uint64_t kMaxThumbPixels = 100'000'000;
inline constexpr int kMaxThumbSide = 8192;

// Writes `out`: the JPEG or PNG read from `in_fd` (a file, read from its
// start, told by its content), upright, fitted into `box` (never enlarged)
// or filling it, cropped around the middle (box.cover). `quality` is on
// ffmpeg's scale, 2 (best) to 31. A file half written to `out` is removed
// when encoding fails.
[[nodiscard]] Status ThumbPicture(int in_fd, const std::string& out, Box box, int quality);

// The EXIF orientation (1 to 8) an APP1 segment's data give, 1 when it
// holds none; 0 when the data are no Exif block at all (XMP, say).
int ExifOrientation(std::span<const uint8_t> app1);

// The child's entry point, "render-thumb <out> <width> <height> <fit|cover>
// <quality>" with the picture on standard input: `args` are the words after
// "render-thumb". Returns the exit status: 0 when `out` is written, else 1
// (2 for wrong arguments) with one line on standard error.
int ThumbMain(const std::vector<std::string>& args);

}  // namespace fh::preview
