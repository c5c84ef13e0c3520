#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/url.h"
#include "util/netaddr.h"
#include "util/strings.h"

namespace fh::config {

namespace {

// Keeps the document order of keys, so that among several keys that differ
// from a setting's name only in case the last one written wins.
using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultAdminPrefix = "/admin";
constexpr std::string_view kDefaultWebPrefix = "/cloud";

// A configuration file is a few hundred bytes; anything far larger is the
// wrong file (a device, a log) and is refused before it fills memory.
constexpr size_t kMaxFileBytes = 1 << 20;

// ---------------------------------------------------------------------------
// Reading the file

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  FdCloser closer(fd);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      return Fail("read " + path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Decoding JSON into the record

// What kind of value `j` is, for messages: "a string", "the number 1.5", ...
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + j.dump();
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "an unknown value";
}

Error wrongType(const std::string& where, std::string_view expected, const Json& got) {
  return Error::Msg(where + " must be " + std::string(expected) + ", not " + describe(got));
}

// The value for setting `key` in object `obj`: the key written exactly so,
// otherwise the last key equal to it without regard to ASCII case, otherwise
// none. A null value counts as none.
const Json* lookup(const Json& obj, std::string_view key) {
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      folded = &it.value();
      break;
    }
    if (EqualsIgnoreAsciiCase(it.key(), key)) folded = &it.value();
  }
  if (folded != nullptr && folded->is_null()) return nullptr;
  return folded;
}

Status decodeValue(const Json& j, const std::string& where, std::string* out) {
  if (!j.is_string()) return Fail(wrongType(where, "a string", j));
  *out = j.get<std::string>();
  return Ok();
}

Status decodeValue(const Json& j, const std::string& where, bool* out) {
  if (!j.is_boolean()) return Fail(wrongType(where, "true or false", j));
  *out = j.get<bool>();
  return Ok();
}

Status decodeValue(const Json& j, const std::string& where, int64_t* out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(where + " " + j.dump() + " does not fit in a 64-bit integer");
    }
    *out = static_cast<int64_t>(v);
    return Ok();
  }
  if (!j.is_number_integer()) return Fail(wrongType(where, "an integer", j));
  *out = j.get<int64_t>();
  return Ok();
}

template <typename T>
Status decodeValue(const Json& j, const std::string& where, std::vector<T>* out) {
  if (!j.is_array()) return Fail(wrongType(where, "a list", j));
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    FH_RETURN_IF_ERROR(decodeValue(j[i], where + "[" + std::to_string(i) + "]", &items[i]));
  }
  *out = std::move(items);
  return Ok();
}

// Sets `*out` from setting `key` of `obj` when the file gives it. `prefix`
// names the enclosing object in messages ("preview.").
template <typename T>
Status field(const Json& obj, std::string_view prefix, std::string_view key, T* out) {
  const Json* j = lookup(obj, key);
  if (j == nullptr) return Ok();
  return decodeValue(*j, std::string(prefix) + std::string(key), out);
}

Status decodePreview(const Json& obj, PreviewSettings* p) {
  constexpr std::string_view kIn = "preview.";
  FH_RETURN_IF_ERROR(field(obj, kIn, "enabled", &p->Enabled));
  FH_RETURN_IF_ERROR(field(obj, kIn, "workers", &p->Workers));
  FH_RETURN_IF_ERROR(field(obj, kIn, "pregen", &p->Pregen));
  FH_RETURN_IF_ERROR(field(obj, kIn, "ffmpeg", &p->FFmpeg));
  FH_RETURN_IF_ERROR(field(obj, kIn, "heif_convert", &p->HeifConvert));
  FH_RETURN_IF_ERROR(field(obj, kIn, "pdftoppm", &p->Pdftoppm));
  FH_RETURN_IF_ERROR(field(obj, kIn, "nice", &p->Nice));
  FH_RETURN_IF_ERROR(field(obj, kIn, "timeout_sec", &p->TimeoutSec));
  FH_RETURN_IF_ERROR(field(obj, kIn, "quality", &p->Quality));
  FH_RETURN_IF_ERROR(field(obj, kIn, "exclude_ext", &p->ExcludeExt));
  FH_RETURN_IF_ERROR(field(obj, kIn, "memory_mb", &p->MemoryMB));
  return Ok();
}

Status decodeConfig(const Json& obj, Config* c) {
  FH_RETURN_IF_ERROR(field(obj, "", "listen", &c->Listen));
  FH_RETURN_IF_ERROR(field(obj, "", "base_url", &c->BaseURL));
  FH_RETURN_IF_ERROR(field(obj, "", "trust_proxy", &c->TrustProxy));
  FH_RETURN_IF_ERROR(field(obj, "", "trusted_proxies", &c->TrustedProxies));
  FH_RETURN_IF_ERROR(field(obj, "", "db_path", &c->DBPath));
  FH_RETURN_IF_ERROR(field(obj, "", "data_dir", &c->DataDir));
  FH_RETURN_IF_ERROR(field(obj, "", "cache_dir", &c->CacheDir));
  FH_RETURN_IF_ERROR(field(obj, "", "product_name", &c->ProductName));
  FH_RETURN_IF_ERROR(field(obj, "", "mem_limit_mb", &c->MemLimitMB));
  FH_RETURN_IF_ERROR(field(obj, "", "gc_percent", &c->GCPercent));
  FH_RETURN_IF_ERROR(field(obj, "", "rescan_minutes", &c->RescanMinutes));
  FH_RETURN_IF_ERROR(field(obj, "", "trash_days", &c->TrashDays));
  FH_RETURN_IF_ERROR(field(obj, "", "access_log", &c->AccessLog));
  FH_RETURN_IF_ERROR(field(obj, "", "admin_listen", &c->AdminListen));
  FH_RETURN_IF_ERROR(field(obj, "", "admin_url", &c->AdminURL));
  FH_RETURN_IF_ERROR(field(obj, "", "web_path", &c->WebPath));
  FH_RETURN_IF_ERROR(field(obj, "", "max_connections_per_client", &c->MaxConnectionsPerClient));
  FH_RETURN_IF_ERROR(field(obj, "", "max_requests_per_client", &c->MaxRequestsPerClient));
  FH_RETURN_IF_ERROR(field(obj, "", "min_transfer_rate", &c->MinTransferRate));
  if (const Json* preview = lookup(obj, "preview")) {
    if (!preview->is_object()) return Fail(wrongType("preview", "an object", *preview));
    FH_RETURN_IF_ERROR(decodePreview(*preview, &c->Preview));
  }
  return Ok();
}

// Decodes the file's text over the defaults already in `*c`.
Status decodeText(const std::string& text, Config* c) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Fail(std::string(what));
  }
  if (!doc.is_object()) return Fail("the top level must be an object, not " + describe(doc));
  return decodeConfig(doc, c);
}

// ---------------------------------------------------------------------------
// Validation

void trimTrailingSlashes(std::string* s) {
  while (!s->empty() && s->back() == '/') s->pop_back();
}

// The first segment of a prefix: after one leading "/", the text up to the
// next "/", or all of it.
std::string_view firstSegment(std::string_view prefix) {
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  return prefix.substr(0, prefix.find('/'));
}

// True when a prefix would hide the protocol endpoints or climb out of its place.
bool isForbiddenPrefix(std::string_view prefix) {
  if (prefix.find("..") != std::string_view::npos) return true;
  std::string_view first = firstSegment(prefix);
  return std::ranges::find(kReservedFirstSegments, first) != kReservedFirstSegments.end();
}

Status validateAdminURL(const Config& c) {
  if (c.AdminURL.empty()) return Ok();
  Result<URL> u = ParseURL(c.AdminURL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_query ||
      u->has_fragment) {
    return Fail("admin_url " + Quote(c.AdminURL) + " must look like http://192.168.1.1:83/admin");
  }
  std::string prefix = c.AdminPrefix();
  if (isForbiddenPrefix(prefix)) {
    return Fail("admin_url path " + Quote(prefix) +
                " is not allowed (it would hide a Nextcloud API path)");
  }
  return Ok();
}

Status validateWebPath(const Config& c) {
  std::string prefix = c.WebPrefix();
  std::string admin = c.AdminPrefix();
  if (isForbiddenPrefix(prefix)) {
    return Fail("web_path " + Quote(c.WebPath) +
                " is not allowed (it would hide a Nextcloud API path)");
  }
  std::string_view p = prefix;
  std::string_view a = admin;
  auto isUnder = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  if (p == a || isUnder(p, a) || isUnder(a, p)) {
    return Fail("web_path " + Quote(prefix) + " and the admin path " + Quote(admin) +
                " must not overlap");
  }
  return Ok();
}

Status cleanPaths(Config* c) {
  for (std::string* path : {&c->DBPath, &c->DataDir, &c->CacheDir}) {
    if (path->empty()) return Fail("db_path, data_dir and cache_dir must be set");
    *path = CleanPath(*path);
  }
  // The files below these two are handed to outside programs (the preview
  // renderers) as arguments: an absolute path never reads as an option.
  for (std::string* path : {&c->DataDir, &c->CacheDir}) {
    if (path->starts_with('/')) continue;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail("cannot make " + Quote(*path) + " absolute: " + ec.message());
    *path = CleanPath(cwd.string() + "/" + *path);
  }
  return Ok();
}

// Integer settings that later become byte counts, durations or factors are
// bounded so that the arithmetic on them cannot overflow int64:
//   mem_limit_mb        -1000000 to 1048576  (1 TiB; x 2^20 bytes stays below 2^40)
//   gc_percent          -1000000 to 100000   (a 1 TiB heap x (100 + 100000) is about 1.1e17)
//   rescan_minutes      -1000000 to 5256000  (ten years; in nanoseconds about 3.2e17)
//   trash_days            -36500 to 36500    (a hundred years; in nanoseconds about 3.2e18)
//   max_connections_per_client, max_requests_per_client
//                       -1000000 to 1000000  (counts held in size_t)
//   min_transfer_rate   -1000000 to 1073741824 (1 GiB/s; x 10 s stays below 2^34)
//   preview.nice        -1000000 to 19       (19 is the lowest scheduling priority)
//   preview.timeout_sec        1 to 86400    (one day; in nanoseconds about 8.6e13)
//   preview.memory_mb        16 to 1048576  (a renderer below 16 MiB cannot start)
// Where 0 or less switches a setting off, any negative value down to the
// lower bound is accepted and means the same as 0 or less does.
struct IntRange {
  std::string_view key;
  int64_t value;
  int64_t min;
  int64_t max;
};

Status checkRanges(const Config& c) {
  const IntRange ranges[] = {
      {"mem_limit_mb", c.MemLimitMB, -1000000, 1048576},
      {"gc_percent", c.GCPercent, -1000000, 100000},
      {"rescan_minutes", c.RescanMinutes, -1000000, 5256000},
      {"trash_days", c.TrashDays, -36500, 36500},
      {"max_connections_per_client", c.MaxConnectionsPerClient, -1000000, 1000000},
      {"max_requests_per_client", c.MaxRequestsPerClient, -1000000, 1000000},
      {"min_transfer_rate", c.MinTransferRate, -1000000, 1073741824},
      {"preview.nice", c.Preview.Nice, -1000000, 19},
      {"preview.timeout_sec", c.Preview.TimeoutSec, 1, 86400},
      {"preview.memory_mb", c.Preview.MemoryMB, 16, 1048576},
  };
  for (const IntRange& r : ranges) {
    if (r.value < r.min || r.value > r.max) {
      return Fail(std::string(r.key) + " " + std::to_string(r.value) + " is out of range (" +
                  std::to_string(r.min) + " to " + std::to_string(r.max) + ")");
    }
  }
  return Ok();
}

}  // namespace

std::string Config::AdminPrefix() const {
  if (AdminURL.empty()) return std::string(kDefaultAdminPrefix);
  Result<URL> u = ParseURL(AdminURL);
  if (!u) return std::string(kDefaultAdminPrefix);
  std::string path = std::move(u->path);
  trimTrailingSlashes(&path);
  if (path.empty()) return std::string(kDefaultAdminPrefix);
  return path;
}

std::string Config::WebPrefix() const {
  std::string_view p = WebPath;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return std::string(kDefaultWebPrefix);
  return "/" + std::string(p);
}

Result<Config> Load(const std::string& path) {
  Config c;
  if (!path.empty()) {
    FH_ASSIGN_OR_RETURN(std::string text, readFile(path));
    if (Status st = decodeText(text, &c); !st) return Fail(Error::Wrap(path, st.error()));
  }
  trimTrailingSlashes(&c.BaseURL);
  trimTrailingSlashes(&c.AdminURL);
  FH_RETURN_IF_ERROR(validateAdminURL(c));
  FH_RETURN_IF_ERROR(validateWebPath(c));
  FH_RETURN_IF_ERROR(cleanPaths(&c));
  if (c.Preview.Workers <= 0) c.Preview.Workers = 1;
  if (c.Preview.Quality < 2 || c.Preview.Quality > 31) c.Preview.Quality = 5;
  if (c.Preview.TimeoutSec <= 0) {
    // No rendering could ever finish: every one would be killed at once.
    return Fail("preview.timeout_sec must be at least 1 (seconds one rendering may take), not " +
                std::to_string(c.Preview.TimeoutSec));
  }
  FH_RETURN_IF_ERROR(checkRanges(c));
  if (auto proxies = IPNetSet::Parse(c.TrustedProxies); !proxies) {
    return Fail(Error::Wrap("trusted_proxies", proxies.error()));
  }
  return c;
}

}  // namespace fh::config
