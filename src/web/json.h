// JSON in and out of the web API: a decoder for request bodies that never
// throws and never recurses, and a writer that sends a long reply in pieces
// instead of building it whole.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace fh::web {

// How deep arrays and objects may nest in a request body.
inline constexpr int kMaxJSONDepth = 32;

// The value of a JSON text, or nothing when it is not one: malformed text,
// invalid UTF-8 in a string, nesting deeper than `max_depth`, an integer
// outside the range of int64_t, or anything after the value but blanks.
// Parsing is iterative (nlohmann's SAX parser, stopped at the first fault),
// so no input reaches the stack's depth, and no exception leaves it.
std::optional<nlohmann::json> DecodeJSON(std::string_view text, int max_depth = kMaxJSONDepth);

// The text of one JSON value (keys in the order they were added) as
// writeJSON writes it: "<", ">" and "&" as
// \u escapes, invalid UTF-8 replaced.
std::string EncodeJSON(const nlohmann::ordered_json& value);

// Writes a reply body through `sink` in pieces of about kPiece bytes: what
// is added is kept until a piece is full, so at most one piece and one
// value are held at a time.
class JSONStream {
 public:
  static constexpr size_t kPiece = 16 * 1024;
  using Sink = std::function<Status(std::string_view)>;

  explicit JSONStream(Sink sink) : sink_(std::move(sink)) {}

  // Raw JSON text (punctuation and keys the caller writes itself).
  void Raw(std::string_view text);
  // One value, encoded as EncodeJSON does.
  void Value(const nlohmann::ordered_json& value) { Raw(EncodeJSON(value)); }
  // Sends what is kept; gives the first error of the sink.
  [[nodiscard]] Status Finish();

 private:
  void emit();

  Sink sink_;
  std::string buf_;
  Status failed_ = Ok();
};

}  // namespace fh::web
