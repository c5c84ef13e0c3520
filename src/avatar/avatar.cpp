#include "avatar/avatar.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::avatar {

namespace {

// The em of the initial as a share of the image's side: a capital of
// DejaVu Sans Bold is then about two fifths of the circle's diameter.
constexpr double kLetterEm = 0.56;
// The hex digits of the name's digest in the entity tag.
constexpr size_t kTagDigits = 16;
// FreeType's 26.6 fixed point: 64 units a pixel.
constexpr FT_Pos kUnitsPerPixel = 64;
constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr int kRgbaChannels = 4;

// Material-like hues at shades that keep white text readable.
constexpr Rgb kLight[] = {
    {0xC6, 0x28, 0x28}, {0xAD, 0x14, 0x57}, {0x8E, 0x24, 0xAA}, {0x5E, 0x35, 0xB1},
    {0x39, 0x49, 0xAB}, {0x1E, 0x66, 0xC8}, {0x00, 0x70, 0xA8}, {0x00, 0x79, 0x8A},
    {0x00, 0x79, 0x6B}, {0x2E, 0x7D, 0x32}, {0x4F, 0x7A, 0x28}, {0x8A, 0x6A, 0x00},
    {0xC2, 0x41, 0x0C}, {0xA0, 0x52, 0x2D}, {0x5D, 0x40, 0x37}, {0x54, 0x6E, 0x7A},
};
// The same at 70 %.
constexpr Rgb kDark[] = {
    {0x8A, 0x1C, 0x1C}, {0x79, 0x0E, 0x3C}, {0x63, 0x19, 0x76}, {0x41, 0x25, 0x7B},
    {0x27, 0x33, 0x77}, {0x15, 0x47, 0x8C}, {0x00, 0x4E, 0x75}, {0x00, 0x54, 0x60},
    {0x00, 0x54, 0x4A}, {0x20, 0x57, 0x23}, {0x37, 0x55, 0x1C}, {0x60, 0x4A, 0x00},
    {0x87, 0x2D, 0x08}, {0x70, 0x39, 0x1F}, {0x41, 0x2C, 0x26}, {0x3A, 0x4D, 0x55},
};
static_assert(std::size(kLight) == std::size(kDark));

// FNV-1a: fixed across builds and machines, unlike std::hash.
uint32_t nameHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The initial's antialiased coverage (0-255), placed in image pixels.
struct Glyph {
  int left = 0;  // image column of the bitmap's first column
  int top = 0;   // image row of its first row
  int width = 0;
  int rows = 0;
  std::vector<uint8_t> alpha;  // rows * width

  uint8_t at(int x, int y) const {
    x -= left;
    y -= top;
    if (x < 0 || y < 0 || x >= width || y >= rows) return 0;
    return alpha[static_cast<size_t>(y) * width + x];
  }
};

void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// One chunk: length, type, data, and the CRC of type and data.
void putChunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t from = out.size();
  out.append(type);
  out.append(data);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + from),
                          static_cast<uInt>(out.size() - from));
  put32(out, static_cast<uint32_t>(crc));
}

uint8_t toByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
}

// One scanline: the filter byte (none) and `size` RGBA pixels of the circle
// of `fill` with the white initial over it.
void drawRow(std::vector<uint8_t>& row, int y, int size, Rgb fill, const Glyph& glyph) {
  row[0] = 0;
  const double centre = size / 2.0;
  const double radius = size / 2.0;
  const double dy = y + 0.5 - centre;
  for (int x = 0; x < size; ++x) {
    const double dx = x + 0.5 - centre;
    // Antialiasing: the share of the pixel inside the edge, over one pixel.
    const double circle = std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
    const double letter = glyph.at(x, y) / 255.0;
    // White over the fill, both with their coverage (straight alpha).
    const double a = letter + circle * (1 - letter);
    uint8_t* p = &row[1 + static_cast<size_t>(x) * kRgbaChannels];
    if (a <= 0) {
      p[0] = p[1] = p[2] = p[3] = 0;
      continue;
    }
    const double under = circle * (1 - letter);
    p[0] = toByte((letter + under * fill.r / 255.0) / a);
    p[1] = toByte((letter + under * fill.g / 255.0) / a);
    p[2] = toByte((letter + under * fill.b / 255.0) / a);
    p[3] = toByte(a);
  }
}

// The PNG of the image: the scanlines are drawn and compressed one at a
// time, so no whole raw image is ever held.
Result<std::string> encode(int size, Rgb fill, const Glyph& glyph) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return Fail("avatar: deflateInit failed");
  std::string idat;
  std::vector<uint8_t> row(1 + static_cast<size_t>(size) * kRgbaChannels);
  std::vector<uint8_t> buf(16 * 1024);
  int rc = Z_OK;
  for (int y = 0; y <= size && rc == Z_OK; ++y) {
    const bool last = y == size;
    if (!last) drawRow(row, y, size, fill, glyph);
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    if (last && rc == Z_STREAM_END) rc = Z_OK;
  }
  deflateEnd(&z);
  if (rc != Z_OK) return Fail("avatar: deflate failed (" + std::to_string(rc) + ")");

  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(size));
  put32(ihdr, static_cast<uint32_t>(size));
  ihdr.push_back(8);  // bits per channel
  ihdr.push_back(6);  // RGBA
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering (every line says "none")
  ihdr.push_back(0);  // not interlaced
  std::string out(reinterpret_cast<const char*>(kPngSignature), sizeof kPngSignature);
  putChunk(out, "IHDR", ihdr);
  putChunk(out, "IDAT", idat);
  putChunk(out, "IEND", "");
  return out;
}

// The key of what the image shows: its size, fill and letter. Names that
// look alike share one image, so that asking for ever new names (no sign-in
// is needed) finds the images drawn already instead of drawing them again.
std::string cacheKey(std::string_view name, int size, bool dark) {
  const Rgb fill = ColourOf(name, dark);
  std::string key = std::to_string(size);
  key += '/';
  key += static_cast<char>(fill.r);
  key += static_cast<char>(fill.g);
  key += static_cast<char>(fill.b);
  key += Initial(name);
  return key;
}

}  // namespace

int SnapSize(int64_t asked) {
  for (int s : kSizes) {
    if (asked <= s) return s;
  }
  return kMaxSize;
}

std::span<const Rgb> Palette(bool dark) { return dark ? std::span(kDark) : std::span(kLight); }

Rgb ColourOf(std::string_view name, bool dark) {
  std::span<const Rgb> p = Palette(dark);
  return p[nameHash(name) % p.size()];
}

char Initial(std::string_view name) {
  for (char c : name) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
  }
  return 0;
}

std::string ETag(std::string_view name, int size, bool dark) {
  return "\"av" + std::to_string(kVersion) + "-" + sha256hex(name).substr(0, kTagDigits) + "-" +
         std::to_string(size) + (dark ? "d" : "") + "\"";
}

// The FreeType library and face, made once; a face is not thread-safe, so
// every use holds `mu`.
struct Renderer::Font {
  explicit Font(std::string p) : path(std::move(p)) {}
  ~Font() {
    if (face != nullptr) FT_Done_Face(face);
    if (lib != nullptr) FT_Done_FreeType(lib);
  }

  // Opens the face at the first call; whether there is one.
  bool open() {
    if (tried) return face != nullptr;
    tried = true;
    if (FT_Init_FreeType(&lib) != 0) {
      lib = nullptr;
      LogWarn("avatars without letters: FreeType did not start");
      return false;
    }
    if (FT_New_Face(lib, path.c_str(), 0, &face) != 0) {
      face = nullptr;
      LogWarn("avatars without letters: the font does not open", {{"path", path}});
      return false;
    }
    return true;
  }

  // The coverage of `c` drawn for an image of `size` pixels, its ink box
  // centred; empty when the font cannot draw it.
  Glyph draw(char c, int size) {
    std::lock_guard lock(mu);
    Glyph g;
    if (!open()) return g;
    const auto em = static_cast<FT_UInt>(std::lround(size * kLetterEm));
    if (FT_Set_Pixel_Sizes(face, 0, em) != 0) return g;
    const FT_UInt index = FT_Get_Char_Index(face, static_cast<unsigned char>(c));
    if (index == 0) return g;
    // Unhinted, so that the outline can be moved by fractions of a pixel.
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return g;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return g;
    FT_BBox box;
    if (FT_Outline_Get_BBox(&slot->outline, &box) != 0) return g;
    // The pen origin is the image's bottom-left corner (FreeType's y runs
    // up): the middle of the ink goes to the middle of the image.
    const FT_Pos mid = size * kUnitsPerPixel / 2;
    FT_Outline_Translate(&slot->outline, mid - (box.xMin + box.xMax) / 2,
                         mid - (box.yMin + box.yMax) / 2);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.buffer == nullptr) return g;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.left = slot->bitmap_left;
    g.top = size - slot->bitmap_top;
    g.alpha.resize(static_cast<size_t>(g.width) * g.rows);
    for (int y = 0; y < g.rows; ++y) {
      // A negative pitch stores the rows bottom up.
      const int src = bm.pitch >= 0 ? y : g.rows - 1 - y;
      const uint8_t* line = bm.buffer + static_cast<ptrdiff_t>(src) * std::abs(bm.pitch);
      std::copy(line, line + g.width, g.alpha.begin() + static_cast<ptrdiff_t>(y) * g.width);
    }
    return g;
  }

  const std::string path;
  std::mutex mu;
  bool tried = false;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
};

Renderer::Renderer(std::string fontPath) : font_(std::make_unique<Font>(std::move(fontPath))) {}

Renderer::~Renderer() = default;

bool Renderer::HasFont() {
  std::lock_guard lock(font_->mu);
  return font_->open();
}

Result<std::string> Renderer::Render(std::string_view name, int size, bool dark) {
  if (size < kMinSize || size > kMaxSize) {
    return Fail("avatar: size " + std::to_string(size) + " is outside " + std::to_string(kMinSize) +
                ".." + std::to_string(kMaxSize));
  }
  Glyph glyph;
  if (const char c = Initial(name); c != 0) glyph = font_->draw(c, size);
  return encode(size, ColourOf(name, dark), glyph);
}

Result<std::shared_ptr<const std::string>> Renderer::Get(std::string_view name, int size,
                                                         bool dark) {
  std::string key = cacheKey(name, size, dark);
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->png;
    }
  }
  // One drawing at a time, outside the cache's lock: whoever asks, the
  // drawing takes at most one CPU. A request that waited finds what the one
  // before it drew.
  std::lock_guard drawing(drawMu_);
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->png;
    }
  }
  FH_ASSIGN_OR_RETURN(std::string png, Render(name, size, dark));
  auto shared = std::make_shared<const std::string>(std::move(png));
  std::lock_guard lock(cacheMu_);
  lru_.push_front(Entry{std::move(key), shared});
  index_.emplace(lru_.front().key, lru_.begin());
  cachedBytes_ += shared->size();
  while (lru_.size() > kCacheEntries || (cachedBytes_ > kCacheBytes && lru_.size() > 1)) {
    cachedBytes_ -= lru_.back().png->size();
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  return shared;
}

Renderer& Default() {
  static Renderer* const renderer = new Renderer();
  return *renderer;
}

Result<std::string> Render(std::string_view name, int size, bool dark) {
  return Default().Render(name, size, dark);
}

}  // namespace fh::avatar
