#include "web/json.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "server/text.h"

namespace fh::web {

namespace {

using nlohmann::json;

// Builds the value as nlohmann's own DOM parser does, with a stack of the
// open containers instead of recursion, and stops the parse at the first
// event it refuses.
class boundedBuilder : public nlohmann::json_sax<json> {
 public:
  explicit boundedBuilder(int max_depth) : max_depth_(max_depth) {}

  json& result() { return root_; }

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return false;
    return put(json(static_cast<int64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // An integer too large for 64 bits comes here as a float; it is refused
    // rather than rounded, as it could only name the wrong thing.
    if (text.find_first_of(".eE") == string_t::npos) return false;
    return put(json(v));
  }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Places a value into the open container (or as the root); gives where it went.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<json::array_t&>().push_back(std::move(v));
      return &top.get_ref<json::array_t&>().back();
    }
    json& slot = top.get_ref<json::object_t&>()[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const int max_depth_;
  json root_;
  std::vector<json*> stack_;
  string_t key_;
};

}  // namespace

std::optional<nlohmann::json> DecodeJSON(std::string_view text, int max_depth) {
  boundedBuilder builder(max_depth);
  bool ok = false;
  try {
    // strict: nothing but blanks after the value.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (...) {
    // The SAX parser reports through parse_error; this is only for an
    // allocation failure, which must not leave the handler either.
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(builder.result());
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return server::jsonSafe(
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void JSONStream::Raw(std::string_view text) {
  buf_.append(text);
  if (buf_.size() >= kPiece) emit();
}

void JSONStream::emit() {
  if (buf_.empty()) return;
  if (failed_) failed_ = sink_(buf_);
  buf_.clear();
}

Status JSONStream::Finish() {
  emit();
  return failed_;
}

}  // namespace fh::web
