#include "preview/png.h"

#include <unistd.h>

#include <csetjmp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <png.h>

#include "util/fs.h"

namespace fh::preview {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The bytes read from the source at a time.
constexpr size_t kReadChunk = 64 * 1024;
// The most an ancillary chunk (text, colour profile) may take decompressed.
constexpr png_alloc_size_t kMaxChunkBytes = 1 << 20;

// The source: a file read with pread from its start (its offset, shared
// with whoever handed it over, stays where it is), any other descriptor
// with read; and the message of the error that ended the decoding. Plain C
// state only: libpng jumps out of the calls that use it.
struct Source {
  int fd;
  off_t offset;  // the next position to read; -1 for read
  uint8_t* buffer;
  size_t size;
  size_t at;
  size_t end;
  char message[160];
};

void onError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

// Warnings (a known-wrong colour profile, a damaged ancillary chunk, which
// is then passed over) do not stop the decoding.
void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  while (length > 0) {
    if (s->at == s->end) {
      const ssize_t n = ReadOn(s->fd, s->buffer, s->size, &s->offset);
      if (n < 0) png_error(png, "read error");
      if (n == 0) png_error(png, "the data ended early");
      s->at = 0;
      s->end = static_cast<size_t>(n);
    }
    const size_t take = std::min(length, s->end - s->at);
    std::memcpy(data, s->buffer + s->at, take);
    s->at += take;
    data += take;
    length -= take;
  }
}

// One decoded row of RGBA pixels laid over white into the RGB row `dst`.
void overWhite(const uint8_t* rgba, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x, rgba += 4, dst += 3) {
    const unsigned a = rgba[3];
    for (int c = 0; c < 3; ++c) {
      dst[c] = static_cast<uint8_t>((rgba[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
}

// The decoding itself, on plain C state only between setjmp and the jumps
// back to it; the buffers and the shrinker live in the caller's frame.
bool decodeRows(Source* src, Box box, uint32_t max_side, uint64_t max_pixels, RowShrinker* shrinker,
                std::vector<uint8_t>* pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, onError, onWarning);
  if (png == nullptr) {
    std::snprintf(src->message, sizeof src->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    if (info == nullptr) std::snprintf(src->message, sizeof src->message, "out of memory");
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, src, readData);
  png_set_user_limits(png, max_side, max_side);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  const uint64_t count = uint64_t{width} * height;
  if (count > max_pixels || (interlace != PNG_INTERLACE_NONE && count > kMaxInterlacedPixels)) {
    std::snprintf(src->message, sizeof src->message,
                  "a%s picture of %ux%u pixels is refused (at most %llu pixels)",
                  interlace != PNG_INTERLACE_NONE ? "n interlaced" : "", width, height,
                  static_cast<unsigned long long>(
                      interlace != PNG_INTERLACE_NONE ? kMaxInterlacedPixels : max_pixels));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Whatever the file holds comes out as 8-bit RGBA.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) {
    std::snprintf(src->message, sizeof src->message, "unexpected row layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  shrinker->StartFit(static_cast<int>(width), static_cast<int>(height), FitBox(width, height, box));
  const size_t row_bytes = size_t{width} * 4;
  if (passes == 1) {
    pixels->resize(row_bytes);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, pixels->data(), nullptr);
      overWhite(pixels->data(), shrinker->Row(), width);
      shrinker->Push();
    }
  } else {
    // Every pass adds pixels all over the picture: it is held whole.
    pixels->resize(row_bytes * height);
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, pixels->data() + row_bytes * y, nullptr);
      }
    }
    for (png_uint_32 y = 0; y < height; ++y) {
      overWhite(pixels->data() + row_bytes * y, shrinker->Row(), width);
      shrinker->Push();
    }
  }
  // What follows the last row (text, the end chunk) is not needed.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool LooksLikePng(std::span<const uint8_t> head) {
  return head.size() >= sizeof kSignature &&
         std::memcmp(head.data(), kSignature, sizeof kSignature) == 0;
}

Status DecodePngIntoBox(int fd, const std::string& name, Box box, uint32_t max_side,
                        uint64_t max_pixels, Picture* out) {
  if (box.width <= 0 || box.height <= 0) return Fail("decoding " + name + ": empty box");
  std::vector<uint8_t> buffer(kReadChunk);
  Source src{};
  src.fd = fd;
  src.offset = ::lseek(fd, 0, SEEK_CUR) >= 0 ? 0 : -1;
  src.buffer = buffer.data();
  src.size = buffer.size();
  RowShrinker shrinker;
  std::vector<uint8_t> pixels;
  if (!decodeRows(&src, box, max_side, max_pixels, &shrinker, &pixels)) {
    return Fail("decoding " + name + ": " + src.message);
  }
  *out = shrinker.Finish();
  return Ok();
}

}  // namespace fh::preview
