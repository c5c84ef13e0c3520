// Percent-encoding of URL parts and the key/value lists of query strings and
// form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace fh::http {

// `s` escaped for use as one segment of a URL path: letters, digits and
// - _ . ~ $ & + : = @ stay, every other byte becomes %XX (upper-case hex),
// "/" included.
std::string PathEscape(std::string_view s);

// `s` escaped for use as a whole URL path: like PathEscape, but "/", ";" and
// "," stay too; only "?" among the reserved characters is escaped. This is the
// form a Location header built from a path takes.
std::string EscapeURLPath(std::string_view s);

// `s` escaped for use as a query key or value: letters, digits and - _ . ~
// stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// The decoded form of a path segment: %XX become bytes, "+" stays. A "%" not
// followed by two hex digits is an error (`invalid URL escape "%zz"`).
Result<std::string> PathUnescape(std::string_view s);

// Like PathUnescape, and "+" becomes a blank.
Result<std::string> QueryUnescape(std::string_view s);

// An ordered list of key/value pairs from a query string or a form body.
// Keys are case-sensitive and may repeat.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Pair>::const_iterator;

  // The first value of `key`, or "" when there is none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  // Replaces every value of `key` with the one given.
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  // "k=v&k2=v2" with keys in sorted order (values of one key in their order),
  // each part QueryEscape'd.
  std::string Encode() const;

  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// The pairs of a query string "a=1&b=x%20y&c": keys and values decoded as
// QueryUnescape does; a part without "=" has an empty value; empty parts are
// skipped. A part that holds a ";" or an invalid escape is left out, and the
// first such problem is stored in `*status` when it is given (a
// fully well-formed text leaves it untouched).
Values ParseQuery(std::string_view query, Status* status = nullptr);

}  // namespace fh::http
