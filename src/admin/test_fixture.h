// The fixture of the console's tests: the whole server in-process with its
// admin listener (console and web interface) on a second loopback port, an
// admin account and requests carrying its session.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "http/test_client.h"
#include "http/url.h"
#include "preview/fake_render.h"
#include "server/testing.h"
#include "util/clock.h"
#include "web/web.h"

namespace fh::admin::testing {

using server::testing::Fields;
using server::testing::Reply;

inline const Fields kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

class AdminTest : public ::testing::Test {
 protected:
  AdminTest() : ts_(options()), console_(std::make_unique<Console>(ts_.srv())) {
    admin_ = std::make_unique<http::testing::TestServer>(
        ts_.srv().AdminHandler(web::RegisterWeb, console_->Routes()));
    ts_.AddUser("root", "root-pass", /*admin=*/true);
    ts_.AddUser("alice", "alice-pass");
  }
  ~AdminTest() override {
    admin_.reset();
    console_.reset();
  }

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

  // Logs in through the form; the cookie value, "" when none was set.
  std::string Login(std::string_view user, std::string_view password) {
    Reply r = Admin("POST", "/admin/login", kForm,
                    "user=" + http::QueryEscape(user) + "&password=" + http::QueryEscape(password));
    const std::string set = r.headers.Get("Set-Cookie");
    const std::string prefix = "fernhold_admin=";
    if (!set.starts_with(prefix)) return "";
    return set.substr(prefix.size(), set.find(';') - prefix.size());
  }

  // Logs in as root and takes the anti-forgery token from the page.
  void SignIn() {
    cookie_ = Login("root", "root-pass");
    ASSERT_FALSE(cookie_.empty());
    Reply page = Page();
    ASSERT_EQ(page.status, 200);
    const std::string mark = "name=\"_csrf\" value=\"";
    const size_t at = page.body.find(mark);
    ASSERT_NE(at, std::string::npos) << page.body;
    csrf_ = page.body.substr(at + mark.size(), 32);
  }

  Reply Page(std::string_view target = "/admin") {
    return Admin("GET", target, {{"Cookie", "fernhold_admin=" + cookie_}});
  }

  // A form posted to an action with the session and its token.
  Reply Post(std::string_view action, std::string_view body) {
    Fields f = kForm;
    f.emplace_back("Cookie", "fernhold_admin=" + cookie_);
    std::string all = "_csrf=" + csrf_;
    if (!body.empty()) all += "&" + std::string(body);
    return Admin("POST", "/admin/" + std::string(action), f, all);
  }

  // The flash message a reply redirects with; "(none)" without one, and
  // "(status N)" when it is no redirect to the page.
  static std::string Flash(const Reply& r) {
    if (r.status != 303) return "(status " + std::to_string(r.status) + ")";
    const std::string loc = r.headers.Get("Location");
    if (loc == "/admin") return "(none)";
    if (!loc.starts_with("/admin?m=")) return "(to " + loc + ")";
    auto text = http::QueryUnescape(loc.substr(9));
    return text ? *text : "(bad escape)";
  }

  // Posts and gives the flash.
  std::string Do(std::string_view action, std::string_view body) {
    return Flash(Post(action, body));
  }

  FakeClock clock_;
  std::shared_ptr<preview::testing::FakeRender> render_ = preview::testing::FakeRender::Make();
  server::testing::TestServer ts_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<http::testing::TestServer> admin_;
  std::string cookie_, csrf_;
};

}  // namespace fh::admin::testing
