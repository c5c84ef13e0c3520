/*
 * Checks the tokenizer by recording what it hands out as short text lines and comparing them with
 * the expected list. A Recorder serves as the handler and also tracks nesting, so the tests can
 * look at tokens delivered before an error as well as at whole documents. The cases cover
 * namespaces, piecewise feeding, refused input, the byte limit and deep nesting.
 */
#include "server/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fh::server::xml {
namespace {

// The tokens of a document as one line each: "+ns|local", "-ns|local" and
// "'text" (adjacent text pieces joined).
struct Recorder {
  std::vector<std::string> lines;
  int depth = 0;
  int maxDepth = 0;

  void operator()(const Token& t) {
    switch (t.kind) {
      case Token::Kind::kStart:
        lines.push_back("+" + t.name->ns + "|" + t.name->local);
        // Incremented first, so the root element counts as depth 1.
        maxDepth = std::max(maxDepth, ++depth);
        break;
      case Token::Kind::kEnd:
        lines.push_back("-" + t.name->ns + "|" + t.name->local);
        --depth;
        break;
      case Token::Kind::kText:
        // The parser may split one run of text, for example around &amp; or a CDATA section. Tag
        // lines start with + or -, so a leading quote marks text that can be extended.
        if (!lines.empty() && lines.back().starts_with('\'')) {
          lines.back().append(t.text);
        } else {
          lines.push_back("'" + std::string(t.text));
        }
        break;
    }
  }
  // The handler points back to this Recorder, which must therefore outlive the tokenizer and not
  // be moved.
  Handler handler() {
    return [this](const Token& t) { (*this)(t); };
  }
};

TEST(XmlTest, TokensCarryNamespacesWholeOrFedByteByByte) {
  // The prefix d is reported as its URI, b takes the default namespace, and xmlns="" clears it
  // again for e. Character reference 233 comes out as the two UTF-8 bytes C3 A9.
  const std::string doc =
      "<?xml version=\"1.0\"?><d:a xmlns:d=\"DAV:\" xmlns=\"urn:def\"><b x=\"1\">t&amp;u"
      "<![CDATA[<c>]]></b><e xmlns=\"\"/>&#233;</d:a>";
  const std::vector<std::string> want = {"+DAV:|a", "+urn:def|b", "'t&u<c>",   "-urn:def|b",
                                         "+|e",     "-|e",        "'\xC3\xA9", "-DAV:|a"};

  Recorder whole;
  ASSERT_TRUE(Tokenize(doc, whole.handler()).has_value());
  EXPECT_EQ(whole.lines, want);

  Recorder pieces;
  Tokenizer t(pieces.handler());
  // Single bytes cut through tags, the entity and the CDATA markers, so the parser has to carry
  // unfinished constructs from call to call.
  for (char c : doc) ASSERT_TRUE(t.Feed(std::string_view(&c, 1)).has_value());
  ASSERT_TRUE(t.Finish().has_value());
  EXPECT_EQ(pieces.lines, want);
}

TEST(XmlTest, RefusesDocumentTypesEntitiesAndMalformedInput) {
  // Each entity from b to j refers ten times to the one before it. Expanded, b would be 100
  // characters and j 10,000,000,000.
  std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + std::string(1, static_cast<char>(c - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&j;</r>";
  struct Case {
    const char* what;
    std::string doc;
  } cases[] = {
      {"entity expansion", laughs},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>"},
      {"external subset", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r/>"},
      {"bare doctype", "<!DOCTYPE r><r/>"},
      {"undeclared entity", "<r>&nope;</r>"},
      {"not xml", "hello, world"},
      {"unclosed", "<r><s></r>"},
      {"two roots", "<r/><s/>"},
      {"unbound prefix", "<x:r/>"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    Tokenizer t(rec.handler());
    Status fed = t.Feed(c.doc);
    // Some cases fail only at the end: the empty document passes Feed and is refused by Finish.
    Status done = fed ? t.Finish() : fed;
    EXPECT_FALSE(done.has_value()) << c.what;
    // Nothing of a declared entity ever shows up.
    for (const std::string& line : rec.lines) EXPECT_EQ(line.find("aaa"), std::string::npos);
    // The error repeats.
    EXPECT_FALSE(t.Feed("<r/>").has_value()) << c.what;
  }
}

TEST(XmlTest, StopsAtTheByteLimitAfterTheTokensBeforeIt) {
  std::string doc = "<r><a>x</a><big>";
  // Twice the default limit, so the cut falls among the z's and the closing tags are never parsed.
  doc += std::string(2 << 20, 'z');
  doc += "</big></r>";
  Recorder rec;
  Tokenizer t(rec.handler());
  Status s = t.Feed(doc);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("1048576"), std::string::npos) << s.error().message();
  // The five lines are the starts of r and a, the text x, the end of a and the start of big.
  ASSERT_GE(rec.lines.size(), 5u);
  EXPECT_EQ(rec.lines[4], "+|big");
  // Text seen is bounded by the limit.
  EXPECT_LE(rec.lines.back().size(), size_t{1} << 20);
  EXPECT_FALSE(t.Finish().has_value());

  // Exactly at the limit is still accepted.
  Recorder small;
  // Three bytes of start tag, four of text and four of end tag make 11; the next document has one
  // digit more.
  EXPECT_TRUE(Tokenize("<r>0123</r>", small.handler(), 11).has_value());
  EXPECT_FALSE(Tokenize("<r>01234</r>", small.handler(), 11).has_value());
}

TEST(XmlTest, DeepNestingIsHandledWithoutRecursion) {
  // At seven bytes a level this is 70,000 bytes, well under the default limit.
  constexpr int kDepth = 10000;
  std::string doc;
  for (int i = 0; i < kDepth; ++i) doc += "<a>";
  for (int i = 0; i < kDepth; ++i) doc += "</a>";
  Recorder rec;
  ASSERT_TRUE(Tokenize(doc, rec.handler()).has_value());
  EXPECT_EQ(rec.maxDepth, kDepth);
  EXPECT_EQ(rec.depth, 0);
  EXPECT_EQ(rec.lines.size(), 2u * kDepth);
}

}  // namespace
}  // namespace fh::server::xml
