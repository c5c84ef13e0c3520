// Path cleaning: CleanRel (request paths below a user's root), the index form
// (cleanIdx), lexical cleaning (CleanPath, CleanRequestPath), the letter-case
// comparison of names (FoldEqual), and the quoting of text for messages.
//
// Input: a path; after the first line feed, a second name for the comparison.
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/mux.h"
#include "util/strings.h"
#include "vfs/casefold.h"
#include "vfs/vfs.h"

namespace {

using namespace fh;

bool HasSegment(std::string_view path, std::string_view seg) {
  for (std::string_view s : Split(path, '/')) {
    if (s == seg) return true;
  }
  return false;
}

// Segments joined by single slashes, no slash at either end, and no "." or
// ".." segment: the relative form the index and the file tree take.
bool IsRelative(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() == '/' || p.back() == '/' || p.find("//") != std::string_view::npos) return false;
  return !HasSegment(p, ".") && !HasSegment(p, "..");
}

void CheckCleanRel(std::string_view path) {
  Result<std::string> rel = vfs::CleanRel(path);
  const bool refused = path.find('\0') != std::string_view::npos || HasSegment(path, "..");
  FH_FUZZ_CHECK(rel.has_value() != refused);
  if (!rel) {
    FH_FUZZ_CHECK(rel.error().Is(vfs::ErrBadPath));
    return;
  }
  FH_FUZZ_CHECK(IsRelative(*rel));
  FH_FUZZ_CHECK(vfs::CleanRel(*rel) == *rel);
  FH_FUZZ_CHECK(vfs::cleanIdx(*rel) == *rel);
  // Without ".." both cleanings agree.
  FH_FUZZ_CHECK(CleanPath("/" + std::string(path)) == "/" + *rel);
}

void CheckCleaning(std::string_view path) {
  const std::string idx = vfs::cleanIdx(path);
  FH_FUZZ_CHECK(vfs::cleanIdx(idx) == idx);
  if (!HasSegment(path, "..")) FH_FUZZ_CHECK(IsRelative(idx) || idx == path);

  const std::string clean = CleanPath(path);
  FH_FUZZ_CHECK(!clean.empty() && CleanPath(clean) == clean);
  FH_FUZZ_CHECK(clean.find("//") == std::string::npos);
  FH_FUZZ_CHECK(clean == "." || !HasSegment(clean, "."));
  FH_FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
  if (path.starts_with('/')) {
    FH_FUZZ_CHECK(clean.starts_with('/') && !HasSegment(clean, ".."));
  }

  const std::string req = http::CleanRequestPath(path);
  FH_FUZZ_CHECK(req.starts_with('/') && http::CleanRequestPath(req) == req);
  FH_FUZZ_CHECK(!HasSegment(req, "..") && !HasSegment(req, "."));
  if (path.ends_with('/')) FH_FUZZ_CHECK(req.ends_with('/'));
}

void CheckFold(std::string_view a, std::string_view b) {
  FH_FUZZ_CHECK(vfs::FoldEqual(a, a));
  FH_FUZZ_CHECK(vfs::FoldEqual(a, b) == vfs::FoldEqual(b, a));
  FH_FUZZ_CHECK(vfs::FoldEqual(a, AsciiUpper(a)) && vfs::FoldEqual(AsciiLower(a), a));
}

// A quoted text is valid UTF-8 without control characters, so it can go
// into a log line as it is.
void CheckQuote(std::string_view s) {
  const std::string q = Quote(s);
  FH_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (size_t i = 0; i < q.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(q, i, &cp);
    FH_FUZZ_CHECK(n > 0);
    FH_FUZZ_CHECK(cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0));
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view path = in.Line();
  const std::string_view other = in.Rest();
  CheckCleanRel(path);
  CheckCleaning(path);
  CheckFold(path, other);
  CheckQuote(path);
  return 0;
}
