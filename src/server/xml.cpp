/*
 * Drives expat over a document that arrives in pieces and passes each tag and run of text to the
 * caller's handler. Feed clips the input to the byte budget and gives it to Impl::parse; expat
 * then calls the static callbacks, which get the Impl back as user data, so the handler runs
 * inside Feed or Finish. Pieces must be fed in document order and Finish called last. A failure is
 * stored in the Impl, and from then on both calls return it without touching the parser.
 */
#include "server/xml.h"

#include <expat.h>

#include <climits>
#include <optional>
#include <utility>

namespace fh::server::xml {

namespace {

// Separates the namespace URI from the local name in the names expat hands
// over; a line feed cannot occur in either.
constexpr char kNSSep = '\n';

Name splitName(const XML_Char* raw) {
  std::string_view s(raw);
  const size_t sep = s.find(kNSSep);
  if (sep == std::string_view::npos) return Name{.ns = "", .local = std::string(s)};
  return Name{.ns = std::string(s.substr(0, sep)), .local = std::string(s.substr(sep + 1))};
}

}  // namespace

// Expat keeps this object's address as its user data, so an Impl must stay where it was built; the
// tokenizer holds it on the heap.
struct Tokenizer::Impl {
  Handler handler;
  size_t maxBytes;
  size_t fed = 0;
  // Null only when creation failed; err is set then, which keeps Feed and Finish from reaching it.
  XML_Parser parser = nullptr;
  std::optional<Error> err{};
  std::optional<Error> refused{};  // set by a handler that stopped the parser

  Impl(Handler h, size_t max) : handler(std::move(h)), maxBytes(max) {
    // The explicit encoding overrides the one a document declares for itself.
    parser = XML_ParserCreateNS("UTF-8", kNSSep);
    if (parser == nullptr) {
      err = Error::Msg("xml: cannot create parser");
      return;
    }
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
    XML_SetCharacterDataHandler(parser, &Impl::onText);
    XML_SetStartDoctypeDeclHandler(parser, &Impl::onDoctype);
    XML_SetEntityDeclHandler(parser, &Impl::onEntityDecl);
  }
  ~Impl() {
    if (parser != nullptr) XML_ParserFree(parser);
  }

  // Expat may still deliver some callbacks after a stop, which is why the token callbacks test
  // refused first. The first reason is kept, and XML_FALSE makes the stop final.
  void refuse(std::string_view why) {
    if (!refused) refused = Error::Msg("xml: " + std::string(why));
    XML_StopParser(parser, XML_FALSE);
  }

  static void onStart(void* ud, const XML_Char* name, const XML_Char** /*attrs*/) {
    auto* self = static_cast<Impl*>(ud);
    if (self->refused) return;
    const Name n = splitName(name);
    self->handler(Token{.kind = Token::Kind::kStart, .name = &n});
  }
  static void onEnd(void* ud, const XML_Char* name) {
    auto* self = static_cast<Impl*>(ud);
    if (self->refused) return;
    const Name n = splitName(name);
    self->handler(Token{.kind = Token::Kind::kEnd, .name = &n});
  }
  static void onText(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(ud);
    if (self->refused) return;
    self->handler(
        Token{.kind = Token::Kind::kText, .text = std::string_view(s, static_cast<size_t>(len))});
  }
  static void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(ud)->refuse("document type declarations are not accepted");
  }
  static void onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(ud)->refuse("entity declarations are not accepted");
  }

  // XML_Parse takes an int length, so large input goes in slices of at most INT_MAX / 2:
  // 3,000,000,000 bytes take three calls. Only the last slice may carry the final flag; empty data
  // with final set still makes one call, which ends the document.
  Status parse(std::string_view data, bool final) {
    while (true) {
      const size_t n = data.size() > INT_MAX / 2 ? INT_MAX / 2 : data.size();
      const bool last = final && n == data.size();
      if (XML_Parse(parser, data.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        // After a stop expat's own code says merely that parsing was aborted, so the stored reason
        // is reported.
        if (refused) {
          err = *refused;
        } else {
          const XML_Error code = XML_GetErrorCode(parser);
          err = Error::Msg("xml: " + std::string(XML_ErrorString(code)) + " at line " +
                           std::to_string(XML_GetCurrentLineNumber(parser)));
        }
        return Fail(*err);
      }
      data.remove_prefix(n);
      if (data.empty()) return Ok();
    }
  }
};

Tokenizer::Tokenizer(Handler handler, size_t max_bytes)
    : impl_(std::make_unique<Impl>(std::move(handler), max_bytes)) {}

Tokenizer::~Tokenizer() = default;

Status Tokenizer::Feed(std::string_view data) {
  if (impl_->err) return Fail(*impl_->err);
  // Cannot wrap, as fed never passes maxBytes. With a limit of 11, a 12-byte piece has 11 bytes
  // parsed and then fails; a syntax error within those 11 is returned instead of the size error.
  const size_t room = impl_->maxBytes - impl_->fed;
  const bool over = data.size() > room;
  if (over) data = data.substr(0, room);
  impl_->fed += data.size();
  if (!data.empty()) FH_RETURN_IF_ERROR(impl_->parse(data, false));
  if (over) {
    impl_->err =
        Error::Msg("xml: document longer than " + std::to_string(impl_->maxBytes) + " bytes");
    return Fail(*impl_->err);
  }
  return Ok();
}

Status Tokenizer::Finish() {
  if (impl_->err) return Fail(*impl_->err);
  return impl_->parse({}, true);
}

// Both steps are needed: a truncated document can pass Feed and fail only in Finish.
Status Tokenize(std::string_view doc, const Handler& handler, size_t max_bytes) {
  Tokenizer t(handler, max_bytes);
  FH_RETURN_IF_ERROR(t.Feed(doc));
  return t.Finish();
}

}  // namespace fh::server::xml
