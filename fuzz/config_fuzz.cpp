// Loading the configuration file: reading it, the JSON decoding over the
// defaults, the validation and the trusted proxy ranges. The input is the
// file's content; the file is an in-memory one, reached by its /proc path.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "fuzz.h"
#include "util/netaddr.h"
#include "util/strings.h"

namespace {

using namespace fh;

int File() {
  static const int fd = ::memfd_create("config.json", MFD_CLOEXEC);
  FH_FUZZ_CHECK(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = File();
  FH_FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FH_FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Result<config::Config> c = config::Load(path);
  if (!c) {
    FH_FUZZ_CHECK(!c.error().message().empty());
    return 0;
  }
  // What a loaded configuration promises the rest of the server.
  FH_FUZZ_CHECK(c->Preview.Workers >= 1);
  FH_FUZZ_CHECK(c->Preview.Quality >= 2 && c->Preview.Quality <= 31);
  FH_FUZZ_CHECK(!c->BaseURL.ends_with('/') && !c->AdminURL.ends_with('/'));
  for (const std::string* p : {&c->DBPath, &c->DataDir, &c->CacheDir}) {
    FH_FUZZ_CHECK(!p->empty() && CleanPath(*p) == *p);
  }
  FH_FUZZ_CHECK(c->TrashDays >= -36500 && c->TrashDays <= 36500);
  FH_FUZZ_CHECK(c->MemLimitMB <= 1048576 && c->RescanMinutes <= 5256000);
  const std::string admin = c->AdminPrefix();
  const std::string web = c->WebPrefix();
  for (const std::string& prefix : {admin, web}) {
    FH_FUZZ_CHECK(prefix.starts_with('/') && prefix.size() > 1 && !prefix.ends_with('/'));
    FH_FUZZ_CHECK(prefix.find("..") == std::string::npos);
  }
  FH_FUZZ_CHECK(admin != web && !admin.starts_with(web + "/") && !web.starts_with(admin + "/"));
  FH_FUZZ_CHECK(IPNetSet::Parse(c->TrustedProxies));
  // Loading the same file again gives the same settings.
  Result<config::Config> again = config::Load(path);
  FH_FUZZ_CHECK(again && *again == *c);
  return 0;
}
