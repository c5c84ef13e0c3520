// Integration test support: the whole server (configuration, database, file
// tree, previews, Server and an HTTP listener) running in-process on a
// loopback port, and a small blocking HTTP/1.1 client to talk to it.
//
// One TestServer per test: each has its own temporary data folder and
// database, so tests never see each other's files or accounts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/test_client.h"
#include "preview/preview.h"
#include "server/server.h"
#include "store/store.h"
#include "store/test_util.h"
#include "util/clock.h"
#include "util/error.h"
#include "vfs/vfs.h"

namespace fh::server::testing {

// Header fields of a request, in the order they are sent.
using Fields = std::vector<std::pair<std::string, std::string>>;
// A reply: status, reason, header fields (looked up without regard to case)
// and the body, decoded when it was chunked.
using Reply = http::testing::Reply;

// The field "Authorization: Basic <base64 of user:password>".
std::pair<std::string, std::string> BasicAuth(std::string_view user, std::string_view password);

// The target of a user's file: "/remote.php/dav/files/<user>/<path>" with
// every segment percent-escaped.
std::string FilesURL(std::string_view user, std::string_view path);

// One keep-alive connection to a server on loopback. Reads give up after a
// few seconds without data, so that a test cannot hang.
class TestClient {
 public:
  static Result<TestClient> Connect(std::string_view addr);
  // Connect from the IPv4 address `from` (any of 127.0.0.0/8), as another
  // client would.
  static Result<TestClient> ConnectFrom(std::string_view addr, std::string_view from);

  // Writes one request: the request line, "Host", the fields given and, when
  // the fields do not set Content-Length or Transfer-Encoding, a
  // Content-Length of `body`; then the body.
  [[nodiscard]] Status Send(std::string_view method, std::string_view target,
                            const Fields& fields = {}, std::string_view body = {});
  // Writes bytes as they are (the rest of a body, say).
  [[nodiscard]] Status SendRaw(std::string_view bytes);
  // The next reply; an interim 1xx reply counts as one. `head` says that it
  // answers HEAD, so no body follows.
  [[nodiscard]] Result<Reply> Read(bool head = false);
  // Send, then Read.
  [[nodiscard]] Result<Reply> Do(std::string_view method, std::string_view target,
                                 const Fields& fields = {}, std::string_view body = {});

  // Ends the sending side; the server sees the end of the stream.
  void ShutdownWrite() { wire_.ShutdownWrite(); }
  // The socket, to wait for a reply on many connections at once.
  int fd() const { return wire_.fd(); }
  // Whether the server closes the connection within `timeout` without
  // sending anything (more).
  bool WaitClosed(std::chrono::milliseconds timeout) { return wire_.WaitClosed(timeout); }

 private:
  explicit TestClient(http::testing::TestClient wire) : wire_(std::move(wire)) {}

  http::testing::TestClient wire_;
};

// What a test may change before the server starts.
struct TestServerOptions {
  // Called with the configuration (paths already below the temporary folder,
  // listen 127.0.0.1:0) before anything is made from it.
  std::function<void(config::Config&)> config{};
  // The parts of the file tree tests replace.
  vfs::TestHooks vfs{};
  // The system calls of the tree operations; the real ones when null.
  tree::Disk* disk = nullptr;
  // The clock of the server (login flows, throttling, caches); the real one
  // when null. It must outlive the TestServer.
  const Clock* clock = nullptr;
  // The programs that make previews; the real ones when not given.
  std::optional<preview::Renderers> renderers{};
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  // Stops the listener and the preview pre-generation, then destroys the
  // server, previews, tree and store.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Creates an account with its folders; fails the test when it cannot.
  void AddUser(std::string_view name, std::string_view password, bool admin = false);

  // A new connection (the test fails at once when it cannot connect).
  TestClient Connect();
  // One request on a new connection; a transport error fails the test and
  // gives a reply with status 0.
  Reply Do(std::string_view method, std::string_view target, const Fields& fields = {},
           std::string_view body = {});

  const std::string& Addr() const { return http_->Addr(); }
  const std::string& Root() const { return dir_.path(); }
  const config::Config& cfg() const { return cfg_; }
  store::Store& st() { return *st_; }
  vfs::VFS& fs() { return *fs_; }
  preview::Manager& pv() { return *pv_; }
  Server& srv() { return *srv_; }

 private:
  store::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<vfs::VFS> fs_;
  std::unique_ptr<preview::Manager> pv_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<http::testing::TestServer> http_;
};

// Open file descriptors of this process.
int CountOpenFds();

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The text of the first element `tag` ("oc:fileid") at or after `from` in an
// XML body, up to the next end tag; "<missing>" when there is none.
std::string TextOf(const std::string& body, std::string_view tag, size_t from = 0);

}  // namespace fh::server::testing
