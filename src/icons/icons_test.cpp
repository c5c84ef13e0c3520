/*
 * Checks the built-in icons as data and the mapping from content types to them. Each SVG goes
 * through expat, and what the parser reports is collected in a plain struct that the tests then
 * inspect. The mapping tests tie both halves together: a type name that the exact table or the
 * prefix rules can give must also have an icon.
 */
#include "icons/icons.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fh::icons {
namespace {

// The type names the Nextcloud clients ask for that must have an icon.
constexpr std::string_view kRequired[] = {
    "folder",
    "folder-shared",
    "folder-external",
    "file",
    "text",
    "text-code",
    "image",
    "video",
    "audio",
    "application-pdf",
    "x-office-document",
    "x-office-spreadsheet",
    "x-office-presentation",
    "package-x-generic",
};

// An icon stays small: a few hundred bytes, never an editor's export.
constexpr size_t kMaxIconBytes = 1024;

// What expat saw of one SVG: whether it parsed, the root's attributes, the
// element names, and anything that could run or load something.
struct parsed {
  bool ok = false;
  // Expat's message, set only when `ok` is false.
  std::string error;
  std::string root;
  std::string xmlns;
  std::string view_box;
  std::set<std::string> elements;
  // Entries have the form "element@attribute", such as "svg@onload", so that a failure names the
  // spot.
  std::vector<std::string> active;  // event handlers and references
};

// Parses the whole text in one call. The parser is created without namespace handling, so "xmlns"
// arrives as an ordinary attribute and prefixed names stay as written.
parsed parse(std::string_view svg) {
  parsed p;
  XML_Parser x = XML_ParserCreate("UTF-8");
  XML_SetUserData(x, &p);
  // Expat takes a plain function pointer, so the lambda captures nothing and reaches the result
  // through the user data set above.
  XML_SetStartElementHandler(x, [](void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& p = *static_cast<parsed*>(data);
    const std::string element(name);
    // Element names are not empty, so this holds for the first element alone. It is read before
    // p.root is filled in.
    const bool root = p.root.empty();
    if (root) p.root = element;
    p.elements.insert(element);
    // Names and values alternate, with a null pointer after the last pair, hence the step of two.
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      const std::string key(attrs[i]);
      if (root && key == "xmlns") p.xmlns = attrs[i + 1];
      if (root && key == "viewBox") p.view_box = attrs[i + 1];
      // Deliberately broad: any name that begins with "on" counts as a handler, and the search for
      // "href" also catches "xlink:href".
      if (key.starts_with("on") || key.find("href") != std::string::npos) {
        p.active.push_back(element + "@" + key);
      }
    }
  });
  // The final 1 marks the end of the input, so an SVG with an unclosed element fails instead of
  // waiting for more.
  p.ok = XML_Parse(x, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
  // The error code belongs to the parser and has to be read before the parser is freed.
  if (!p.ok) p.error = XML_ErrorString(XML_GetErrorCode(x));
  XML_ParserFree(x);
  return p;
}

// Looks up the required names first, then examines each icon listed, including those that are not
// required.
TEST(IconsTest, EveryIconIsSmallWellFormedSVG) {
  for (std::string_view type : kRequired) EXPECT_TRUE(FindIcon(type).has_value()) << type;
  ASSERT_FALSE(Icons().empty());
  // Only drawing: no script, style, image, link or foreign content.
  const std::set<std::string> drawing = {"svg", "path", "rect", "circle"};
  std::set<std::string_view> types;
  for (const Icon& icon : Icons()) {
    SCOPED_TRACE(std::string(icon.type));
    // insert reports false for a name already in the set. FindIcon returns the first match, so a
    // second icon of that name could never be served.
    EXPECT_TRUE(types.insert(icon.type).second) << "listed twice";
    EXPECT_EQ(FindIcon(icon.type), icon.svg);
    EXPECT_TRUE(icon.svg.starts_with("<svg ")) << icon.svg.substr(0, 20);
    EXPECT_LE(icon.svg.size(), kMaxIconBytes);
    const parsed p = parse(icon.svg);
    // Stops the test here, as the fields checked below mean little after a failed parse.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.root, "svg");
    EXPECT_EQ(p.xmlns, "http://www.w3.org/2000/svg");
    // The root attribute is compared as text, so the same box written with other spacing would
    // fail.
    EXPECT_EQ(p.view_box, "0 0 32 32");
    for (const std::string& e : p.elements) EXPECT_TRUE(drawing.contains(e)) << e;
    // front() is evaluated only when the check fails, and then the list has at least one entry.
    EXPECT_TRUE(p.active.empty()) << p.active.front();
  }
}

// Near misses of real names: a file suffix, other letter case, stray blanks and path pieces. The
// lookup must not normalize any of them.
TEST(IconsTest, UnknownTypesHaveNoIcon) {
  for (std::string_view type : {"", "folder.svg", "Folder", "FOLDER", "x-office-drawing", " file",
                                "file ", "../file", "folder/"}) {
    EXPECT_FALSE(FindIcon(type).has_value()) << "'" << type << "'";
  }
}

TEST(IconsTest, TypeForMime) {
  struct Case {
    std::string_view mime;
    bool dir;
    std::string_view type;
  };
  const Case cases[] = {
      {"", true, "folder"},
      {"image/png", true, "folder"},  // a folder whatever its name says
      {"image/jpeg", false, "image"},
      {"image/svg+xml", false, "image"},
      {"IMAGE/HEIC", false, "image"},
      {"video/mp4", false, "video"},
      {"video/quicktime", false, "video"},
      {"audio/mpeg", false, "audio"},
      {"application/pdf", false, "application-pdf"},
      {"  Application/PDF ; name=x", false, "application-pdf"},
      {"text/plain", false, "text"},
      {"text/plain; charset=utf-8", false, "text"},
      {"text/markdown", false, "text"},
      {"text/x-python", false, "text-code"},
      {"text/x-c++src", false, "text-code"},
      {"text/javascript; charset=utf-8", false, "text-code"},
      {"application/json", false, "text-code"},
      {"application/x-sh", false, "text-code"},
      {"application/msword", false, "x-office-document"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", false,
       "x-office-document"},
      {"application/vnd.oasis.opendocument.text", false, "x-office-document"},
      {"application/vnd.ms-excel", false, "x-office-spreadsheet"},
      {"application/vnd.oasis.opendocument.spreadsheet", false, "x-office-spreadsheet"},
      {"text/csv", false, "x-office-spreadsheet"},  // before the text/* rule
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", false,
       "x-office-presentation"},
      {"application/zip", false, "package-x-generic"},
      {"application/gzip", false, "package-x-generic"},
      {"application/x-7z-compressed", false, "package-x-generic"},
      {"application/octet-stream", false, "file"},
      {"", false, "file"},
      {"image", false, "file"},        // no subtype
      {"imagery/png", false, "file"},  // a prefix of the word is not the type
      {"application/pdfx", false, "file"},
      {"x-image/png", false, "file"},
      {"application/vnd.oasis.opendocument.text-template", false, "file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeForMime(c.mime, c.dir), c.type) << "'" << c.mime << "' dir=" << c.dir;
  }
  // Whatever the exact table gives is a type with an icon.
  for (const MimeType& m : ExactTypes()) {
    // Fails for a row that its own lookup cannot reach: one written with capitals, since the input
    // is lowered first, or one behind a row with the same content type and another icon type.
    EXPECT_EQ(TypeForMime(m.mime, false), m.type) << m.mime;
    EXPECT_TRUE(FindIcon(m.type).has_value()) << m.type;
  }
  // The names that TypeForMime gives outside the exact table, from the folder flag, the prefix
  // rules and the generic fallback.
  for (std::string_view t : {"folder", "image", "video", "audio", "text-code", "text", "file"}) {
    EXPECT_TRUE(FindIcon(t).has_value()) << t;
  }
}

}  // namespace
}  // namespace fh::icons
