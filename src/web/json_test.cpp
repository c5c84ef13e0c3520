/*
 * Runs the decoder over accepted and refused texts and compares two decoded values, then drives
 * JSONStream with one sink that records its pieces and one that fails. The recorded pieces are
 * joined and parsed again, which shows that splitting the text leaves the JSON intact.
 */
#include "web/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fh::web {
namespace {

TEST(DecodeJSONTest, RefusesWhatCouldHurtOrMislead) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly 32 nested arrays pass, because open() refuses only once the stack already holds
  // max_depth containers; the case with one more bracket pair makes 33.
  const std::string deep_ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  const Case cases[] = {
      {R"({"op":"copy","items":["a","b"],"id":9223372036854775807})", true},
      {R"({"id":-9223372036854775808})", true},
      {R"({"x":1.5e3})", true},
      {deep_ok, true},
      {"[" + deep_ok + "]", false},
      {std::string(1 << 20, '['), false},
      {std::string(1 << 20, '{'), false},
      {R"({"id":9223372036854775808})", false},
      {R"({"id":-9223372036854775809})", false},
      {R"({"id":123456789012345678901234567890})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<nlohmann::json> v = DecodeJSON(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text.substr(0, 80);
  }
  std::optional<nlohmann::json> v = DecodeJSON(R"( {"a":[1,{"b":null}],"c":"\u00e9"} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":[1,{"b":null}],"c":"é"})"));
  EXPECT_EQ(DecodeJSON(R"({"id":-5})")->at("id").get<int64_t>(), -5);
}

TEST(JSONStreamTest, SendsBoundedPieces) {
  std::vector<std::string> pieces;
  JSONStream out([&](std::string_view p) {
    pieces.emplace_back(p);
    return Ok();
  });
  out.Raw("[");
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) out.Raw(",");
    out.Value({{"name", "file-" + std::to_string(i) + "<&>"}, {"size", i}});
  }
  out.Raw("]");
  ASSERT_TRUE(out.Finish().has_value());
  std::string all;
  for (const std::string& p : pieces) {
    // The buffer holds less than kPiece before each Raw, and one encoded entry adds only some 50
    // bytes, so a piece overshoots by less than 100.
    EXPECT_LT(p.size(), JSONStream::kPiece + 100);
    all += p;
  }
  EXPECT_GT(pieces.size(), 10u);
  nlohmann::json v = nlohmann::json::parse(all);
  ASSERT_EQ(v.size(), 10000u);
  EXPECT_EQ(v[9999]["name"], "file-9999<&>");
  EXPECT_NE(all.find(R"("file-0\u003c\u0026\u003e")"), std::string::npos);
}

TEST(JSONStreamTest, StopsWritingAfterTheSinkFails) {
  int calls = 0;
  JSONStream out([&](std::string_view) -> Status {
    ++calls;
    return Fail("client gone");
  });
  // Each string encodes to 102 bytes, so 161 of them fill a piece and the buffer fills 31 times;
  // after the first failure emit() only clears it.
  for (int i = 0; i < 5000; ++i) out.Value(std::string(100, 'x'));
  EXPECT_FALSE(out.Finish().has_value());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace fh::web
