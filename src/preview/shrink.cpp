#include "preview/shrink.h"

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace fh::preview {

namespace {

// The largest side a donor may have: the top of the size ladder, with room.
constexpr JDIMENSION kMaxSide = 8192;

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the call's setjmp with the message kept.
struct ErrorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void silent(j_common_ptr, int) {}

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

// The pixels of a decoded picture, three bytes each.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes `path` at the smallest scale of n/8 whose size still covers
// `want_w` by `want_h`. Works on plain C state only between setjmp and the
// jumps back to it.
Status decode(const std::string& path, int want_w, int want_h, Picture* pic) {
  File in;
  in.f = std::fopen(path.c_str(), "rbe");
  if (in.f == nullptr) return Fail(Error::FromErrno("open", path, errno));
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = silent;
  err.message[0] = '\0';
  std::vector<uint8_t>& rgb = pic->rgb;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return Fail("decoding " + path + ": " + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in.f);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > kMaxSide ||
      cinfo.image_height > kMaxSide) {
    jpeg_destroy_decompress(&cinfo);
    return Fail("decoding " + path + ": unexpected size");
  }
  cinfo.out_color_space = JCS_RGB;
  // The result is averaged down anyway: the fast integer transform and
  // plain upsampling of the colour planes cost no visible quality here.
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.scale_denom = 8;
  cinfo.scale_num = 8;
  for (unsigned n = 1; n < 8; ++n) {
    if (cinfo.image_width * n >= static_cast<JDIMENSION>(want_w) * 8 &&
        cinfo.image_height * n >= static_cast<JDIMENSION>(want_h) * 8) {
      cinfo.scale_num = n;
      break;
    }
  }
  jpeg_start_decompress(&cinfo);
  pic->width = static_cast<int>(cinfo.output_width);
  pic->height = static_cast<int>(cinfo.output_height);
  rgb.resize(static_cast<size_t>(pic->width) * static_cast<size_t>(pic->height) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.output_scanline) * pic->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Ok();
}

// The area average of the source rectangle (x0, y0, sw, sh) of `src` into a
// picture of w by h: every output pixel is the mean of the source pixels it
// covers, weighted by how much of each it covers.
Picture resample(const Picture& src, double x0, double y0, double sw, double sh, int w, int h) {
  Picture out;
  out.width = w;
  out.height = h;
  out.rgb.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
  const double fx = sw / w;
  const double fy = sh / h;
  std::vector<double> acc(static_cast<size_t>(w) * 3);
  for (int oy = 0; oy < h; ++oy) {
    const double top = y0 + oy * fy;
    const double bottom = top + fy;
    std::fill(acc.begin(), acc.end(), 0.0);
    double rows = 0;
    for (int sy = static_cast<int>(top); sy < src.height && sy < bottom; ++sy) {
      const double wy = std::min<double>(sy + 1, bottom) - std::max<double>(sy, top);
      if (wy <= 0) continue;
      rows += wy;
      const uint8_t* line = src.rgb.data() + static_cast<size_t>(sy) * src.width * 3;
      for (int ox = 0; ox < w; ++ox) {
        const double left = x0 + ox * fx;
        const double right = left + fx;
        double r = 0, g = 0, b = 0, cols = 0;
        for (int sx = static_cast<int>(left); sx < src.width && sx < right; ++sx) {
          const double wx = std::min<double>(sx + 1, right) - std::max<double>(sx, left);
          if (wx <= 0) continue;
          const uint8_t* p = line + static_cast<size_t>(sx) * 3;
          r += wx * p[0];
          g += wx * p[1];
          b += wx * p[2];
          cols += wx;
        }
        if (cols > 0) {
          acc[static_cast<size_t>(ox) * 3] += wy * r / cols;
          acc[static_cast<size_t>(ox) * 3 + 1] += wy * g / cols;
          acc[static_cast<size_t>(ox) * 3 + 2] += wy * b / cols;
        }
      }
    }
    uint8_t* dst = out.rgb.data() + static_cast<size_t>(oy) * w * 3;
    for (size_t i = 0; i < acc.size(); ++i) {
      const double v = rows > 0 ? acc[i] / rows : 0;
      dst[i] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

// ffmpeg's quality scale (2 best, 31 worst) as libjpeg's (100 best).
int jpegQuality(int q) { return std::clamp(100 - 3 * std::clamp(q, 2, 31), 5, 95); }

Status encode(const Picture& pic, const std::string& path, int quality) {
  File outf;
  outf.f = std::fopen(path.c_str(), "wbe");
  if (outf.f == nullptr) return Fail(Error::FromErrno("open", path, errno));
  jpeg_compress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = silent;
  err.message[0] = '\0';
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return Fail("encoding " + path + ": " + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, outf.f);
  cinfo.image_width = static_cast<JDIMENSION>(pic.width);
  cinfo.image_height = static_cast<JDIMENSION>(pic.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, jpegQuality(quality), TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pic.rgb.data()) +
                   static_cast<size_t>(cinfo.next_scanline) * pic.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fflush(outf.f) != 0 || std::ferror(outf.f) != 0) {
    return Fail(Error::FromErrno("write", path, errno));
  }
  return Ok();
}

}  // namespace

Status ShrinkJpeg(const std::string& donor, const std::string& out, Box box, int quality) {
  if (box.width <= 0 || box.height <= 0) return Fail("shrinking: empty box");
  const JpegFacts facts = JpegInfo(donor);
  if (facts.width <= 0 || facts.height <= 0) return Fail("shrinking " + donor + ": no JPEG size");
  const double sw = facts.width;
  const double sh = facts.height;
  // The size of the whole picture after scaling, and the part of it kept.
  double scale;
  int w, h;
  if (box.cover) {
    scale = std::min(1.0, std::max(box.width / sw, box.height / sh));
    w = std::min(box.width, std::max(1, static_cast<int>(sw * scale + 0.5)));
    h = std::min(box.height, std::max(1, static_cast<int>(sh * scale + 0.5)));
  } else {
    scale = std::min({1.0, box.width / sw, box.height / sh});
    w = std::max(1, static_cast<int>(sw * scale + 0.5));
    h = std::max(1, static_cast<int>(sh * scale + 0.5));
  }
  const int full_w = std::max(1, static_cast<int>(sw * scale + 0.5));
  const int full_h = std::max(1, static_cast<int>(sh * scale + 0.5));
  Picture pic;
  FH_RETURN_IF_ERROR(decode(donor, full_w, full_h, &pic));
  // The kept part in decoded pixels: all of it for fit, the middle for cover.
  const double kx = pic.width / static_cast<double>(full_w);
  const double ky = pic.height / static_cast<double>(full_h);
  const double cut_w = w * kx;
  const double cut_h = h * ky;
  const double x0 = (pic.width - cut_w) / 2;
  const double y0 = (pic.height - cut_h) / 2;
  // The decoder's own scaling may already have given the very size wanted.
  if (pic.width == w && pic.height == h) return encode(pic, out, quality);
  return encode(resample(pic, x0, y0, cut_w, cut_h, w, h), out, quality);
}

Status ShrinkDerived(const RenderEnv& env, Deadline, const std::string& donor,
                     const std::string& out, Box box) {
  const int quality = env.settings != nullptr ? static_cast<int>(env.settings->Quality) : 5;
  return ShrinkJpeg(donor, out, box, quality);
}

}  // namespace fh::preview
