// The streaming XML tokenizer over expat, the PROPPATCH reader over its
// tokens, and the reading of SEARCH bodies with the tests of their queries.
//
// The first byte picks the size of the pieces the rest (the document) is fed
// in, and with its top bit a byte limit below the document's size. The
// document is also tokenized in one piece: both ways must give the same
// tokens and the same outcome.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "server/propfind.h"
#include "server/search_query.h"
#include "server/xml.h"

namespace {

using namespace fh;
using server::xml::Token;

// The tokens as text, adjacent character data joined, and the checks that
// hold for any token stream: start and end tags nest, names have a local part
// and carry no separator, and nothing comes after an error.
struct Recorder {
  std::vector<std::string> tokens;
  std::vector<server::xml::Name> open;
  bool failed = false;
  server::PatchReader patch;

  void operator()(const Token& t) {
    FH_FUZZ_CHECK(!failed);
    patch(t);
    switch (t.kind) {
      case Token::Kind::kStart:
        FH_FUZZ_CHECK(!t.name->local.empty());
        FH_FUZZ_CHECK(t.name->ns.find('\n') == std::string::npos);
        FH_FUZZ_CHECK(t.name->local.find('\n') == std::string::npos);
        open.push_back(*t.name);
        tokens.push_back("<" + t.name->ns + " " + t.name->local);
        break;
      case Token::Kind::kEnd:
        FH_FUZZ_CHECK(!open.empty() && open.back() == *t.name);
        open.pop_back();
        tokens.push_back(">" + t.name->ns + " " + t.name->local);
        break;
      case Token::Kind::kText:
        if (!tokens.empty() && tokens.back().starts_with('"')) {
          tokens.back().append(t.text);
        } else {
          tokens.push_back("\"" + std::string(t.text));
        }
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view doc = in.Rest();
  const size_t piece = 1 + mode % 64;
  const size_t limit = (mode & 0x80) != 0 ? doc.size() / 2 : server::xml::kDefaultMaxBytes;

  Recorder whole;
  const Status all = server::xml::Tokenize(
      doc, [&](const Token& t) { whole(t); }, limit);

  Recorder parts;
  Status st;
  {
    server::xml::Tokenizer tok([&](const Token& t) { parts(t); }, limit);
    for (size_t at = 0; at < doc.size() && st; at += piece) st = tok.Feed(doc.substr(at, piece));
    if (st) st = tok.Finish();
    if (!st) {
      // An error repeats, and nothing more is handed out.
      parts.failed = true;
      FH_FUZZ_CHECK(!tok.Feed("<a/>"));
      FH_FUZZ_CHECK(!tok.Finish());
    }
  }

  FH_FUZZ_CHECK(all.has_value() == st.has_value());
  const bool tooLong = !all && all.error().message().find("longer than") != std::string::npos;
  FH_FUZZ_CHECK(!tooLong || doc.size() > limit);
  if (doc.size() > limit) FH_FUZZ_CHECK(!all);
  if (all) {
    FH_FUZZ_CHECK(whole.open.empty());
    FH_FUZZ_CHECK(whole.tokens == parts.tokens);
    const std::vector<server::PatchProp>& a = whole.patch.props();
    const std::vector<server::PatchProp>& b = parts.patch.props();
    FH_FUZZ_CHECK(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      FH_FUZZ_CHECK(a[i].name == b[i].name && a[i].value == b[i].value &&
                    a[i].remove == b[i].remove);
    }
  }
  // A search query is read from the whole body or not at all; what it reads
  // is in range, and its condition and order can be applied to any entry.
  if (std::optional<server::search::Query> q = server::search::Parse(doc)) {
    FH_FUZZ_CHECK(all.has_value());
    FH_FUZZ_CHECK(q->depth >= -1 && q->depth <= 1 && q->limit >= 0);
    store::Node node;
    node.ID = 7;
    node.Owner = "a";
    node.Path = "x/IMG.jpg";
    node.Mtime = 1700000000;
    const server::search::Item item{
        .node = &node, .name = "IMG.jpg", .type = "image/jpeg", .instance = "oc0123456789"};
    if (q->where) (void)server::search::Matches(*q->where, item);
    FH_FUZZ_CHECK(!server::search::Before(q->order, item, item));
    const server::search::Bounds b = server::search::BoundsOf(q->where);
    FH_FUZZ_CHECK(b.none || !b.mtimeMin || !b.mtimeMax || *b.mtimeMin <= *b.mtimeMax);
  }
  return 0;
}
