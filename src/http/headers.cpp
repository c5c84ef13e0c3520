/*
 * Keeps the fields in one vector and answers each lookup by walking it from the front, comparing
 * names without ASCII case, so a lookup costs one pass and there is no index to keep in step. Set
 * and Del edit that vector in place and leave the order of the remaining fields alone. The token
 * and field name tests at the end keep no state of their own.
 */
#include "http/headers.h"

#include <array>

#include "util/strings.h"

namespace fh::http {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  // A missing name and a field with an empty value look the same here; Has or Find tells them
  // apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreAsciiCase(n, name)) out.push_back(v);
  }
  return out;
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // This points into fields_, so growing the vector or erasing from it can leave the pointer
    // dangling.
    if (EqualsIgnoreAsciiCase(n, name)) return &v;
  }
  return nullptr;
}

size_t Headers::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : fields_) {
    if (EqualsIgnoreAsciiCase(f.first, name)) ++n;
  }
  return n;
}

bool Headers::Has(std::string_view name) const { return Find(name) != nullptr; }

void Headers::Set(std::string_view name, std::string_view value) {
  bool found = false;
  // The iterator steps on only when nothing is erased, because erase already returns the next
  // field.
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!EqualsIgnoreAsciiCase(it->first, name)) {
      ++it;
    } else if (!found) {
      it->second.assign(value);
      found = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!found) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  for (std::string_view part : Split(value, ',')) {
    // Whole elements are compared, so "closed" does not count as "close". Only the element is
    // trimmed, so `token` must come without blanks.
    if (EqualsIgnoreAsciiCase(TrimBlanks(part), token)) return true;
  }
  return false;
}

namespace {

// The bytes a field name may hold, looked up for each byte of every name of
// every reply.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, a byte from 0x80 up would be a negative index without the cast.
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace fh::http
