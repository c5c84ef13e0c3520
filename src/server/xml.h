// A streaming XML tokenizer over expat for the small request bodies of the
// WebDAV property methods.
//
// Bodies are fed in pieces as they arrive; every start tag, end tag and run
// of character data is handed to a callback at once, so no tree is built and
// nesting depth costs only the parser's own tag stack. Element names carry
// their namespace URI and local name.
//
// Refused outright, as errors: document type declarations (so no entity is
// ever declared, expanded or loaded from outside), entity declarations,
// malformed XML and input beyond the byte limit. After the first error the
// tokenizer hands out nothing more.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace fh::server::xml {

// An element name: its namespace URI ("" when it has none) and local name.
struct Name {
  std::string ns{};
  std::string local{};

  bool operator==(const Name&) const = default;
};

struct Token {
  enum class Kind { kStart, kEnd, kText };
  Kind kind = Kind::kText;
  const Name* name = nullptr;  // kStart and kEnd: the element's name
  std::string_view text{};     // kText: a piece of character data
};

// Called for every token; the pointed-to data lives only during the call.
using Handler = std::function<void(const Token&)>;

// 1 MiB, the body limit of the property methods.
inline constexpr size_t kDefaultMaxBytes = 1 << 20;

class Tokenizer {
 public:
  explicit Tokenizer(Handler handler, size_t max_bytes = kDefaultMaxBytes);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Parses the next piece of the document. Input beyond the byte limit is not
  // parsed: the bytes up to the limit are, then the result is the size error.
  // Once an error was returned, every later call returns it again.
  [[nodiscard]] Status Feed(std::string_view data);
  // The end of the document: an error when it is incomplete.
  [[nodiscard]] Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tokenizes a whole document in one piece.
[[nodiscard]] Status Tokenize(std::string_view doc, const Handler& handler,
                              size_t max_bytes = kDefaultMaxBytes);

}  // namespace fh::server::xml
