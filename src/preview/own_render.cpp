#include "preview/own_render.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "util/fs.h"

namespace fh::preview {

namespace {

// The running binary's path, read once. /proc/self/exe itself would name
// nice when nice runs the renderer. A binary replaced since the start reads
// as "<path> (deleted)": the program now at that path is the one to run.
const Result<std::string>& selfPath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) >= sizeof buf) return Fail("readlink /proc/self/exe: too long");
    std::string p(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return p;
  }();
  return path;
}

}  // namespace

Status RenderOwn(const RenderEnv& env, Deadline limit, const std::string& src,
                 const std::string& out, Box box) {
  const Result<std::string>& self = selfPath();
  if (!self) return Fail(self.error());
  FH_ASSIGN_OR_RETURN(Fd in, OpenSource(src));
  const std::vector<std::string> args = {"render-thumb",
                                         out,
                                         std::to_string(box.width),
                                         std::to_string(box.height),
                                         box.cover ? "cover" : "fit",
                                         std::to_string(env.settings->Quality)};
  return Run(env, limit, *self, args, in.get(), DirName(out));
}

}  // namespace fh::preview
