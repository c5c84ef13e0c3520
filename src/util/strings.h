// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fh {

// A double-quoted form of `s` with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8; other characters,
// also non-ASCII letters, stay as they are. This is the %q of messages.
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence that starts at s[i] into *cp and returns its
// length, or returns 0 when the byte at s[i] does not start a valid sequence
// (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// ASCII-only case mapping; bytes outside A-Z / a-z are left alone.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// The lexically cleaned form of a slash-separated path: repeated "/" collapsed,
// "." segments removed, ".." resolved against the segment before it (and
// dropped at the root of an absolute path), no trailing "/". An empty path
// becomes ".".
std::string CleanPath(std::string_view path);

// `s` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view s);

// The last segment of a slash-separated path ("c" of "a/b/c"; the whole
// path when it has no "/").
std::string_view lastSegment(std::string_view p);

// Everything before the last "/" of a path; "" when it has none.
std::string_view parentOf(std::string_view p);

// `s` split at every `sep`; an empty text gives one empty element.
std::vector<std::string_view> Split(std::string_view s, char sep);

// A whole decimal signed 64-bit number with an optional sign, or nothing.
std::optional<int64_t> ParseInt64(std::string_view s);

// Lower-case hexadecimal digits of `bytes`, two per byte, high half first.
std::string HexEncode(std::string_view bytes);

}  // namespace fh
