// The file-type icons on the main listener, as the desktop client asks for
// them.
#include <gtest/gtest.h>

#include <string>

#include "icons/icons.h"
#include "server/testing.h"

namespace fh::server {
namespace {

using testing::TestServer;

// Spelled out again because the server's own constant sits in an unnamed namespace in icons.cpp; a
// change to the served path there makes these tests fail.
constexpr std::string_view kPath = "/apps/theming/img/core/filetypes/";

// value() throws when the type has no icon, so a missing icon fails the test instead of turning
// into an empty expected body.
std::string svgOf(std::string_view type) { return std::string(icons::FindIcon(type).value()); }

TEST(FileTypeIconTest, KnownUnknownAndBadNames) {
  TestServer ts;
  // The body expected for every well-formed type without an icon, which ties the generic icon to
  // the one named "file".
  const std::string file = svgOf("file");
  struct Case {
    std::string name;  // below the path, with or without /index.php
    int status;
    std::string body;  // for 200
  };
  // The lengths 64 and 65 sit on either side of kMaxTypeName. Only one suffix is stripped:
  // "folder.svg.svg" leaves "folder.svg", whose dot is not an allowed character, hence 404.
  const Case cases[] = {
      {"folder.svg", 200, svgOf("folder")},
      {"x-office-document.svg", 200, svgOf("x-office-document")},
      {"application-pdf.svg?v=3", 200, svgOf("application-pdf")},  // the query plays no part
      {"file.svg", 200, file},
      // Well-formed names without an icon get the generic one.
      {"x-office-drawing.svg", 200, file},
      {"0.svg", 200, file},
      {std::string(64, 'a') + ".svg", 200, file},
      // Anything else is no icon.
      {std::string(65, 'a') + ".svg", 404, ""},
      {".svg", 404, ""},
      {"folder", 404, ""},
      {"folder.png", 404, ""},
      {"folder.svg.svg", 404, ""},
      {"Folder.svg", 404, ""},
      {"folder_shared.svg", 404, ""},
      {"folder%20.svg", 404, ""},
      {"sub/folder.svg", 404, ""},
      {"", 404, ""},
  };
  for (const Case& c : cases) {
    // Each name runs with and without the prefix, since the handler strips it before matching the
    // path.
    for (std::string_view prefix : {"/index.php", ""}) {
      const std::string target = std::string(prefix) + std::string(kPath) + c.name;
      auto r = ts.Do("GET", target);
      EXPECT_EQ(r.status, c.status) << target;
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.body) << target;
      }
    }
  }
}

TEST(FileTypeIconTest, HeadersHeadAndMethods) {
  TestServer ts;
  const std::string target = "/index.php" + std::string(kPath) + "folder-shared.svg";
  const std::string svg = svgOf("folder-shared");
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = ts.Do(method, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/svg+xml");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=604800");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    // Written as a literal, not as icons::kIconPolicy, so that a change to that constant has to be
    // made here too.
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'");
    // A HEAD reply must announce the length of the GET body although its own body is empty.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(svg.size()));
    EXPECT_EQ(r.body, std::string_view(method) == "GET" ? svg : "");
  }
  // The generic icon's reply carries the same fields.
  auto unknown = ts.Do("GET", std::string(kPath) + "x-none.svg");
  EXPECT_EQ(unknown.headers.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(unknown.headers.Get("Cache-Control"), "public, max-age=604800");

  for (const char* method : {"POST", "PUT", "DELETE", "PROPFIND"}) {
    // The method is checked before the path and type, so a name without an icon gets 405 as well,
    // not the generic icon.
    for (const std::string& t : {target, std::string(kPath) + "nothing-here.svg"}) {
      auto r = ts.Do(method, t);
      EXPECT_EQ(r.status, 405) << method << " " << t;
      EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD") << method << " " << t;
      EXPECT_EQ(r.body.find("<svg"), std::string::npos) << method << " " << t;
    }
  }
}

}  // namespace
}  // namespace fh::server
