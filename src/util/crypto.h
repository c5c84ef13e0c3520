// Cryptographic building blocks (through OpenSSL) and the base64 codec.
//
// Every function takes and gives bytes as std::string / std::string_view; the
// hash and tag functions give raw bytes unless their name says hex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fh {

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// The SHA-256 digest of `text` as 64 lower-case hexadecimal digits.
std::string sha256hex(std::string_view text);

// The 32-byte HMAC-SHA-256 tag of `data` under `key` (any length, also empty).
std::string HmacSha256(std::string_view key, std::string_view data);

// PBKDF2 with HMAC-SHA-256 as the pseudo-random function (RFC 8018): a key of
// `key_len` bytes (0 gives an empty key) from a password, a salt and an
// iteration count of at least 1. A count below 1, or OpenSSL failing, aborts
// the process: no caller can go on safely with a key it did not get.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations,
                   size_t key_len);

// The four base64 forms of RFC 4648: the standard alphabet (A-Z a-z 0-9 + /)
// or the URL-safe one (- and _ in place of + and /), with "=" padding to a
// multiple of four characters or without it.
enum class Base64 {
  kStd,     // standard alphabet, padded
  kRawStd,  // standard alphabet, unpadded
  kUrl,     // URL-safe alphabet, padded
  kRawUrl,  // URL-safe alphabet, unpadded
};

std::string Base64Encode(std::string_view bytes, Base64 form = Base64::kStd);

// The bytes of `text` in the given form, or nothing when it is not exactly
// that form. Decoding is strict: every character must belong to the form's
// alphabet (no white space, no line breaks, no characters of the other
// alphabet); a padded form needs a length that is a multiple of four and one
// or two "=" only where the last group is short; an unpadded form refuses "="
// and a length that leaves one lone character (length % 4 == 1). The unused
// low bits of a short last group are not checked: "Zh" decodes like "Zg".
std::optional<std::string> Base64Decode(std::string_view text, Base64 form = Base64::kStd);

// Whether `a` and `b` hold the same bytes. Texts of different lengths are
// unequal at once; for equal lengths every byte is examined, so the time does
// not tell where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace fh
