/*
 * Runs the media type lookup, the extension scan and the disposition builder over tables of inputs
 * and exact expected outputs. Only the system table test depends on the machine, as it reads
 * /etc/mime.types.
 */
#include "http/mime.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace fh::http {
namespace {

TEST(MimeTest, BuiltinTypes) {
  struct Case {
    std::string_view ext, want;
  };
  // Covers the optional dot, mixed letter case, and the inputs that must give "": nothing, a lone
  // dot and an unknown extension.
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".Jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {"", ""},
      {".", ""},
      {".no-such-extension-here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(MimeTest, SystemTableFillsTheGaps) {
  // Without the file the lookups below would give "", so the test is skipped rather than failed.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
  // Types that only the system table knows; text types gain a charset.
  EXPECT_EQ(TypeByExtension(".odt"), "application/vnd.oasis.opendocument.text");
  // The charset is added while the file is loaded, not taken from it.
  EXPECT_EQ(TypeByExtension(".ics"), "text/calendar; charset=utf-8");
}

TEST(MimeTest, Extension) {
  EXPECT_EQ(Extension("photo.JPG"), ".JPG");
  EXPECT_EQ(Extension("/a/b/archive.tar.gz"), ".gz");
  // The dot belongs to a directory, and the scan stops at the slash before reaching it.
  EXPECT_EQ(Extension("/a.dir/file"), "");
  EXPECT_EQ(Extension("noext"), "");
  // A dot at the very end counts as an extension.
  EXPECT_EQ(Extension("trailing."), ".");
}

TEST(MimeTest, ContentDisposition) {
  struct Case {
    std::string_view kind, name, want;
  };
  // One row or more for each form: bare, quoted, percent-encoded and refused. The literal with
  // "Gr" is split before the "e" because a hex escape would otherwise take that letter as another
  // digit.
  const Case cases[] = {
      {"attachment", "report.pdf", "attachment; filename=report.pdf"},
      {"Inline", "a b.txt", "inline; filename=\"a b.txt\""},
      {"attachment", "say \"hi\"\\.txt", "attachment; filename=\"say \\\"hi\\\"\\\\.txt\""},
      {"attachment", "dir/x;y.txt", "attachment; filename=\"dir/x;y.txt\""},
      {"attachment",
       "Gr\xc3\xbc\xc3\x9f"
       "e 100%.txt",
       "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe%20100%25.txt"},
      {"attachment", "\xe6\x97\xa5'*.txt", "attachment; filename*=utf-8''%E6%97%A5%27%2A.txt"},
      {"bad kind", "x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.kind, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace fh::http
