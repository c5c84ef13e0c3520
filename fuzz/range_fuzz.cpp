// The Range field against a content size, and the entity-tag lists of the
// write preconditions (If-Match, If-None-Match).
//
// Input lines: the content size (decimal; 1000 when it does not parse), the
// Range value, the If-Match value, the If-None-Match value, and the target's
// current entity tag in double quotes (an empty line: no target).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/content.h"
#include "server/dav.h"
#include "util/strings.h"

namespace {

using namespace fh;
using Kind = http::ParsedRange::Kind;

void CheckRanges(std::string_view header, int64_t size) {
  const http::ParsedRange pr = http::ParseRange(header, size);
  if (pr.kind != Kind::kRanges) {
    FH_FUZZ_CHECK(pr.ranges.empty());
  } else {
    FH_FUZZ_CHECK(!pr.ranges.empty());
  }
  for (const http::ByteRange& ra : pr.ranges) {
    FH_FUZZ_CHECK(ra.start >= 0 && ra.start < size);
    FH_FUZZ_CHECK(ra.length >= 1 && ra.length <= size - ra.start);
  }
  if (pr.kind == Kind::kNone) FH_FUZZ_CHECK(header.empty() || header.starts_with("bytes="));
  // Whether a field is well-formed does not depend on the content; a range
  // that fits some content fits any longer content too.
  const int64_t longer = size < INT64_MAX ? size + 1 : size;
  for (int64_t other : {int64_t{0}, size / 2, longer, int64_t{1} << 40, INT64_MAX}) {
    const http::ParsedRange o = http::ParseRange(header, other);
    FH_FUZZ_CHECK((o.kind == Kind::kInvalid) == (pr.kind == Kind::kInvalid));
    if (other > size && pr.kind == Kind::kRanges) FH_FUZZ_CHECK(o.kind == Kind::kRanges);
  }
}

void CheckPreconditions(std::string_view ifMatch, std::string_view ifNoneMatch,
                        std::string_view tagLine) {
  std::optional<std::string> tag;
  if (!tagLine.empty()) tag = std::string(tagLine);
  const bool both = server::writePreconditionsHold(ifMatch, ifNoneMatch, tag);
  // Both preconditions must hold, each on its own.
  FH_FUZZ_CHECK(both == (server::writePreconditionsHold(ifMatch, "", tag) &&
                         server::writePreconditionsHold("", ifNoneMatch, tag)));
  FH_FUZZ_CHECK(server::writePreconditionsHold("", "", tag));
  FH_FUZZ_CHECK(server::writePreconditionsHold("*", "", tag) == tag.has_value());
  FH_FUZZ_CHECK(server::writePreconditionsHold("", "*", tag) == !tag.has_value());
  // A tag listed on its own, or among others, names itself.
  const bool quoted =
      tag && tag->size() >= 2 && tag->front() == '"' && tag->find('"', 1) == tag->size() - 1;
  if (quoted) {
    FH_FUZZ_CHECK(server::writePreconditionsHold(*tag, "", tag));
    FH_FUZZ_CHECK(!server::writePreconditionsHold("", *tag, tag));
    FH_FUZZ_CHECK(!server::writePreconditionsHold("", "W/" + *tag, tag));
    FH_FUZZ_CHECK(!server::writePreconditionsHold("W/" + *tag, "", tag));
    FH_FUZZ_CHECK(server::writePreconditionsHold("\"other\", " + *tag, "", tag));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::optional<int64_t> n = ParseInt64(in.Line());
  const int64_t contentSize = n && *n >= 0 ? *n : 1000;
  const std::string_view range = in.Line();
  const std::string_view ifMatch = in.Line();
  const std::string_view ifNoneMatch = in.Line();
  const std::string_view tag = in.Line();
  CheckRanges(range, contentSize);
  CheckPreconditions(ifMatch, ifNoneMatch, tag);
  return 0;
}
