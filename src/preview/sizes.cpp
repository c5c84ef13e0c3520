/*
 * Turns a written list of sizes into snapped, distinct and sorted specs. ParseSizes cuts the text
 * into fields, parseField reads one from the front with digits, and Snap moves each side onto the
 * ladder. One bad field fails the whole list.
 */
#include "preview/sizes.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "util/strings.h"

namespace fh::preview {

namespace {

// Counts what is left after repeats are dropped; the error text in ParseSizes spells the number
// out and has to change with it.
constexpr size_t kMaxSizes = 6;

// A run of 2 to 4 digits at the start of `s`, taken off it.
std::optional<int> digits(std::string_view& s) {
  // Counting goes on to a fifth digit so that "10240" is refused, not read as 1024 with a 0 left
  // over. On failure `s` is left untouched.
  size_t n = 0;
  while (n < s.size() && n < 5 && std::isdigit(static_cast<unsigned char>(s[n])) != 0) ++n;
  if (n < 2 || n > 4) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

std::optional<SizeSpec> parseField(std::string_view f) {
  std::optional<int> w = digits(f);
  if (!w) return std::nullopt;
  // A single number means a square box, so "256c" is 256x256 with cover.
  int h = *w;
  if (f.starts_with('x')) {
    f.remove_prefix(1);
    std::optional<int> got = digits(f);
    if (!got) return std::nullopt;
    h = *got;
  }
  bool cover = false;
  if (f == "c") {
    cover = true;
    f = {};
  }
  // Anything left over makes the field bad, as in "512cc" or "512x512x512".
  if (!f.empty()) return std::nullopt;
  return SizeSpec{.W = Snap(*w), .H = Snap(h), .Cover = cover};
}

}  // namespace

int Snap(int64_t v) {
  if (v <= 0) return 256;
  // Relies on the ladder being in ascending order: 256 stays 256, while 257 becomes 512.
  for (int step : kLadder) {
    if (v <= step) return step;
  }
  return kLadder[std::size(kLadder) - 1];
}

std::string SizeSpec::String() const {
  return std::to_string(W) + "x" + std::to_string(H) + (Cover ? "c" : "");
}

Result<std::vector<SizeSpec>> ParseSizes(std::string_view text) {
  // Lets "1024X768C" pass too. The views below point into this string, so it must outlive the
  // loop.
  const std::string lowered = AsciiLower(text);
  std::vector<SizeSpec> out;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", ;");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Neighbouring separators, as in "512, 256", leave an empty field between them.
    if (field.empty()) continue;
    std::optional<SizeSpec> s = parseField(field);
    if (!s) return Fail("bad size " + Quote(field) + " (examples: 512, 1024x768, 256c)");
    // Compared after snapping, so "500 512" yields one size.
    if (std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
  }
  if (out.empty() || out.size() > kMaxSizes) return Fail("give between 1 and 6 sizes");
  // 1024x256 and 512x512 have equal areas; with the same mode they keep the order of the text, as
  // the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const SizeSpec& a, const SizeSpec& b) {
    const int64_t aa = int64_t{a.W} * a.H, ab = int64_t{b.W} * b.H;
    if (aa != ab) return aa > ab;
    return !a.Cover && b.Cover;
  });
  return out;
}

}  // namespace fh::preview
