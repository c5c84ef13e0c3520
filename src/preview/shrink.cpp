#include "preview/shrink.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <jpeglib.h>
// The message codes, which need jpeglib.h first.
#include <jerror.h>

#include "util/fs.h"

namespace fh::preview {

namespace {

// The largest side a donor may have: the top of the size ladder, with room.
constexpr uint32_t kMaxDonorSide = 8192;
// How much the decoder may take for the coefficients it must hold whole (a
// progressive or multi-scan picture); more is an error, never swapping.
constexpr long kMaxDecoderMemory = 256L << 20;
// The bytes read from the source at a time.
constexpr size_t kReadChunk = 64 * 1024;

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the call's setjmp with the message kept. A warning that
// says image data are damaged or missing ends the decoding the same way:
// a preview of a broken picture would show grey or garbled parts.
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

bool damaging(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

// Trace messages (level 0 and up) and harmless warnings (an unknown JFIF
// revision, bytes between segments) are passed over.
void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && damaging(cinfo->err->msg_code)) onError(cinfo);
}

void installErrors(ErrorJump* err, jpeg_error_mgr** slot) {
  *slot = jpeg_std_error(&err->pub);
  err->pub.error_exit = onError;
  err->pub.emit_message = onMessage;
  err->message[0] = '\0';
}

// A libjpeg source reading a descriptor: a file with pread from its start
// (its offset, shared with whoever handed it over, stays where it is), any
// other descriptor with read. Only plain C state: libjpeg may jump out of
// these calls.
struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  off_t offset;  // the next position to read; -1 for read
  JOCTET* buffer;
  size_t size;
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<FdSource*>(cinfo->src);
  ssize_t n;
  do {
    n = s->offset >= 0 ? ::pread(s->fd, s->buffer, s->size, s->offset)
                       : ::read(s->fd, s->buffer, s->size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    // The data ended early: a warning that ends the decoding (see
    // onMessage). Should it ever return, an end marker stops the decoder.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  } else if (s->offset >= 0) {
    s->offset += n;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

// Skipping a segment (a large APP1 with a preview image, say) reads nothing
// from a file.
void skipInput(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<FdSource*>(cinfo->src);
  if (count <= 0) return;
  auto n = static_cast<size_t>(count);
  if (n <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= n;
    return;
  }
  n -= s->pub.bytes_in_buffer;
  s->pub.bytes_in_buffer = 0;
  if (s->offset >= 0) {
    s->offset += static_cast<off_t>(n);
    return;
  }
  while (n > 0) {
    fillInput(cinfo);
    const size_t take = std::min(n, s->pub.bytes_in_buffer);
    s->pub.next_input_byte += take;
    s->pub.bytes_in_buffer -= take;
    n -= take;
  }
}

// The size of the picture in the box and the size of the whole picture at
// that scale, of which the box keeps all (fit) or the middle (cover).
struct Fit {
  int w, h;
  int full_w, full_h;
};

Fit fitBox(double sw, double sh, Box box) {
  Fit f;
  double scale;
  if (box.cover) {
    scale = std::min(1.0, std::max(box.width / sw, box.height / sh));
    f.w = std::min(box.width, std::max(1, static_cast<int>(sw * scale + 0.5)));
    f.h = std::min(box.height, std::max(1, static_cast<int>(sh * scale + 0.5)));
  } else {
    scale = std::min({1.0, box.width / sw, box.height / sh});
    f.w = std::max(1, static_cast<int>(sw * scale + 0.5));
    f.h = std::max(1, static_cast<int>(sh * scale + 0.5));
  }
  f.full_w = std::max(1, static_cast<int>(sw * scale + 0.5));
  f.full_h = std::max(1, static_cast<int>(sh * scale + 0.5));
  return f;
}

// The area average of the rectangle (x0, y0, sw, sh) of a picture of
// src_w by src_h into one of w by h, taking the source a row at a time:
// every output pixel is the mean of the source pixels it covers, weighted
// by how much of each it covers. Only the rows of the output that the
// current source row falls into are open at a time.
class RowShrinker {
 public:
  void Start(int src_w, int src_h, double x0, double y0, double sw, double sh, int w, int h) {
    y0_ = y0;
    fy_ = sh / h;
    out_.width = w;
    out_.height = h;
    out_.rgb.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
    row_.resize(static_cast<size_t>(src_w) * 3);
    // The decoder's own scaling may already have given the very size wanted.
    identity_ = src_w == w && src_h == h;
    if (identity_) return;
    line_.resize(static_cast<size_t>(w) * 3);
    const double fx = sw / w;
    tap_start_.assign(static_cast<size_t>(w) + 1, 0);
    cols_.assign(static_cast<size_t>(w), 0.0);
    for (int ox = 0; ox < w; ++ox) {
      const double left = x0 + ox * fx;
      const double right = left + fx;
      for (int sx = static_cast<int>(left); sx < src_w && sx < right; ++sx) {
        const double wx = std::min<double>(sx + 1, right) - std::max<double>(sx, left);
        if (wx <= 0) continue;
        tap_x_.push_back(sx);
        tap_w_.push_back(wx);
        cols_[static_cast<size_t>(ox)] += wx;
      }
      tap_start_[static_cast<size_t>(ox) + 1] = tap_x_.size();
    }
  }

  // Where the next source row is to be put (src_w pixels).
  uint8_t* Row() { return row_.data(); }

  // Takes the row put at Row() as the next source row.
  void Push() {
    const int sy = next_src_++;
    if (identity_) {
      std::memcpy(out_.rgb.data() + static_cast<size_t>(sy) * row_.size(), row_.data(),
                  row_.size());
      return;
    }
    bool averaged = false;
    for (size_t k = 0;; ++k) {
      const int oy = next_out_ + static_cast<int>(k);
      if (oy >= out_.height) break;
      const double top = y0_ + oy * fy_;
      const double bottom = top + fy_;
      if (top >= sy + 1) break;
      const double wy = std::min<double>(sy + 1, bottom) - std::max<double>(sy, top);
      if (k == open_.size()) open_.push_back({std::vector<double>(line_.size(), 0.0), 0.0});
      if (wy <= 0) continue;
      if (!averaged) {
        averageRow();
        averaged = true;
      }
      Open& o = open_[k];
      o.rows += wy;
      for (size_t i = 0; i < line_.size(); ++i) o.acc[i] += wy * line_[i];
    }
    // Output rows that end within this source row are done.
    while (next_out_ < out_.height && y0_ + next_out_ * fy_ + fy_ <= sy + 1) closeRow();
  }

  // The picture, once every source row was pushed.
  Picture Finish() {
    if (!identity_) {
      while (next_out_ < out_.height) closeRow();
    }
    return std::move(out_);
  }

 private:
  struct Open {
    std::vector<double> acc;
    double rows;
  };

  // The source row averaged across into line_.
  void averageRow() {
    for (size_t ox = 0; ox + 1 < tap_start_.size(); ++ox) {
      double r = 0, g = 0, b = 0;
      for (size_t t = tap_start_[ox]; t < tap_start_[ox + 1]; ++t) {
        const uint8_t* p = row_.data() + static_cast<size_t>(tap_x_[t]) * 3;
        r += tap_w_[t] * p[0];
        g += tap_w_[t] * p[1];
        b += tap_w_[t] * p[2];
      }
      const double cols = cols_[ox];
      line_[ox * 3] = cols > 0 ? r / cols : 0;
      line_[ox * 3 + 1] = cols > 0 ? g / cols : 0;
      line_[ox * 3 + 2] = cols > 0 ? b / cols : 0;
    }
  }

  void closeRow() {
    uint8_t* dst = out_.rgb.data() + static_cast<size_t>(next_out_) * line_.size();
    if (!open_.empty()) {
      const Open& o = open_.front();
      for (size_t i = 0; i < o.acc.size(); ++i) {
        const double v = o.rows > 0 ? o.acc[i] / o.rows : 0;
        dst[i] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
      }
      open_.pop_front();
    }
    ++next_out_;
  }

  double y0_ = 0, fy_ = 1;
  bool identity_ = false;
  Picture out_;
  std::vector<uint8_t> row_;
  std::vector<double> line_;
  // The source pixels and weights of output column ox:
  // tap_start_[ox] up to tap_start_[ox + 1].
  std::vector<size_t> tap_start_;
  std::vector<int> tap_x_;
  std::vector<double> tap_w_;
  std::vector<double> cols_;
  std::deque<Open> open_;  // the output rows from next_out_ on
  int next_src_ = 0;
  int next_out_ = 0;
};

// Whether an orientation turns the picture by a quarter (width and height
// change places).
bool transposes(int orientation) { return orientation >= 5; }

// The picture as EXIF orientation `o` says it is to be shown: each shown
// pixel (x, y) is the stored pixel the orientation maps it to.
Picture orient(Picture src, int o) {
  if (o < 2 || o > 8) return src;
  const int sw = src.width, sh = src.height;
  Picture out;
  out.width = transposes(o) ? sh : sw;
  out.height = transposes(o) ? sw : sh;
  out.rgb.resize(src.rgb.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2:  // mirrored left to right
          sx = sw - 1 - x;
          break;
        case 3:  // turned half round
          sx = sw - 1 - x;
          sy = sh - 1 - y;
          break;
        case 4:  // mirrored top to bottom
          sy = sh - 1 - y;
          break;
        case 5:  // mirrored along the main diagonal
          sx = y;
          sy = x;
          break;
        case 6:  // stored turned left: turned right to show
          sx = y;
          sy = sh - 1 - x;
          break;
        case 7:  // mirrored along the other diagonal
          sx = sw - 1 - y;
          sy = sh - 1 - x;
          break;
        case 8:  // stored turned right: turned left to show
          sx = sw - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(out.rgb.data() + (static_cast<size_t>(y) * out.width + x) * 3,
                  src.rgb.data() + (static_cast<size_t>(sy) * sw + sx) * 3, 3);
    }
  }
  return out;
}

// The decoding itself, on plain C state only between setjmp and the jumps
// back to it; the source and the shrinker live in the caller's frame.
Status decodeRows(const std::string& name, Box box, const DecodeRules& rules, FdSource* src,
                  RowShrinker* shrinker, int* orientation) {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  installErrors(&err, &cinfo.err);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return Fail("decoding " + name + ": " + err.message);
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  cinfo.src = &src->pub;
  if (rules.orientation != nullptr) jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  const uint64_t pixels = static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height;
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > rules.max_side ||
      cinfo.image_height > rules.max_side || pixels > rules.max_pixels) {
    const std::string size =
        std::to_string(cinfo.image_width) + "x" + std::to_string(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return Fail("decoding " + name + ": a picture of " + size + " pixels is refused (at most " +
                std::to_string(rules.max_pixels) + " pixels, " + std::to_string(rules.max_side) +
                " a side)");
  }
  const int o = rules.orientation != nullptr ? rules.orientation(cinfo) : 1;
  *orientation = o >= 1 && o <= 8 ? o : 1;
  // The box's sizes as the picture is stored (before it is turned).
  const double sw = cinfo.image_width, sh = cinfo.image_height;
  Fit f = fitBox(transposes(*orientation) ? sh : sw, transposes(*orientation) ? sw : sh, box);
  if (transposes(*orientation)) {
    std::swap(f.w, f.h);
    std::swap(f.full_w, f.full_h);
  }
  cinfo.out_color_space = JCS_RGB;
  // The result is averaged down anyway: the fast integer transform and
  // plain upsampling of the colour planes cost no visible quality here.
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.scale_denom = 8;
  cinfo.scale_num = 8;
  for (unsigned n = 1; n < 8; ++n) {
    if (cinfo.image_width * n >= static_cast<JDIMENSION>(f.full_w) * 8 &&
        cinfo.image_height * n >= static_cast<JDIMENSION>(f.full_h) * 8) {
      cinfo.scale_num = n;
      break;
    }
  }
  jpeg_start_decompress(&cinfo);
  const int dw = static_cast<int>(cinfo.output_width);
  const int dh = static_cast<int>(cinfo.output_height);
  // The kept part in decoded pixels: all of it for fit, the middle for cover.
  const double cut_w = f.w * (dw / static_cast<double>(f.full_w));
  const double cut_h = f.h * (dh / static_cast<double>(f.full_h));
  shrinker->Start(dw, dh, (dw - cut_w) / 2, (dh - cut_h) / 2, cut_w, cut_h, f.w, f.h);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = shrinker->Row();
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      jpeg_destroy_decompress(&cinfo);
      return Fail("decoding " + name + ": no more rows");
    }
    shrinker->Push();
  }
  // What follows the last row (the end marker, anything appended) is not
  // needed.
  jpeg_destroy_decompress(&cinfo);
  return Ok();
}

// ffmpeg's quality scale (2 best, 31 worst) as libjpeg's (100 best).
int jpegQuality(int q) { return std::clamp(100 - 3 * std::clamp(q, 2, 31), 5, 95); }

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

Status encodeTo(std::FILE* f, const Picture& pic, const std::string& path, int quality) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  installErrors(&err, &cinfo.err);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return Fail("encoding " + path + ": " + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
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
  if (std::fflush(f) != 0 || std::ferror(f) != 0) {
    return Fail(Error::FromErrno("write", path, errno));
  }
  return Ok();
}

}  // namespace

Status DecodeIntoBox(int fd, const std::string& name, Box box, const DecodeRules& rules,
                     Picture* out) {
  if (box.width <= 0 || box.height <= 0) return Fail("decoding " + name + ": empty box");
  std::vector<JOCTET> buffer(kReadChunk);
  FdSource src{};
  src.pub.init_source = initSource;
  src.pub.fill_input_buffer = fillInput;
  src.pub.skip_input_data = skipInput;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = termSource;
  src.fd = fd;
  src.offset = ::lseek(fd, 0, SEEK_CUR) >= 0 ? 0 : -1;
  src.buffer = buffer.data();
  src.size = buffer.size();
  RowShrinker shrinker;
  int orientation = 1;
  FH_RETURN_IF_ERROR(decodeRows(name, box, rules, &src, &shrinker, &orientation));
  *out = orient(shrinker.Finish(), orientation);
  return Ok();
}

Status EncodeJpeg(const Picture& pic, const std::string& path, int quality) {
  Status st;
  {
    File outf;
    outf.f = std::fopen(path.c_str(), "wbe");
    if (outf.f == nullptr) return Fail(Error::FromErrno("open", path, errno));
    st = encodeTo(outf.f, pic, path, quality);
    if (st && std::fclose(std::exchange(outf.f, nullptr)) != 0) {
      st = Fail(Error::FromErrno("close", path, errno));
    }
  }
  if (!st) ::unlink(path.c_str());
  return st;
}

Status ShrinkJpeg(const std::string& donor, const std::string& out, Box box, int quality) {
  if (box.width <= 0 || box.height <= 0) return Fail("shrinking: empty box");
  Fd in(::open(donor.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(Error::FromErrno("open", donor, errno));
  // A donor is upright already.
  const DecodeRules rules{.max_side = kMaxDonorSide,
                          .max_pixels = static_cast<uint64_t>(kMaxDonorSide) * kMaxDonorSide};
  Picture pic;
  FH_RETURN_IF_ERROR(DecodeIntoBox(in.get(), donor, box, rules, &pic));
  return EncodeJpeg(pic, out, quality);
}

Status ShrinkDerived(const RenderEnv& env, Deadline, const std::string& donor,
                     const std::string& out, Box box) {
  const int quality = env.settings != nullptr ? static_cast<int>(env.settings->Quality) : 5;
  return ShrinkJpeg(donor, out, box, quality);
}

}  // namespace fh::preview
