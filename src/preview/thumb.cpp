#include "preview/thumb.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "preview/png.h"
#include "preview/shrink.h"
#include "util/strings.h"

namespace fh::preview {

namespace {

// The largest side libjpeg can code at all, and the largest taken of a PNG.
constexpr uint32_t kMaxJpegSide = 65500;
constexpr uint32_t kMaxPngSide = 65500;

std::optional<int> parseIn(const std::string& s, int lo, int hi) {
  const std::optional<int64_t> v = ParseInt64(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<int>(*v);
}

// One line on standard error, written whole.
int complain(int status, const std::string& what) {
  const std::string line = "render-thumb: " + what + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  return status;
}

}  // namespace

int ExifOrientation(std::span<const uint8_t> app1) {
  static constexpr uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < sizeof kExif || std::memcmp(app1.data(), kExif, sizeof kExif) != 0) return 0;
  return TiffOrientation(app1.subspan(sizeof kExif));
}

Status ThumbPicture(int in_fd, const std::string& out, Box box, int quality) {
  // A file is told by its first bytes; what cannot be read again from its
  // start (a pipe) is taken for a JPEG.
  uint8_t head[8];
  const bool png = ::pread(in_fd, head, sizeof head, 0) == sizeof head && LooksLikePng(head);
  Picture pic;
  if (png) {
    FH_RETURN_IF_ERROR(
        DecodePngIntoBox(in_fd, "the picture", box, kMaxPngSide, kMaxThumbPixels, &pic));
  } else {
    const DecodeRules rules{
        .max_side = kMaxJpegSide, .max_pixels = kMaxThumbPixels, .orientation = ExifOrientation};
    FH_RETURN_IF_ERROR(DecodeIntoBox(in_fd, "the photo", box, rules, &pic));
  }
  return EncodeJpeg(pic, out, quality);
}

int ThumbMain(const std::vector<std::string>& args) {
  if (args.size() != 5) {
    return complain(2, "usage: render-thumb <out> <width> <height> <fit|cover> <quality>");
  }
  const std::optional<int> w = parseIn(args[1], 1, kMaxThumbSide);
  const std::optional<int> h = parseIn(args[2], 1, kMaxThumbSide);
  if (!w || !h) return complain(2, "width and height are 1 to " + std::to_string(kMaxThumbSide));
  if (args[3] != "fit" && args[3] != "cover") return complain(2, "the mode is fit or cover");
  const std::optional<int> quality = parseIn(args[4], 2, 31);
  if (!quality) return complain(2, "the quality is 2 to 31");
  if (args[0].empty()) return complain(2, "no output file");
  const Status st = ThumbPicture(0, args[0], Box{*w, *h, args[3] == "cover"}, *quality);
  if (!st) return complain(1, st.error().message());
  return 0;
}

}  // namespace fh::preview
