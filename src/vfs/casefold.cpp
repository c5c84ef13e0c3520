#include "vfs/casefold.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace fh::vfs {

namespace {

// The C library's case mapping of the whole Unicode range, independent of the
// process's own locale. Null when the "C.UTF-8" locale is missing; then only
// ASCII letters fold.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when the byte at
// s[i] does not start a valid sequence (truncated, overlong, a surrogate or
// beyond U+10FFFF).
size_t decode(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

char32_t asciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Simple case folding approximated with the C library's one-to-one mappings:
// two code points fold alike when they are equal, or their lower-case forms
// are, or their upper-case forms are. The upper-case test catches letters whose
// lower-case forms differ but which fold together, such as the long s and "s"
// (both upper-case to "S") or the final sigma and sigma (both "Σ"). Mappings
// that turn one letter into several ("ß" to "SS") are never applied, as simple
// folding does not apply them either. Where the C library's tables differ from
// the disk's own (each file system ships its own, often older, table), a
// name may match here and not there or the other way round; the callers use
// this only to pick among names that the disk has already matched.
bool sameLetter(char32_t a, char32_t b) {
  if (a == b) return true;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return asciiLower(a) == asciiLower(b);
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

}  // namespace

bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    size_t na = decode(a, i, &ca);
    size_t nb = decode(b, j, &cb);
    if (na == 0 || nb == 0) {
      // An invalid byte matches only the same invalid byte.
      if (na != 0 || nb != 0 || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (!sameLetter(ca, cb)) return false;
    i += na, j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace fh::vfs
