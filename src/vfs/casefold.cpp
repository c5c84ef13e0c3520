#include "vfs/casefold.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "util/strings.h"

namespace fh::vfs {

namespace {

// The C library's case mapping of the whole Unicode range, independent of the
// process's own locale. Null when the "C.UTF-8" locale is missing; then only
// ASCII letters fold.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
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
    size_t na = DecodeUtf8(a, i, &ca);
    size_t nb = DecodeUtf8(b, j, &cb);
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
