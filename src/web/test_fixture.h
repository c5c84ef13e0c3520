// The fixture of the web interface's tests: the whole server in-process with
// its admin listener (where the web interface lives) on a second loopback
// port, a signed-in session and requests carrying it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/test_client.h"
#include "preview/fake_render.h"
#include "server/testing.h"
#include "util/clock.h"
#include "web/web.h"

namespace fh::web::testing {

using server::testing::Fields;
using server::testing::Reply;

class WebTest : public ::testing::Test {
 protected:
  WebTest() : ts_(options()) {
    admin_ = std::make_unique<http::testing::TestServer>(ts_.srv().AdminHandler(RegisterWeb));
    ts_.AddUser("alice", "secret-a");
    ts_.AddUser("bob", "secret-b");
  }

  // The server's options; the clock is the fixture's fake one.
  server::testing::TestServerOptions options() {
    server::testing::TestServerOptions o;
    o.clock = &clock_;
    o.config = [](config::Config& c) {
      c.AdminListen = "127.0.0.1:0";
      c.Preview.Pregen.clear();
    };
    o.renderers = render_->renderers();
    return o;
  }

  // One request to the admin listener on a new connection.
  Reply Admin(std::string_view method, std::string_view target, const Fields& fields = {},
              std::string_view body = {}) {
    auto c = server::testing::TestClient::Connect(admin_->Addr());
    EXPECT_TRUE(c.has_value());
    if (!c) return Reply{};
    auto reply = c->Do(method, target, fields, body);
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply ? std::move(*reply) : Reply{};
  }

  // Signs in through the login form; gives the cookie value ("" on failure).
  std::string Login(std::string_view user, std::string_view password) {
    Reply r = Admin("POST", "/cloud/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    "user=" + std::string(user) + "&password=" + std::string(password));
    const std::string set = r.headers.Get("Set-Cookie");
    const std::string prefix = "fernhold_web=";
    if (!set.starts_with(prefix)) return "";
    return set.substr(prefix.size(), set.find(';') - prefix.size());
  }

  // Signs in as alice and keeps her session for Get and Post.
  void SignIn() {
    cookie_ = Login("alice", "secret-a");
    ASSERT_FALSE(cookie_.empty());
    Reply me = Get("/cloud/api/me");
    ASSERT_EQ(me.status, 200) << me.body;
    csrf_ = nlohmann::json::parse(me.body).at("csrf").get<std::string>();
  }

  Reply Get(std::string_view target) {
    return Admin("GET", target, {{"Cookie", "fernhold_web=" + cookie_}});
  }
  Reply Post(std::string_view target, std::string_view body) {
    return Admin("POST", target,
                 {{"Cookie", "fernhold_web=" + cookie_},
                  {"X-CSRF-Token", csrf_},
                  {"Content-Type", "application/json"}},
                 body);
  }

  // The body of a reply as JSON (null when it is none).
  static nlohmann::json JSON(const Reply& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // A file or folder of a user on disk.
  std::string Real(std::string_view user, std::string_view path) {
    return ts_.fs().Real(user, path);
  }

  FakeClock clock_;
  // Renderers that write a tiny JPEG, for the previews.
  std::shared_ptr<preview::testing::FakeRender> render_ = preview::testing::FakeRender::Make();
  server::testing::TestServer ts_;
  std::unique_ptr<http::testing::TestServer> admin_;
  std::string cookie_, csrf_;
};

}  // namespace fh::web::testing
