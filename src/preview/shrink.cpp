#include "preview/shrink.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <jpeglib.h>
// The message codes, which need jpeglib.h first.
#include <jerror.h>

#include "preview/area.h"
#include "preview/eighth.h"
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
// How much of the box an eighth of the picture must cover for the decoder
// at an eighth to make it: 31/32 of each side.
constexpr struct { uint64_t num, den; } kEighthSlack{31, 32};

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
  ssize_t n = ReadOn(s->fd, s->buffer, s->size, &s->offset);
  if (n < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    // The data ended early: a warning that ends the decoding (see
    // onMessage). Should it ever return, an end marker stops the decoder.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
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

// The orientation the first APP1 segment that gives one gives, 1 when none
// does.
int orientationOf(const std::vector<std::span<const uint8_t>>& app1, const DecodeRules& rules) {
  if (rules.orientation == nullptr) return 1;
  for (std::span<const uint8_t> data : app1) {
    const int o = rules.orientation(data);
    if (o >= 1 && o <= 8) return o;
  }
  return 1;
}

// The fit into `box` of a picture stored as sw by sh pixels and shown
// turned by `orientation`, in the stored picture's terms.
Fit storedFit(double sw, double sh, int orientation, Box box) {
  Fit f = FitBox(transposes(orientation) ? sh : sw, transposes(orientation) ? sw : sh, box);
  if (transposes(orientation)) {
    std::swap(f.w, f.h);
    std::swap(f.full_w, f.full_h);
  }
  return f;
}

// A file mapped into memory for reading.
struct Mapping {
  void* at = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

// The JPEG file `fd` decoded by EighthDecoder when an eighth of it covers
// the box and the decoder takes it: true with *out set; false to leave it
// to libjpeg (another kind of JPEG, damage, a picture `rules` refuse, no
// file to map).
bool decodeEighth(int fd, Box box, const DecodeRules& rules, Picture* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 4) return false;
  Mapping m;
  m.size = static_cast<size_t>(st.st_size);
  m.at = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m.at == MAP_FAILED) return false;
  (void)::madvise(m.at, m.size, MADV_SEQUENTIAL);
  EighthDecoder d;
  if (!d.ReadHeader(std::span<const uint8_t>(static_cast<const uint8_t*>(m.at), m.size))) {
    return false;
  }
  const uint64_t w = d.Width(), h = d.Height();
  if (w > rules.max_side || h > rules.max_side || w * h > rules.max_pixels) return false;
  const int o = orientationOf(d.App1(), rules);
  const Fit f = storedFit(static_cast<double>(w), static_cast<double>(h), o, box);
  // An eighth that falls short of the box by a hair is taken too: a
  // 12-megapixel photo's eighth is 500 pixels wide, and the 512-pixel box
  // made from it is as sharp to the eye as one made from the quarter, in
  // half the time.
  auto covers = [](uint64_t side, int want) {
    return side * kEighthSlack.den >= static_cast<uint64_t>(want) * 8 * kEighthSlack.num;
  };
  if (!covers(w, f.full_w) || !covers(h, f.full_h)) return false;
  RowShrinker shrinker;
  shrinker.StartFit(d.OutWidth(), d.OutHeight(), f);
  if (!d.Decode(&shrinker)) return false;
  *out = orient(shrinker.Finish(), o);
  return true;
}

// The decoding itself, on plain C state only between setjmp and the jumps
// back to it; the source, the shrinker and the list of APP1 segments (which
// point into libjpeg's state) live in the caller's frame.
Status decodeRows(const std::string& name, Box box, const DecodeRules& rules, FdSource* src,
                  RowShrinker* shrinker, std::vector<std::span<const uint8_t>>* app1,
                  int* orientation) {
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
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) app1->emplace_back(m->data, m->data_length);
  }
  *orientation = orientationOf(*app1, rules);
  const Fit f = storedFit(cinfo.image_width, cinfo.image_height, *orientation, box);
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
  shrinker->StartFit(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                     f);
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
  if (decodeEighth(fd, box, rules, out)) return Ok();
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
  std::vector<std::span<const uint8_t>> app1;
  FH_RETURN_IF_ERROR(decodeRows(name, box, rules, &src, &shrinker, &app1, &orientation));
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
