/*
 * Runs a complete server inside the test process and talks to it over loopback with hand-built
 * HTTP/1.1 requests. The TestServer constructor makes store, file tree, previews, server and
 * listener in that order, each from the ones before it, and the destructor takes them down again.
 * TestServer::Do opens a new TestClient, which writes the request as text and reads back one
 * reply. Where a failure leaves no object to return or go on with, it is recorded with gtest and
 * the process aborts.
 */
#include "server/testing.h"

#include <sstream>

#include <fstream>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "http/headers.h"
#include "http/url.h"
#include "server/auth.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace fh::server::testing {

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(10);

// Tells Send which fields the caller has set already. Field names ignore case in HTTP, so "host"
// also suppresses the default Host.
bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (EqualsIgnoreAsciiCase(k, name)) return true;
  }
  return false;
}

}  // namespace

// Joins the two with a colon before encoding: "ann" and "pw" give "Basic YW5uOnB3". The first
// colon ends the user name when decoded, so `user` must not contain one; the password may.
std::pair<std::string, std::string> BasicAuth(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair.append(password);
  return {"Authorization", "Basic " + Base64Encode(pair)};
}

std::string FilesURL(std::string_view user, std::string_view path) {
  std::string url = "/remote.php/dav/files/" + http::PathEscape(user);
  if (path.empty()) return url + "/";
  // Split before escaping, so that the slashes stay separators and only the text between them is
  // escaped.
  for (std::string_view seg : Split(path, '/')) {
    url += '/';
    url += http::PathEscape(seg);
  }
  return url;
}

// ---- TestClient ----

Result<TestClient> TestClient::Connect(std::string_view addr) { return ConnectFrom(addr, ""); }

Result<TestClient> TestClient::ConnectFrom(std::string_view addr, std::string_view from) {
  FH_ASSIGN_OR_RETURN(http::testing::TestClient wire,
                      http::testing::TestClient::ConnectFrom(addr, from, kReadTimeout));
  return TestClient(std::move(wire));
}

Status TestClient::Send(std::string_view method, std::string_view target, const Fields& fields,
                        std::string_view body) {
  std::string head;
  head.append(method);
  head += ' ';
  head.append(target);
  head += " HTTP/1.1\r\n";
  if (!hasField(fields, "Host")) head += "Host: 127.0.0.1\r\n";
  // Fields go out unchecked and in the given order, duplicates included, so a test can send
  // malformed ones.
  for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
  // An empty PUT or POST still announces "Content-Length: 0", while a GET without a body announces
  // nothing. A caller that sets its own length can promise more than `body` and deliver the rest
  // with SendRaw.
  if (!hasField(fields, "Content-Length") && !hasField(fields, "Transfer-Encoding") &&
      (!body.empty() || method == "PUT" || method == "POST")) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  head.append(body);
  return wire_.Send(head);
}

Status TestClient::SendRaw(std::string_view bytes) { return wire_.Send(bytes); }

Result<Reply> TestClient::Read(bool head) { return wire_.ReadReply(head); }

Result<Reply> TestClient::Do(std::string_view method, std::string_view target, const Fields& fields,
                             std::string_view body) {
  FH_RETURN_IF_ERROR(Send(method, target, fields, body));
  // A reply to HEAD may state a length that no body follows; without the flag the read would wait
  // for those bytes. Only one reply is read, so after an interim 1xx the final one needs another
  // Read.
  return Read(method == "HEAD");
}

// ---- TestServer ----

TestServer::TestServer(TestServerOptions options) {
  cfg_.DBPath = dir_.path() + "/fernhold.db";
  cfg_.DataDir = dir_.path() + "/data";
  cfg_.CacheDir = dir_.path() + "/cache";
  // Port 0 lets the system pick a free port, so servers running side by side do not collide;
  // Addr() gives the real address.
  cfg_.Listen = "127.0.0.1:0";
  cfg_.RescanMinutes = 0;
  if (options.config) options.config(cfg_);

  auto st = store::Store::Open(cfg_.DBPath);
  if (!st) {
    ADD_FAILURE() << "open store: " << st.error().message();
    // gtest's ASSERT macros need a function returning void and cannot be used in a constructor,
    // hence the recorded failure and the abort.
    std::abort();
  }
  st_ = std::move(*st);
  auto [fs, shares] = vfs::VFS::NewForTest(cfg_.DataDir, *st_, std::move(options.vfs));
  // A failure here is only recorded: construction goes on with the tree that came back.
  EXPECT_TRUE(shares.has_value()) << shares.error().message();
  fs_ = std::move(fs);
  preview::Options pvo{.locate = previewLocator(*st_, *fs_)};
  if (options.renderers) pvo.renderers = std::move(*options.renderers);
  pv_ = preview::Manager::New(cfg_.CacheDir, cfg_.Preview, std::move(pvo));
  auto srv = Server::New(cfg_, *st_, *fs_, *pv_, options.clock ? *options.clock : Clock::Real(),
                         options.disk ? *options.disk : tree::SystemDisk());
  if (!srv) {
    ADD_FAILURE() << "server: " << srv.error().message();
    std::abort();
  }
  srv_ = std::move(*srv);
  // Made last, because requests can arrive as soon as it listens and the handler needs everything
  // above.
  http_ = std::make_unique<http::testing::TestServer>(
      srv_->Handler(), [this](http::Server::Options& o) { o.address = cfg_.Listen; });
}

TestServer::~TestServer() {
  // Requests may still be running on the listener's workers: it goes first.
  http_.reset();
  // Pre-generation looks files up in the index and the tree: it ends first.
  pv_->Stop();
  // Reverse order of construction: each object was given references to those destroyed after it.
  srv_.reset();
  pv_.reset();
  fs_.reset();
  st_.reset();
}

void TestServer::AddUser(std::string_view name, std::string_view password, bool admin) {
  Status made = st_->CreateUser(name, HashPassword(password), admin);
  // ASSERT leaves only this function, so after a failure the calling test carries on unless it
  // checks for one.
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Status folders = fs_->EnsureUser(name);
  ASSERT_TRUE(folders.has_value()) << folders.error().message();
}

TestClient TestServer::Connect() {
  auto c = TestClient::Connect(Addr());
  if (!c) {
    ADD_FAILURE() << "connect " << Addr() << ": " << c.error().message();
    std::abort();
  }
  return std::move(*c);
}

Reply TestServer::Do(std::string_view method, std::string_view target, const Fields& fields,
                     std::string_view body) {
  // The connection closes when `c` goes out of scope, so no connection state carries over between
  // calls.
  TestClient c = Connect();
  Result<Reply> reply = c.Do(method, target, fields, body);
  if (!reply) {
    ADD_FAILURE() << method << " " << target << ": " << reply.error().message();
    return Reply{};
  }
  return std::move(*reply);
}

int CountOpenFds() { return http::testing::CountOpenFds(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // When the file did not open, nothing is inserted and the result is "", the same as for an empty
  // file.
  ss << in.rdbuf();
  return ss.str();
}

std::string TextOf(const std::string& body, std::string_view tag, size_t from) {
  // Matches the bare start tag only; an element written with attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const size_t at = body.find(open, from);
  if (at == std::string::npos) return "<missing>";
  const size_t b = at + open.size();
  // For "<a>7</a>" and tag "a", `b` is 3 and the next "</" is at 4, so one character, "7", is
  // returned. Without an end tag the count becomes huge and substr stops at the end of the body.
  return body.substr(b, body.find("</", b) - b);
}

}  // namespace fh::server::testing
