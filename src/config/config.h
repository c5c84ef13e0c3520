// The configuration of a running server.
//
// One JSON file sets the whole behaviour of the process. Load() reads it once
// at start and returns a Config that is read-only from then on; every module
// takes the settings it needs from that one record. Each field below is named
// after its key in the file, and holds its default until the file says
// otherwise.
//
//   {"listen": "0.0.0.0:8085", "trash_days": 7, "preview": {"workers": 2}}
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fh::config {

// Path segments that the client protocol endpoints own. Neither the admin
// console nor the browser interface may use one as the first segment of its
// prefix, or it would hide those endpoints. Compared exactly, case included.
inline constexpr std::array<std::string_view, 8> kReservedFirstSegments = {
    "remote.php", "ocs", "index.php", "login", "core", "apps", "status.php", "avatar",
};

// The "preview" object of the file: thumbnails and their external renderers.
struct PreviewSettings {
  bool Enabled = true;                       // enabled: make previews at all
  int64_t Workers = 1;                       // workers: renderers at once; at least 1
  std::vector<int64_t> Pregen = {512};       // pregen: sizes made ahead of any request
  std::string FFmpeg = "ffmpeg";             // ffmpeg: video frame renderer
  std::string HeifConvert = "heif-convert";  // heif_convert: HEIF/HEIC renderer
  std::string Pdftoppm = "pdftoppm";         // pdftoppm: PDF page renderer
  int64_t Nice = 10;                         // nice: above 0, renderers run under nice
  int64_t TimeoutSec = 90;                   // timeout_sec: limit for one rendering
  int64_t Quality = 5;                       // quality: JPEG scale 2 (best) to 31
  std::vector<std::string> ExcludeExt{};     // exclude_ext: extensions never previewed
  int64_t MemoryMB = 512;                    // memory_mb: address-space limit of one renderer, MiB

  bool operator==(const PreviewSettings&) const = default;
};

struct Config {
  std::string Listen = "127.0.0.1:8085";  // listen: host:port of the main listener
  std::string BaseURL{};                  // base_url: public address; empty = from each request
  bool TrustProxy = true;                 // trust_proxy: believe reverse proxy forwarding headers
  // trusted_proxies: besides loopback peers, the addresses or CIDR ranges
  // whose forwarding headers are believed when trust_proxy is on.
  std::vector<std::string> TrustedProxies{};
  std::string DBPath = "/opt/var/fernhold/fernhold.db";  // db_path: SQLite database file
  std::string DataDir = "/opt/var/fernhold/data";        // data_dir: root of users' files
  std::string CacheDir = "/opt/var/fernhold/cache";      // cache_dir: preview cache
  std::string ProductName = "Rivu Rivev";                // product_name: name shown to clients
  int64_t MemLimitMB = 160;        // mem_limit_mb: soft memory limit in MiB; 0 or less = none
  int64_t GCPercent = 50;          // gc_percent: heap growth percent; 0 or less = default
  int64_t RescanMinutes = 360;     // rescan_minutes: full rescan period; 0 or less = never
  int64_t TrashDays = 30;          // trash_days: 0 = keep until emptied; negative = no trash
  bool AccessLog = false;          // access_log: one log line per request
  std::string AdminListen{};       // admin_listen: host:port of a separate admin listener
  std::string AdminURL{};          // admin_url: address of the admin console
  std::string WebPath = "/cloud";  // web_path: prefix of the browser file manager
  // max_connections_per_client: connections one peer address (an IPv6 one
  // by its /64) may hold at once, reverse proxies in trusted_proxies
  // excepted; 0 or less = no cap.
  int64_t MaxConnectionsPerClient = 512;
  // max_requests_per_client: requests of one client (the address the
  // forwarding rules give) running at once; 0 or less = no cap.
  int64_t MaxRequestsPerClient = 64;
  // min_transfer_rate: bytes a second a request body and a reply must each
  // keep up over every 10 s spent waiting for the client, else 408 (a body)
  // or the connection closes; 0 or less = no minimum.
  int64_t MinTransferRate = 1024;
  PreviewSettings Preview{};  // preview

  // The URL path prefix of the admin console, without a trailing "/": the
  // (percent-decoded) path of AdminURL, or "/admin" when AdminURL is empty,
  // does not parse, or has no path besides "/".
  [[nodiscard]] std::string AdminPrefix() const;

  // The URL path prefix of the browser interface: WebPath with exactly one
  // leading "/" and no trailing "/", or "/cloud" when WebPath holds nothing
  // but slashes.
  [[nodiscard]] std::string WebPrefix() const;

  bool operator==(const Config&) const = default;
};

// The configuration in the JSON file at `path`, over the defaults above, or
// the defaults alone when `path` is empty. Keys are matched exactly, and
// otherwise without regard to ASCII case; unknown keys are ignored, a null
// value keeps the default, and a list replaces the default list whole.
//
// On success base_url and admin_url have no trailing "/", the three paths are
// lexically cleaned, preview.workers is at least 1 and preview.quality within
// 2..31 (5 when the file gives a value outside).
//
// Fails, with nothing loaded, when
//   - the file cannot be read: the system error, e.g. "open <path>: ...", or
//     "read <path>: larger than 1048576 bytes" for anything over 1 MiB;
//   - it is not one JSON object whose values have the types above:
//     "<path>: <what is wrong, naming the key>";
//   - admin_url is not an http(s) address with a host and without query or
//     fragment, or its path or web_path starts with a reserved segment,
//     contains "..", or the two prefixes overlap;
//   - db_path, data_dir or cache_dir is empty;
//   - an integer setting lies outside the range the server can compute with:
//     "<key> <value> is out of range (<min> to <max>)".
[[nodiscard]] Result<Config> Load(const std::string& path);

}  // namespace fh::config
