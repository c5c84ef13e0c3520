// Generated avatars: a user's initial in white on a circle of a colour taken
// from the name, as a PNG of one of a few sizes. Nothing about the account is
// looked up: every name, an account's or not, gets the same kind of image.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/error.h"

namespace fh::avatar {

// The sizes drawn (width and height in pixels), smallest first.
inline constexpr std::array<int, 7> kSizes = {16, 32, 64, 128, 256, 512, 1024};
inline constexpr int kMinSize = kSizes.front();
inline constexpr int kMaxSize = kSizes.back();
// Changes whenever the drawing does, so that the clients' copies (whose
// entity tags carry it) are replaced.
inline constexpr int kVersion = 1;
// The font the initials are drawn in (Debian's fonts-dejavu-core).
inline constexpr std::string_view kFontPath =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// The rendered images kept, at most, and their bytes in all.
inline constexpr size_t kCacheEntries = 64;
inline constexpr size_t kCacheBytes = 4 << 20;

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// The size drawn for a request of `asked` pixels: the smallest of kSizes at
// least as large, kMinSize for 0 or less, kMaxSize above them all.
int SnapSize(int64_t asked);

// The fills, light and dark: every one with a contrast of at least 5:1
// against white. The dark fills are the light ones darkened, in the same
// order, so a name keeps its hue in both.
std::span<const Rgb> Palette(bool dark);

// The fill of `name`'s avatar: a fixed hash of its bytes into Palette(dark).
Rgb ColourOf(std::string_view name, bool dark);

// The letter drawn for `name`: its first ASCII letter or digit, upper-cased;
// 0 when it has none (then no letter is drawn).
char Initial(std::string_view name);

// The entity tag of the image Render gives, quoted: changes with the name,
// size, variant and kVersion, and says nothing else.
std::string ETag(std::string_view name, int size, bool dark);

// Draws avatars with one font, and keeps the last ones drawn. Thread-safe.
class Renderer {
 public:
  // The font at `fontPath` is opened at the first drawing; when it cannot be
  // opened the avatars are circles without a letter.
  explicit Renderer(std::string fontPath = std::string(kFontPath));
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The avatar of `name` as a PNG (8-bit RGBA, `size` x `size`, transparent
  // outside the antialiased circle). A size outside kMinSize..kMaxSize is an
  // error; so is a failure of the compression.
  [[nodiscard]] Result<std::string> Render(std::string_view name, int size, bool dark);

  // The same from the cache (kCacheEntries, kCacheBytes, least recently used
  // out first; names of the same fill and letter share an entry), drawn and
  // added when it is not there, one drawing at a time.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> Get(std::string_view name, int size,
                                                               bool dark);

  // Whether the font opened: opens it when nothing tried yet.
  bool HasFont();

 private:
  struct Font;
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> png;
  };

  std::unique_ptr<Font> font_;
  std::mutex drawMu_;  // held while an image not in the cache is drawn
  std::mutex cacheMu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  size_t cachedBytes_ = 0;
};

// The process's renderer with kFontPath; never destroyed, so that a request
// still running at exit cannot find it gone.
Renderer& Default();

// Default().Render.
[[nodiscard]] Result<std::string> Render(std::string_view name, int size, bool dark);

}  // namespace fh::avatar
