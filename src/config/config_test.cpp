/*
 * Exercises configuration loading end to end: JSON text is written to a temporary directory,
 * passed through Load, and the resulting Config or the failure message is compared with the
 * expected one. The fixture owns that directory and offers the helpers that write and load; two
 * prefix tests skip Load and call the Config methods on a record built by hand. Load stops at the
 * first problem it meets, so a row meant to fail has to be valid for every check that runs before
 * the one it targets. Expected defaults, limits and reserved segments are literals here, so
 * changing them in the code means changing them here too.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace fh::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives each test a fresh directory, so one test never sees another's config.json. Within a single
// test the default file name is reused, and every Write replaces the text before it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "config_test.XXXXXX";
    // mkdtemp replaces the six X in the buffer itself, so `tmpl` names the real directory only
    // after this call and must be copied to dir_ afterwards. If creation fails, the assertion
    // returns before dir_ is set and gtest skips the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a filesystem error through `ec` instead of throwing, so a
    // directory that cannot be removed does not turn a passing test into a failing one.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes `text` to a file in the test's directory and returns its path.
  std::string Write(std::string_view text, std::string_view name = "config.json") {
    std::string path = dir_ + "/" + std::string(name);
    // Truncation matters because the loops below write rows of different lengths to the same name:
    // without it the tail of a longer row would remain behind a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer. Only then does good() tell whether the text reached the file,
    // and only then does Load, which opens the path through its own descriptor, see all of it.
    out.close();
    EXPECT_TRUE(out.good()) << "writing " << path;
    return path;
  }

  // The file is read completely before Load returns, so a result stays valid when the next call
  // overwrites config.json.
  Result<Config> LoadText(std::string_view text) { return Load(Write(text)); }

  // The message of a load that must fail; records a failure when it succeeds.
  std::string LoadError(std::string_view text) {
    Result<Config> got = LoadText(text);
    // ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void. The
    // empty string handed back then fails the caller's comparison as well, and the caller's loop
    // goes on to its next row.
    if (got.has_value()) {
      ADD_FAILURE() << "loading " << text << " succeeded";
      return "";
    }
    return got.error().message();
  }

  // Set by SetUp, without a trailing slash. Tests also build expected error messages from it.
  std::string dir_;
};

// Takes the defaults through Load instead of using a bare Config{}, so the record has been through
// the same trimming, path cleaning and corrections as the results it is compared with.
Config Defaults() {
  Result<Config> c = Load("");
  // The operands after << are evaluated only when the check fails, so error() is not called on a
  // successful result. The same pattern is relied on throughout these tests.
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c.value_or(Config{});
}

// Pins every default as a literal. Tests that compare with Defaults() would silently follow a
// changed default, so this is the place where such a change shows. An empty path makes Load skip
// reading and decoding, but validation still runs.
TEST_F(ConfigTest, NoFileGivesDefaults) {
  Result<Config> got = Load("");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = *got;
  EXPECT_EQ(c.Listen, "127.0.0.1:8085");
  EXPECT_EQ(c.BaseURL, "");
  EXPECT_TRUE(c.TrustProxy);
  EXPECT_TRUE(c.TrustedProxies.empty());
  EXPECT_EQ(c.DBPath, "/opt/var/fernhold/fernhold.db");
  EXPECT_EQ(c.DataDir, "/opt/var/fernhold/data");
  EXPECT_EQ(c.CacheDir, "/opt/var/fernhold/cache");
  EXPECT_EQ(c.ProductName, "Rivu Rivev");
  EXPECT_EQ(c.MemLimitMB, 160);
  EXPECT_EQ(c.GCPercent, 50);
  EXPECT_EQ(c.RescanMinutes, 360);
  EXPECT_EQ(c.TrashDays, 30);
  EXPECT_EQ(c.MaxConnectionsPerClient, 512);
  EXPECT_EQ(c.MaxRequestsPerClient, 64);
  EXPECT_EQ(c.MinTransferRate, 1024);
  EXPECT_FALSE(c.AccessLog);
  EXPECT_EQ(c.AdminListen, "");
  EXPECT_EQ(c.AdminURL, "");
  EXPECT_EQ(c.WebPath, "/cloud");
  EXPECT_TRUE(c.Preview.Enabled);
  EXPECT_EQ(c.Preview.Workers, 1);
  EXPECT_EQ(c.Preview.Pregen, std::vector<int64_t>{512});
  EXPECT_EQ(c.Preview.FFmpeg, "ffmpeg");
  EXPECT_EQ(c.Preview.HeifConvert, "heif-convert");
  EXPECT_EQ(c.Preview.Pdftoppm, "pdftoppm");
  EXPECT_EQ(c.Preview.Nice, 10);
  EXPECT_EQ(c.Preview.TimeoutSec, 90);
  EXPECT_EQ(c.Preview.Quality, 5);
  EXPECT_TRUE(c.Preview.ExcludeExt.empty());
  EXPECT_EQ(c.Preview.MemoryMB, 512);
  EXPECT_EQ(c.AdminPrefix(), "/admin");
  EXPECT_EQ(c.WebPrefix(), "/cloud");
}

// Files whose every value is absent, null or unknown give the defaults.
TEST_F(ConfigTest, AbsentNullAndUnknownKeysKeepDefaults) {
  const Config defaults = Defaults();
  // lookup() treats null as not given, so nothing is decoded for it: a null "preview" leaves the
  // whole object alone, and nulls inside it leave single settings alone. Unknown keys such as
  // "listn" or the nested "extra" are never looked up, so the type of their value does not matter.
  const std::string_view cases[] = {
      "{}",
      " \n{ }\n",
      R"({"listen": null, "trust_proxy": null, "trash_days": null, "preview": null})",
      R"({"preview": {"pregen": null, "quality": null, "exclude_ext": null}})",
      R"({"preview": {}})",
      R"({"listn": "x", "extra": {"a": [1, "b"]}, "preview": {"colour": 3}})",
  };
  for (std::string_view text : cases) {
    // All rows run through the same assertion lines, so the trace is what tells which text a
    // failure belongs to.
    SCOPED_TRACE(text);
    Result<Config> got = LoadText(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares whole records through the defaulted operator==, so a field added to Config later is
    // covered without touching this test.
    EXPECT_EQ(*got, defaults);
  }
}

// Each value in the text differs from its default, so a key that is not decoded, or that lands in
// the wrong field, breaks the comparison. Settings the text leaves out, trusted_proxies and
// preview.memory_mb, must come back with their defaults.
TEST_F(ConfigTest, FileSetsEveryField) {
  Result<Config> got = LoadText(R"({
    "listen": "0.0.0.0:9000",
    "base_url": "https://files.example.org",
    "trust_proxy": false,
    "db_path": "/srv/fh/db.sqlite",
    "data_dir": "/srv/fh/data",
    "cache_dir": "/srv/fh/cache",
    "product_name": "My Files",
    "mem_limit_mb": 512,
    "gc_percent": 80,
    "rescan_minutes": 0,
    "trash_days": -1,
    "access_log": true,
    "admin_listen": "127.0.0.1:83",
    "admin_url": "http://192.168.1.1:83/console",
    "web_path": "/files",
    "max_connections_per_client": 20,
    "max_requests_per_client": 0,
    "min_transfer_rate": 500,
    "preview": {
      "enabled": false,
      "workers": 3,
      "pregen": [256, 1024],
      "ffmpeg": "/usr/bin/ffmpeg",
      "heif_convert": "/usr/bin/heif-convert",
      "pdftoppm": "/usr/bin/pdftoppm",
      "nice": 0,
      "timeout_sec": 30,
      "quality": 7,
      "exclude_ext": ["mkv", "iso"]
    }
  })");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Designated initializers have to follow the declaration order of the members in Config and
  // PreviewSettings, or this does not compile. A member left out takes its default member
  // initializer.
  const Config want{
      .Listen = "0.0.0.0:9000",
      .BaseURL = "https://files.example.org",
      .TrustProxy = false,
      .DBPath = "/srv/fh/db.sqlite",
      .DataDir = "/srv/fh/data",
      .CacheDir = "/srv/fh/cache",
      .ProductName = "My Files",
      .MemLimitMB = 512,
      .GCPercent = 80,
      .RescanMinutes = 0,
      .TrashDays = -1,
      .AccessLog = true,
      .AdminListen = "127.0.0.1:83",
      .AdminURL = "http://192.168.1.1:83/console",
      .WebPath = "/files",
      .MaxConnectionsPerClient = 20,
      .MaxRequestsPerClient = 0,
      .MinTransferRate = 500,
      .Preview =
          {
              .Enabled = false,
              .Workers = 3,
              .Pregen = {256, 1024},
              .FFmpeg = "/usr/bin/ffmpeg",
              .HeifConvert = "/usr/bin/heif-convert",
              .Pdftoppm = "/usr/bin/pdftoppm",
              .Nice = 0,
              .TimeoutSec = 30,
              .Quality = 7,
              .ExcludeExt = {"mkv", "iso"},
          },
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->AdminPrefix(), "/console");
  EXPECT_EQ(got->WebPrefix(), "/files");
}

// Follows lookup() through keys that compete for one setting. With "LISTEN" before "listen", the
// scan first remembers the folded match, then meets the exact key, replaces the match and stops.
// Without an exact key the scan runs to the end and each folded match replaces the one before.
TEST_F(ConfigTest, KeyMatching) {
  struct Case {
    std::string_view text;
    // Load does not check the form of the listen address, so plain words can mark which key
    // supplied the value.
    std::string_view listen;
  };
  const Case cases[] = {
      {R"({"listen": "exact"})", "exact"},
      {R"({"Listen": "folded"})", "folded"},
      {R"({"LISTEN": "folded"})", "folded"},
      // The exact key wins wherever it stands.
      {R"({"listen": "exact", "LISTEN": "folded"})", "exact"},
      {R"({"LISTEN": "folded", "listen": "exact"})", "exact"},
      // Even a null written exactly wins; it keeps the default.
      {R"({"listen": null, "Listen": "folded"})", "127.0.0.1:8085"},
      // Among keys that differ only in case, the last one written wins.
      {R"({"LISTEN": "first", "Listen": "last"})", "last"},
      // A repeated key: the last value counts.
      {R"({"listen": "first", "listen": "last"})", "last"},
      // Case folding is ASCII only and a near miss is just an unknown key.
      {R"({"lısten": "dotless", "listen_": "x", " listen": "y"})", "127.0.0.1:8085"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> got = LoadText(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Listen, c.listen);
  }

  // Folding applies to the preview object and to the keys inside it.
  Result<Config> got = LoadText(R"({"PREVIEW": {"Quality": 7, "EXCLUDE_EXT": ["iso"]}})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Preview.Quality, 7);
  EXPECT_EQ(got->Preview.ExcludeExt, std::vector<std::string>{"iso"});
}

// Decoding writes into a PreviewSettings that already holds the defaults, one key at a time, so a
// lone "quality" leaves the rest as they were. A list is built separately and then replaces the
// old one: [256, 1024] drops the default 512, [] leaves no sizes at all, and the repeated 512 in
// [512, 512, 64] is kept, in order.
TEST_F(ConfigTest, PreviewMergesIntoDefaultsAndListsReplaceWhole) {
  struct Case {
    std::string_view text;
    PreviewSettings want;
  };
  const Case cases[] = {
      {R"({"preview": {"quality": 7}})", {.Quality = 7}},
      {R"({"preview": {"pregen": [256, 1024]}})", {.Pregen = {256, 1024}}},
      {R"({"preview": {"pregen": []}})", {.Pregen = {}}},
      {R"({"preview": {"pregen": [512, 512, 64]}})", {.Pregen = {512, 512, 64}}},
      {R"({"preview": {"exclude_ext": ["mkv", ""]}})", {.ExcludeExt = {"mkv", ""}}},
      {R"({"preview": {"enabled": false, "nice": -5}})", {.Enabled = false, .Nice = -5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> got = LoadText(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Preview, c.want);
    // Putting the default preview back into a copy leaves only the other settings to compare,
    // which shows that keys inside the object do not reach the top level.
    Config rest = *got;
    rest.Preview = PreviewSettings{};
    EXPECT_EQ(rest, Defaults()) << "settings outside preview changed";
  }
}

// Some numbers are refused for less obvious reasons. 3e1 is whole but parsed as floating point, so
// it is reported as 30.0. 9223372036854775808 still fits an unsigned 64-bit value and gets the
// "does not fit" message, while -9223372036854775809 fits no integer type, becomes floating point
// and is reported as the wrong type; that row stops before the digits.
TEST_F(ConfigTest, DecodeErrorsNameFileAndKey) {
  struct Case {
    std::string_view text;
    // Matched as a substring because the text for malformed JSON comes from the parser library,
    // which adds its own position and context around these words.
    std::string_view want;  // part of the message after "<path>: "
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {R"({"listen": )", "unexpected end of input"},
      {R"({"listen": "a",})", "syntax error"},
      {R"({"listen": "a"} x)", "syntax error"},
      {R"({listen: "a"})", "syntax error"},
      {"[]", "the top level must be an object, not a list"},
      {"null", "the top level must be an object, not null"},
      {R"("x")", "the top level must be an object, not a string"},
      {R"({"trash_days": "30"})", "trash_days must be an integer, not a string"},
      {R"({"trash_days": 1.5})", "trash_days must be an integer, not the number 1.5"},
      {R"({"trash_days": 30.0})", "trash_days must be an integer, not the number 30.0"},
      {R"({"trash_days": 3e1})", "trash_days must be an integer, not the number 30.0"},
      {R"({"trash_days": true})", "trash_days must be an integer, not a boolean"},
      {R"({"trash_days": 9223372036854775808})",
       "trash_days 9223372036854775808 does not fit in a 64-bit integer"},
      {R"({"trash_days": -9223372036854775809})", "trash_days must be an integer, not the number"},
      // A key matched without regard to case is named as the setting it sets.
      {R"({"TRASH_DAYS": "30"})", "trash_days must be an integer, not a string"},
      {R"({"listen": 8085})", "listen must be a string, not the number 8085"},
      {R"({"trust_proxy": "yes"})", "trust_proxy must be true or false, not a string"},
      {R"({"access_log": 1})", "access_log must be true or false, not the number 1"},
      {R"({"preview": []})", "preview must be an object, not a list"},
      {R"({"preview": true})", "preview must be an object, not a boolean"},
      {R"({"preview": {"quality": "7"}})", "preview.quality must be an integer, not a string"},
      {R"({"preview": {"pregen": 512}})", "preview.pregen must be a list, not the number 512"},
      {R"({"preview": {"pregen": [256, "1024"]}})",
       "preview.pregen[1] must be an integer, not a string"},
      {R"({"preview": {"pregen": [null]}})", "preview.pregen[0] must be an integer, not null"},
      {R"({"preview": {"exclude_ext": "mkv"}})",
       "preview.exclude_ext must be a list, not a string"},
      {R"({"preview": {"exclude_ext": ["mkv", 3]}})",
       "preview.exclude_ext[1] must be a string, not the number 3"},
  };
  // The name Write uses by default, so every message from LoadError has to start with this path.
  const std::string path = dir_ + "/config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string msg = LoadError(c.text);
    EXPECT_THAT(msg, StartsWith(path + ": "));
    EXPECT_THAT(msg, HasSubstr(c.want));
    EXPECT_THAT(msg, Not(HasSubstr("json.exception"))) << "library tag left in";
  }
}

TEST_F(ConfigTest, ReadErrorsAreTheSystemError) {
  const std::string missing = dir_ + "/missing.json";
  Result<Config> got = Load(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");
  // The kind of the error must survive along with its text, so that a caller can recognise a
  // missing file without comparing messages.
  EXPECT_TRUE(got.error().Is(ErrorKind::kNotExist));

  // Opening a directory read-only succeeds and the first read() fails, which is why this message
  // starts with "read" and the one for the missing file with "open".
  got = Load(dir_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + dir_ + ": Is a directory");

  // A path to something endless is refused instead of read into memory.
  got = Load("/dev/zero");
  // The device never reports an end. With a 16384-byte buffer, 64 full reads give exactly 1048576
  // bytes, which is still allowed; the next read goes over the limit and ends the loop.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read /dev/zero: larger than 1048576 bytes");
}

// Load changes the two stored addresses themselves and removes every trailing slash, not just one.
// web_path is different: it stays as written in the record, and only WebPrefix() normalises it.
TEST_F(ConfigTest, TrailingSlashesRemovedFromURLs) {
  Result<Config> got =
      LoadText(R"({"base_url": "https://h/files///", "admin_url": "http://h:83/console/"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->BaseURL, "https://h/files");
  EXPECT_EQ(got->AdminURL, "http://h:83/console");
  EXPECT_EQ(got->AdminPrefix(), "/console");
}

// Only the ends are trimmed: "/a//b/" loses its last slash but keeps the double one inside. A
// value made up of slashes alone has nothing left after trimming and gives the default prefix.
TEST(PrefixTest, WebPrefix) {
  struct Case {
    std::string_view web_path;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "/cloud"},   {"/", "/cloud"}, {"///", "/cloud"},    {"files/", "/files"},
      {"a/b/", "/a/b"}, {"//x//", "/x"}, {"/cloud", "/cloud"}, {"/a//b/", "/a//b"},
  };
  for (const Case& c : cases) {
    Config cfg{.WebPath = std::string(c.web_path)};
    EXPECT_EQ(cfg.WebPrefix(), c.want) << "web_path " << c.web_path;
  }
}

// AdminPrefix() trims slashes itself, so it also works on a record that never went through Load,
// as here. It cannot report an error: an address that does not parse yields the default prefix,
// and refusing such an address is left to Load.
TEST(PrefixTest, AdminPrefix) {
  struct Case {
    std::string_view admin_url;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "/admin"},
      {"http://host:83", "/admin"},
      {"http://host:83/", "/admin"},
      {"http://host:83///", "/admin"},
      {"http://host:83/console/", "/console"},
      {"http://host:83/a/b//", "/a/b"},
      {"http://host/a%20b", "/a b"},   // the decoded path
      {"http://host/%zz", "/admin"},   // does not parse
      {"http://host:8x/x", "/admin"},  // does not parse
  };
  for (const Case& c : cases) {
    Config cfg{.AdminURL = std::string(c.admin_url)};
    EXPECT_EQ(cfg.AdminPrefix(), c.want) << "admin_url " << c.admin_url;
  }
}

// The segments the protocol endpoints own, written out here so that a change
// to the list in the code shows up as a failure.
constexpr std::string_view kReserved[] = {
    "remote.php", "ocs", "index.php", "login", "core", "apps", "status.php", "avatar",
};

TEST_F(ConfigTest, ReservedSegmentsRefusedAsEitherPrefix) {
  // The loop proves only that the segments listed above are refused. Comparing the counts also
  // catches a segment that was added to the code but not to the list here.
  ASSERT_EQ(std::size(kReserved), kReservedFirstSegments.size());
  for (std::string_view seg : kReserved) {
    SCOPED_TRACE(seg);
    const std::string s(seg);
    // The JSON is spliced together from raw string pieces; for "ocs" it reads {"web_path":
    // "/ocs/x"}. The added "/x" shows that the first segment alone decides.
    EXPECT_EQ(LoadError(R"({"web_path": "/)" + s + R"(/x"})"),
              "web_path \"/" + s + "/x\" is not allowed (it would hide a Nextcloud API path)");
    EXPECT_EQ(LoadError(R"({"admin_url": "http://h/)" + s + R"("})"),
              "admin_url path \"/" + s + "\" is not allowed (it would hide a Nextcloud API path)");

    // Comparison is exact: other case or a longer segment is a different path.
    std::string upper = s;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(LoadText(R"({"web_path": ")" + upper + R"("})").has_value());
    EXPECT_TRUE(LoadText(R"({"web_path": "/)" + s + R"(x"})").has_value());
    // A reserved name in second place is accepted, since firstSegment() sees just "x" here.
    EXPECT_TRUE(LoadText(R"({"admin_url": "http://h/x/)" + s + R"("})").has_value());
  }
}

// The two refusals quote different forms of the setting. The reserved-path message shows web_path
// as written, such as "/ocs/", while the overlap message shows the normalised prefix, so "admin/"
// appears there as "/admin".
TEST_F(ConfigTest, WebPathValidation) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty when the file is accepted
  };
  // Prefixes overlap only at a segment boundary. "/admin2" begins with "/admin", but the next
  // character is "2" and not "/", so it is accepted, as is "/cloudy" beside "/cloud". Either
  // prefix may be the outer one: "/c" contains "/c/admin". Two dots are refused anywhere, even
  // inside a name as in "a..b".
  const Case cases[] = {
      {R"({"web_path": "OCS"})", ""},
      {R"({"web_path": "/admin2"})", ""},
      {R"({"web_path": "/x/ocs"})", ""},
      {R"({"web_path": "/"})", ""},  // the default prefix
      {R"({"web_path": "remote.php"})",
       R"(web_path "remote.php" is not allowed (it would hide a Nextcloud API path))"},
      {R"({"web_path": "/ocs/"})",
       R"(web_path "/ocs/" is not allowed (it would hide a Nextcloud API path))"},
      {R"({"web_path": "//ocs"})",
       R"(web_path "//ocs" is not allowed (it would hide a Nextcloud API path))"},
      {R"({"web_path": "/x/../y"})",
       R"(web_path "/x/../y" is not allowed (it would hide a Nextcloud API path))"},
      {R"({"web_path": "a..b"})",
       R"(web_path "a..b" is not allowed (it would hide a Nextcloud API path))"},
      {R"({"web_path": ".."})",
       R"(web_path ".." is not allowed (it would hide a Nextcloud API path))"},
      // Overlap with the default admin prefix.
      {R"({"web_path": "/admin"})",
       R"(web_path "/admin" and the admin path "/admin" must not overlap)"},
      {R"({"web_path": "admin/"})",
       R"(web_path "/admin" and the admin path "/admin" must not overlap)"},
      {R"({"web_path": "/admin/x"})",
       R"(web_path "/admin/x" and the admin path "/admin" must not overlap)"},
      // Overlap with a configured admin prefix, in either direction.
      {R"({"admin_url": "http://h/console", "web_path": "/admin"})", ""},
      {R"({"admin_url": "http://h/console", "web_path": "/console/files"})",
       R"(web_path "/console/files" and the admin path "/console" must not overlap)"},
      {R"({"admin_url": "http://h/c/admin", "web_path": "/c"})",
       R"(web_path "/c" and the admin path "/c/admin" must not overlap)"},
      {R"({"admin_url": "http://h/cloud"})",
       R"(web_path "/cloud" and the admin path "/cloud" must not overlap)"},
      {R"({"admin_url": "http://h/cloudy", "web_path": "/cloud"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> got = LoadText(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // Fatal, so that error() is not read from a result that holds a Config. It also ends the
      // test, leaving later rows unchecked.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Two stages are covered. First the form of the address: scheme, host, and no query or fragment,
// where a bare "?" with nothing after it already counts as a query. Then the path, by the same
// rule as web_path but after percent-decoding, so "%6Fcs" is refused as "ocs". The upper-case
// scheme passes only because ParseURL hands it over in lower case: the validator compares it
// exactly with "http" and "https".
TEST_F(ConfigTest, AdminURLValidation) {
  const std::string kLook = " must look like http://192.168.1.1:83/admin";
  struct Case {
    std::string_view admin_url;
    // Owns its text, unlike the view beside it: many rows build the message by appending kLook,
    // and a view of that temporary string would dangle.
    std::string error;  // empty when the file is accepted
  };
  const Case cases[] = {
      {"http://192.168.1.1:83/admin", ""},
      {"https://admin.example.org", ""},
      {"http://[::1]:83/console", ""},
      {"HTTP://h/console", ""},  // schemes are case-insensitive
      {"ftp://h/admin", R"(admin_url "ftp://h/admin")" + kLook},
      {"http:///admin", R"(admin_url "http:///admin")" + kLook},
      {"http://:83/admin", R"(admin_url "http://:83/admin")" + kLook},
      {"http:h/admin", R"(admin_url "http:h/admin")" + kLook},
      {"h:83/admin", R"(admin_url "h:83/admin")" + kLook},
      {"/admin", R"(admin_url "/admin")" + kLook},
      {"//h/admin", R"(admin_url "//h/admin")" + kLook},
      {"http://h/admin?x=1", R"(admin_url "http://h/admin?x=1")" + kLook},
      {"http://h/admin?", R"(admin_url "http://h/admin?")" + kLook},
      {"http://h/admin#top", R"(admin_url "http://h/admin#top")" + kLook},
      {"http://h/%zz", R"(admin_url "http://h/%zz")" + kLook},
      {"http://h h/admin", R"(admin_url "http://h h/admin")" + kLook},
      {"http://h/ocs",
       R"(admin_url path "/ocs" is not allowed (it would hide a Nextcloud API path))"},
      {"http://h/ocs/v2",
       R"(admin_url path "/ocs/v2" is not allowed (it would hide a Nextcloud API path))"},
      {"http://h/a/../b",
       R"(admin_url path "/a/../b" is not allowed (it would hide a Nextcloud API path))"},
      // An escaped ".." is caught in the decoded path.
      {"http://h/%2e%2e/x",
       R"(admin_url path "/../x" is not allowed (it would hide a Nextcloud API path))"},
      {"http://h/%6Fcs",
       R"(admin_url path "/ocs" is not allowed (it would hide a Nextcloud API path))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin_url);
    Result<Config> got = LoadText(R"({"admin_url": ")" + std::string(c.admin_url) + R"("})");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Both settings are wrong here and the admin address must be the one reported. The order matters
// because the web_path check compares against AdminPrefix(), which falls back to "/admin" without
// complaint when the address does not parse.
TEST_F(ConfigTest, AdminURLCheckedBeforeWebPath) {
  EXPECT_EQ(LoadError(R"({"admin_url": "ftp://h/x", "web_path": "/ocs"})"),
            R"(admin_url "ftp://h/x" must look like http://192.168.1.1:83/admin)");
}

// These two settings are corrected where other integers out of range are refused. Workers of 0 or
// less become 1, with no upper limit, so 1000 stays. A quality outside 2 to 31 becomes 5, not the
// nearest bound: 32 gives 5 and not 31.
TEST_F(ConfigTest, WorkersAndQualityCorrected) {
  struct Case {
    int64_t workers, quality;
    int64_t want_workers, want_quality;
  };
  const Case cases[] = {
      {1, 2, 1, 2},   {4, 31, 4, 31}, {0, 1, 1, 5},          {-3, 32, 1, 5},
      {64, 0, 64, 5}, {2, -7, 2, 5},  {1000, 1000, 1000, 5},
  };
  for (const Case& c : cases) {
    std::string text = R"({"preview": {"workers": )" + std::to_string(c.workers) +
                       R"(, "quality": )" + std::to_string(c.quality) + "}}";
    SCOPED_TRACE(text);
    Result<Config> got = LoadText(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Preview.Workers, c.want_workers);
    EXPECT_EQ(got->Preview.Quality, c.want_quality);
  }
}

TEST_F(ConfigTest, StoragePaths) {
  // Empties one path at a time while the other two keep their defaults. The message names all
  // three settings whichever one is empty, so the key is added to the failure output.
  for (std::string_view key : {"db_path", "data_dir", "cache_dir"}) {
    EXPECT_EQ(LoadError(R"({")" + std::string(key) + R"(": ""})"),
              "db_path, data_dir and cache_dir must be set")
        << key;
  }
  Result<Config> got =
      LoadText(R"({"db_path": "/srv//fh/../db/./fh.db", "data_dir": "data/x/", "cache_dir": "/"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Cleaning works on the text alone: the double slash collapses, "fh/.." cancels out and "."
  // disappears, which leaves "/srv/db/fh.db". The root directory below is the one path that keeps
  // its final slash.
  EXPECT_EQ(got->DBPath, "/srv/db/fh.db");
  EXPECT_EQ(got->DataDir, std::filesystem::current_path().string() + "/data/x");
  EXPECT_EQ(got->CacheDir, "/");
  // Relative to the working directory, so that no path handed to a renderer
  // can start with "-".
  got = LoadText(R"({"data_dir": "-data", "cache_dir": "./c/../-cache"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->DataDir, std::filesystem::current_path().string() + "/-data");
  // The path is cleaned before it is made absolute: "./c/../-cache" first becomes "-cache" and is
  // then joined to the working directory.
  EXPECT_EQ(got->CacheDir, std::filesystem::current_path().string() + "/-cache");
}

// Values below 1 get a message of their own because Load tests for them before the general range
// check. A value that is too large passes that test and gets the common "out of range" wording, as
// 86401 shows.
TEST_F(ConfigTest, PreviewTimeoutMustBePositive) {
  for (int64_t bad : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(LoadError(R"({"preview": {"timeout_sec": )" + std::to_string(bad) + "}}"),
              "preview.timeout_sec must be at least 1 (seconds one rendering may take), not " +
                  std::to_string(bad));
  }
  for (int64_t ok : {1, 86400}) {
    Result<Config> got = LoadText(R"({"preview": {"timeout_sec": )" + std::to_string(ok) + "}}");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Preview.TimeoutSec, ok);
  }
  EXPECT_EQ(LoadError(R"({"preview": {"timeout_sec": 86401}})"),
            "preview.timeout_sec 86401 is out of range (1 to 86400)");
}

TEST_F(ConfigTest, TrustedProxiesAreAddressesOrRanges) {
  Result<Config> ok =
      LoadText(R"({"trusted_proxies": ["192.168.1.10", "10.0.0.0/8", "fd00::/8"]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Load parses the entries only to check them; the record keeps the strings exactly as written.
  EXPECT_EQ(ok->TrustedProxies,
            (std::vector<std::string>{"192.168.1.10", "10.0.0.0/8", "fd00::/8"}));
  // The first entry is valid, so the message has to pick out the second one.
  Result<Config> bad = LoadText(R"({"trusted_proxies": ["10.0.0.0/8", "proxy.lan"]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "trusted_proxies: \"proxy.lan\" is not an address or a CIDR range");
}

// Tries both bounds and 0, then one step beyond each bound and the int64 extremes.
// preview.timeout_sec and preview.memory_mb do not fit this table, since 0 lies outside their
// ranges.
TEST_F(ConfigTest, IntegerRanges) {
  struct Case {
    std::string_view key;  // "preview." for keys inside the preview object
    int64_t min, max;
  };
  const Case cases[] = {
      {"mem_limit_mb", -1000000, 1048576},
      {"gc_percent", -1000000, 100000},
      {"rescan_minutes", -1000000, 5256000},
      {"trash_days", -36500, 36500},
      {"max_connections_per_client", -1000000, 1000000},
      {"max_requests_per_client", -1000000, 1000000},
      {"min_transfer_rate", -1000000, 1073741824},
      {"preview.nice", -1000000, 19},
  };
  // The int64 extremes are the last values that still decode as integers, so they reach the range
  // check. One step further would fail earlier, with a decoding message.
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  constexpr int64_t kSmall = std::numeric_limits<int64_t>::min();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string_view key = c.key;
    const bool nested = key.starts_with("preview.");
    // Builds the smallest file that sets the key. For "preview.nice" and 19, substr(8) drops the
    // eight characters of "preview.", the inner object is {"nice": 19}, and the result is
    // {"preview": {"nice": 19}}. The expected message still uses the full key.
    auto text = [&](int64_t v) {
      std::string inner =
          "{\"" + std::string(nested ? key.substr(8) : key) + "\": " + std::to_string(v) + "}";
      return nested ? R"({"preview": )" + inner + "}" : inner;
    };
    auto range =
        " is out of range (" + std::to_string(c.min) + " to " + std::to_string(c.max) + ")";
    for (int64_t ok : {c.min, c.max, int64_t{0}}) {
      EXPECT_TRUE(LoadText(text(ok)).has_value()) << ok;
    }
    for (int64_t bad : {c.min - 1, c.max + 1, kBig, kSmall}) {
      EXPECT_EQ(LoadError(text(bad)), std::string(key) + " " + std::to_string(bad) + range);
    }
  }
  // The value needs more than 32 bits. If it were narrowed on the way, the message would show
  // 1215752191 instead.
  EXPECT_EQ(LoadError(R"({"trash_days": 99999999999})"),
            "trash_days 99999999999 is out of range (-36500 to 36500)");
}

}  // namespace
}  // namespace fh::config
