// Header fields of a request or a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fh::http {

// An ordered list of header fields. Names compare without regard to ASCII
// letter case; a name keeps the spelling it was first given. Fields keep the
// order in which they were added, and a name may occur several times.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of `name` in order; empty when there is none.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The first value of `name` as it is kept (until the fields change), or
  // nullptr when there is none; for the paths of every request, where a copy
  // costs more than the look-up.
  const std::string* Find(std::string_view name) const;
  // How many fields of `name` there are.
  size_t Count(std::string_view name) const;

  // Makes `value` the only value of `name`: the first field of that name keeps
  // its place and takes the value, later ones are removed; a new name is added
  // at the end.
  void Set(std::string_view name, std::string_view value);
  // Adds a field at the end, keeping fields of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Makes room for `n` fields in all.
  void Reserve(size_t n) { fields_.reserve(n); }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether the comma-separated list `value` holds `token` as one of its
// elements, ignoring ASCII case and blanks around elements: the test for
// "Connection: close" or "Expect: 100-continue".
bool HasToken(std::string_view value, std::string_view token);

// Whether `name` is a valid field name: one or more letters, digits and
// !#$%&'*+-.^_`|~.
bool ValidFieldName(std::string_view name);

}  // namespace fh::http
