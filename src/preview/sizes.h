// Preview sizes: the ladder every requested size is rounded up to, one size
// with its text form, and the parser of a list of sizes to pre-generate.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fh::preview {

// The box sizes previews are made in, smallest first.
inline constexpr int kLadder[] = {64, 128, 256, 512, 1024, 2048};

// `v` rounded up to the first size of the ladder at least as large; 0 or
// less counts as 256, anything above 2048 becomes 2048.
int Snap(int64_t v);

// One preview size: a box and whether the picture is cropped to fill it.
struct SizeSpec {
  int W = 256;
  int H = 256;
  bool Cover = false;

  // "512x512", "256x256c".
  std::string String() const;
  auto operator<=>(const SizeSpec&) const = default;
};

// A list of sizes such as "512, 1024x768 256c": fields split at commas,
// blanks and semicolons, each a width of 2 to 4 digits, an optional "x" and
// height, and an optional "c" for cover; each side snapped to the ladder,
// repeats dropped, between 1 and 6 sizes, sorted by area, largest first (at
// equal area fit before cover).
[[nodiscard]] Result<std::vector<SizeSpec>> ParseSizes(std::string_view text);

}  // namespace fh::preview
