/*
 * Tests range parsing on its own, then the full replies over a real connection. The fixture writes
 * known bytes to temporary files and runs a server whose handler calls ServeContent on them; query
 * parameters of the request choose which header fields the handler sets first. Each test sends raw
 * requests through Get and compares status, header fields and body with slices of the same bytes.
 * The last test runs its own server with a file of several megabytes and no modification time.
 */
#include "http/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/test_client.h"

namespace fh::http {
namespace {

using testing::ParseMultipart;
using testing::TestClient;
using testing::TestServer;
using Kind = ParsedRange::Kind;

// Calls ParseRange directly, without a server. Expected ranges are {start, length}, not {first,
// last}: "bytes=50-1000" of 100 bytes is {50, 50}.
TEST(ContentTest, ParseRange) {
  using R = std::vector<ByteRange>;
  struct Case {
    std::string_view header;
    int64_t size;
    Kind kind;
    R ranges;
  };
  // The rows separate three outcomes that are easy to mix up. A range outside the content is
  // kUnsatisfiable, a syntax error anywhere in the list is kInvalid, and "bytes=" with nothing
  // after it is kNone. "bytes=0-1,200-300" shows that a range past the end is dropped while the
  // other one stays.
  const Case cases[] = {
      {"", 100, Kind::kNone, {}},
      {"bytes=0-9", 100, Kind::kRanges, R{{0, 10}}},
      {"bytes=90-", 100, Kind::kRanges, R{{90, 10}}},
      {"bytes=-10", 100, Kind::kRanges, R{{90, 10}}},
      {"bytes=-1000", 100, Kind::kRanges, R{{0, 100}}},
      {"bytes=50-1000", 100, Kind::kRanges, R{{50, 50}}},
      {"bytes=0-0, 2-3 ,", 100, Kind::kRanges, R{{0, 1}, {2, 2}}},
      {"bytes= 5 - 6", 100, Kind::kRanges, R{{5, 2}}},
      {"bytes=100-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=200-300", 100, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 100, Kind::kUnsatisfiable, {}},
      {"bytes=0-1,200-300", 100, Kind::kRanges, R{{0, 2}}},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}},
      {"bytes=-5", 0, Kind::kUnsatisfiable, {}},
      {"bytes=-5,0-", 0, Kind::kUnsatisfiable, {}},
      {"bytes=", 100, Kind::kNone, {}},
      {"items=0-1", 100, Kind::kInvalid, {}},
      {"bytes=5", 100, Kind::kInvalid, {}},
      {"bytes=a-b", 100, Kind::kInvalid, {}},
      {"bytes=9-5", 100, Kind::kInvalid, {}},
      {"bytes=--5", 100, Kind::kInvalid, {}},
      {"bytes=-", 100, Kind::kInvalid, {}},
      {"bytes=1-2,x", 100, Kind::kInvalid, {}},
      {"Bytes=0-1", 100, Kind::kInvalid, {}},
  };
  // The header text is printed on failure, since it is what identifies the row.
  for (const Case& c : cases) {
    ParsedRange got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

// Serves the same two files to each test. "/empty.txt" selects the empty file and other paths the
// 1000-byte one; the path also supplies the extension from which the type is derived.
class ServeContentTest : public ::testing::Test {
 protected:
  // Whole seconds since the epoch, and not 0, which would switch off Last-Modified and the date
  // conditions.
  static constexpr int64_t kModTime = 1700000000;
  // The quotes are part of the tag. It is strong, so it can satisfy If-Match and If-Range as well
  // as If-None-Match.
  static constexpr std::string_view kETag = "\"v1\"";

  void SetUp() override {
    // The letters repeat every 26 bytes, so a slice shifted by a few bytes does not compare equal.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('A' + i % 26);
    fd_ = MakeFile(content_);
    empty_fd_ = MakeFile("");
    server_ = std::make_unique<TestServer>([this](ResponseWriter& w, Request& r) {
      // The ETag must be in the reply header before ServeContent runs, because the preconditions
      // compare against it there. "?etag=no" leaves it out to reach the cases that depend on the
      // date alone.
      if (r.Query("etag") != "no") w.Header().Set("ETag", kETag);
      if (r.Query("type") != "") w.Header().Set("Content-Type", r.Query("type"));
      bool empty = r.Path() == "/empty.txt";
      ServeContent(w, r, r.Path(), kModTime, empty ? empty_fd_ : fd_,
                   empty ? 0 : static_cast<int64_t>(content_.size()));
    });
  }
  void TearDown() override {
    // The server goes first, because its handler uses both descriptors.
    server_.reset();
    ::close(fd_);
    ::close(empty_fd_);
  }

  static int MakeFile(std::string_view data) {
    // A writable array, because mkstemp replaces the trailing X characters in place.
    char path[] = "/tmp/fh_http_content_XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::unlink(path);
    // The name is already unlinked, so the file lives only as long as this descriptor and the
    // caller must close it. The write leaves the file position at the end; ServeContent names an
    // explicit start for each send.
    return fd;
  }

  // One request with extra header lines ("Name: value\r\n" each).
  testing::Reply Get(std::string_view target, std::string_view extra = "",
                     std::string_view method = "GET") {
    // `extra` must end each of its lines with CRLF, because only the blank line that closes the
    // header is added after it. The last argument singles out HEAD, whose reply announces a
    // Content-Length but carries no body.
    auto r = testing::RoundTrip(server_->Addr(),
                                std::string(method) + " " + std::string(target) +
                                    " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n",
                                method == "HEAD");
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    // After a failed round trip an empty reply is returned, so the caller's own checks fail too
    // instead of reading a missing value.
    return r ? *r : testing::Reply{};
  }

  std::string content_;
  // -1 until SetUp has opened the files.
  int fd_ = -1;
  int empty_fd_ = -1;
  std::unique_ptr<TestServer> server_;
};

// A request without conditions or ranges: the complete header and body, the three sources of the
// content type, and HEAD.
TEST_F(ServeContentTest, WholeFile) {
  auto r = Get("/doc.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content_);
  EXPECT_EQ(r.headers.Get("Content-Length"), "1000");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.Get("Last-Modified"), FormatHTTPDate(kModTime));
  EXPECT_EQ(r.headers.Get("ETag"), kETag);

  // An unknown extension falls back to the generic type, and a type set by the handler wins over
  // the one for ".txt".
  EXPECT_EQ(Get("/blob.unknownext").headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Get("/x.txt?type=image/png").headers.Get("Content-Type"), "image/png");

  // HEAD must announce the length that GET would send.
  auto head = Get("/doc.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");
}

TEST_F(ServeContentTest, Ranges) {
  // An empty content_range means that the field must not appear in the reply.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // "bytes=1000-" starts one past the last byte, 999, so it is the smallest start that gives 416.
  // The body expected there is the error text with a line break after it.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", content_.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", content_.substr(990)},
      {"bytes=-3", 206, "bytes 997-999/1000", content_.substr(997)},
      {"bytes=500-5000", 206, "bytes 500-999/1000", content_.substr(500)},
      {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      // Not a range this server understands: ignored, the whole file is sent.
      {"pages=1-2", 200, "", content_},
      {"bytes=x-y", 200, "", content_},
      {"bytes=5-1", 200, "", content_},
      // More than the whole file in sum: ignored.
      {"bytes=0-,0-", 200, "", content_},
  };
  for (const Case& c : cases) {
    auto r = Get("/doc.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // Also holds for the 416 row, where the length is that of the error text and not of the file.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
  }
  // An empty file with a range is sent whole (and empty) rather than refused;
  // a suffix range selects nothing of it either.
  for (std::string_view range : {"bytes=0-", "bytes=-5"}) {
    // ParseRange calls both ranges unsatisfiable for size 0; serveFrom turns that into a plain
    // reply, so neither 416 nor Content-Range may appear.
    auto empty = Get("/empty.txt", "Range: " + std::string(range) + "\r\n");
    EXPECT_EQ(empty.status, 200) << range;
    EXPECT_EQ(empty.body, "") << range;
    EXPECT_FALSE(empty.headers.Has("Content-Range")) << range;
  }
}

TEST_F(ServeContentTest, MultipleRangesAreMultipart) {
  // The three ranges hold 5 + 10 + 2 = 17 bytes, far below 1000, so the check on their sum lets
  // them through.
  auto r = Get("/doc.txt", "Range: bytes=0-4, 10-19,-2\r\n");
  ASSERT_EQ(r.status, 206);
  std::string type = r.headers.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  // 30 random bytes, written as two hex digits each.
  EXPECT_EQ(boundary.size(), 60u);
  // The length was computed before sending, so this catches any difference between the counted
  // part heads and the bytes written.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  // In a multipart reply the positions stand in each part's own header.
  EXPECT_FALSE(r.headers.Has("Content-Range"));
  auto parts = ParseMultipart(r.body, boundary);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  // The suffix "-2" of 1000 bytes becomes start 998 and length 2. The parts must come in the order
  // in which they were requested.
  const std::pair<std::string, std::string> want[] = {
      {"bytes 0-4/1000", content_.substr(0, 5)},
      {"bytes 10-19/1000", content_.substr(10, 10)},
      {"bytes 998-999/1000", content_.substr(998)},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*parts)[i].headers.Get("Content-Range"), want[i].first);
    EXPECT_EQ((*parts)[i].headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ((*parts)[i].body, want[i].second);
  }
  // Two requests get different boundaries.
  auto again = Get("/doc.txt", "Range: bytes=0-4, 10-19\r\n");
  // The prefix of the field is the same in both replies, so a difference can only come from the
  // boundary.
  EXPECT_NE(again.headers.Get("Content-Type"), type);

  auto head = Get("/doc.txt", "Range: bytes=0-4, 10-19,-2\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  // The boundary differs between the two requests, but its length is fixed, so the totals must
  // agree.
  EXPECT_EQ(head.headers.Get("Content-Length"), r.headers.Get("Content-Length"));
}

// Each row sends one combination of conditional fields and checks the status; the loop then checks
// what that status implies for header and body.
TEST_F(ServeContentTest, Preconditions) {
  const std::string modified = FormatHTTPDate(kModTime);
  // A minute to either side of the modification time, well above the one-second resolution of HTTP
  // dates.
  const std::string before = FormatHTTPDate(kModTime - 60);
  const std::string after = FormatHTTPDate(kModTime + 60);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string headers;
    int status;
  };
  // Several rows differ in one detail. W/"v1" is a hit for If-None-Match but a miss for If-Match,
  // and "*" gives 304 for HEAD but 412 for PUT. The rows with two fields check precedence: a tag
  // field decides and the date beside it is ignored, whether it would have given 412 or 304.
  const Case cases[] = {
      {"if-none-match hit", "GET", "/d.txt", "If-None-Match: \"v1\"\r\n", 304},
      {"if-none-match weak hit", "GET", "/d.txt", "If-None-Match: \"x\", W/\"v1\"\r\n", 304},
      {"if-none-match star", "HEAD", "/d.txt", "If-None-Match: *\r\n", 304},
      {"if-none-match miss", "GET", "/d.txt", "If-None-Match: \"v2\"\r\n", 200},
      {"if-none-match hit on PUT", "PUT", "/d.txt", "If-None-Match: *\r\n", 412},
      {"if-match miss", "GET", "/d.txt", "If-Match: \"v2\"\r\n", 412},
      {"if-match weak is no strong match", "GET", "/d.txt", "If-Match: W/\"v1\"\r\n", 412},
      {"if-match hit", "GET", "/d.txt", "If-Match: \"v0\", \"v1\"\r\n", 200},
      {"if-match star", "GET", "/d.txt", "If-Match: *\r\n", 200},
      {"if-match without etag", "GET", "/d.txt?etag=no", "If-Match: \"v1\"\r\n", 412},
      {"if-unmodified-since before", "GET", "/d.txt", "If-Unmodified-Since: " + before + "\r\n",
       412},
      {"if-unmodified-since equal", "GET", "/d.txt", "If-Unmodified-Since: " + modified + "\r\n",
       200},
      {"if-match wins over if-unmodified-since", "GET", "/d.txt",
       "If-Match: \"v1\"\r\nIf-Unmodified-Since: " + before + "\r\n", 200},
      {"if-modified-since equal", "GET", "/d.txt", "If-Modified-Since: " + modified + "\r\n", 304},
      {"if-modified-since after", "GET", "/d.txt", "If-Modified-Since: " + after + "\r\n", 304},
      {"if-modified-since before", "GET", "/d.txt", "If-Modified-Since: " + before + "\r\n", 200},
      {"if-modified-since bad date", "GET", "/d.txt", "If-Modified-Since: yesterday\r\n", 200},
      {"if-modified-since ignored with if-none-match", "GET", "/d.txt",
       "If-None-Match: \"v2\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
      {"if-modified-since only for GET and HEAD", "POST", "/d.txt",
       "If-Modified-Since: " + modified + "\r\n", 200},
      {"if-range etag hit", "GET", "/d.txt", "If-Range: \"v1\"\r\nRange: bytes=0-1\r\n", 206},
      {"if-range etag miss", "GET", "/d.txt", "If-Range: \"v2\"\r\nRange: bytes=0-1\r\n", 200},
      {"if-range date hit", "GET", "/d.txt", "If-Range: " + modified + "\r\nRange: bytes=0-1\r\n",
       206},
      {"if-range date miss", "GET", "/d.txt", "If-Range: " + before + "\r\nRange: bytes=0-1\r\n",
       200},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target, c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_FALSE(r.headers.Has("Content-Type")) << c.name;
      EXPECT_FALSE(r.headers.Has("Content-Length")) << c.name;
      EXPECT_FALSE(r.headers.Has("Last-Modified")) << c.name;  // there is an ETag
      EXPECT_EQ(r.headers.Get("ETag"), kETag) << c.name;
    }
    // A failed precondition sends only a status, with no error text, unlike the 416 reply.
    if (c.status == 412) {
      EXPECT_EQ(r.body, "") << c.name;
    }
    // Also covers the If-Range misses: the Range field is dropped and the complete content must
    // arrive.
    if (c.status == 200 && c.method != "HEAD") {
      EXPECT_EQ(r.body, content_) << c.name;
    }
  }
  // Without an ETag, a 304 keeps Last-Modified.
  auto noTag = Get("/d.txt?etag=no", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(noTag.status, 304);
  // With no ETag to identify the content, the date is what the client has left to check against
  // next time.
  EXPECT_EQ(noTag.headers.Get("Last-Modified"), modified);
}

TEST_F(ServeContentTest, LargeFileGoesOutWhole) {
  std::string big;
  // 3 << 20 is 3145728 bytes. The values repeat every 251 bytes, which is no power of two, so a
  // block of such a size sent twice or left out would show up.
  for (int i = 0; i < 3 << 20; ++i) big += static_cast<char>(i * 7 % 251);
  int fd = MakeFile(big);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // A modification time of 0 means unknown, so no Last-Modified is sent.
    ServeContent(w, r, "big.bin", 0, fd, static_cast<int64_t>(big.size()));
  });
  auto whole = testing::RoundTrip(srv.Addr(), "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->headers.Has("Last-Modified"));  // no modification time given
  EXPECT_EQ(whole->headers.Get("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
  EXPECT_TRUE(whole->body == big);
  auto part = testing::RoundTrip(
      srv.Addr(), "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=1000000-2999999\r\n\r\n");
  ASSERT_TRUE(part) << part.error().message();
  // Both ends of the range are inclusive: 2999999 - 1000000 + 1 = 2000000 bytes.
  EXPECT_TRUE(part->body == big.substr(1000000, 2000000));
  ::close(fd);
}

}  // namespace
}  // namespace fh::http
