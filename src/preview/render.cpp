#include "preview/render.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "preview/own_render.h"
#include "preview/sandbox.h"
#include "util/fs.h"
#include "util/random.h"
#include "util/strings.h"

extern char** environ;

namespace fh::preview {

namespace {

using Clock = std::chrono::steady_clock;

// The capture of a program's error output: whole chunks are kept only while
// fewer than kCaptureLimit bytes are held, every chunk counts as taken, so the
// program is never stopped by its own error output.
constexpr size_t kCaptureLimit = 1024;
class capBuf {
 public:
  size_t Write(const char* data, size_t n) {
    if (buf_.size() < kCaptureLimit) buf_.append(data, n);
    return n;
  }
  bool Full() const { return buf_.size() >= kCaptureLimit; }
  const std::string& Text() const { return buf_; }

 private:
  std::string buf_;
};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Error deadlineError() { return Error(ErrorKind::kDeadline, "rendering time limit passed"); }
Error stoppedError() { return Error(ErrorKind::kDeadline, "renderings stopped"); }

bool stopped(const RenderEnv& env) {
  return env.stop != nullptr && env.stop->load(std::memory_order_relaxed);
}

// How often a running program looks at the stop flag.
constexpr std::chrono::milliseconds kStopCheck{100};

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The file exec would run for `program`: itself when it names a path, else
// the first executable of that name on the search path.
Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return Fail(Error(ErrorKind::kNotExist, "exec: no program named"));
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Fail(
      Error(ErrorKind::kNotExist, "exec: \"" + program + "\" not found on the search path"));
}

// A descriptor number of 3 or more for `fd` (the child's standard descriptors
// are about to be replaced, so none of ours may sit there).
int aboveStd(int fd) { return fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// The child between fork and exec: only async-signal-safe calls. Its own
// process group (so the whole group can be killed), default signal handling,
// /dev/null for input and output, the capture pipe for errors, no other
// descriptor, the address-space limit. An exec failure is reported through
// `report` (closed by a successful exec).
[[noreturn]] void child(int devnull, int input, int errw, int report, bool walled, int ruleset,
                        const char* path, char* const* argv, const struct rlimit* as,
                        pid_t parent) {
  ::setpgid(0, 0);
  // The program dies with the thread that started it, which waits for it to
  // end: a server that exits in the middle (killed, or past its shutdown
  // deadline) leaves no renderer behind. A parent gone already is caught by
  // the check after the request.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // From here on the program can open only what its wall lets through.
  int err = walled ? EnterWall(ruleset) : 0;
  devnull = aboveStd(devnull);
  input = input >= 0 ? aboveStd(input) : devnull;
  errw = aboveStd(errw);
  report = aboveStd(report);
  if (err == 0 && (devnull < 0 || input < 0 || errw < 0 || report < 0 || ::dup2(input, 0) < 0 ||
                   ::dup2(devnull, 1) < 0 || ::dup2(errw, 2) < 0)) {
    err = errno;
  }
  if (err == 0) {
    // Only the three standard descriptors and the report pipe stay (the
    // report pipe closes at exec).
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    if (as != nullptr && ::setrlimit(RLIMIT_AS, as) != 0) err = errno;
  }
  if (err == 0) {
    ::execve(path, argv, environ);
    err = errno;
  }
  if (report >= 0) {
    [[maybe_unused]] ssize_t w = ::write(report, &err, sizeof err);
  }
  ::_exit(127);
}

// Waits for `pid` to end without reaping it (so its id, which is also its
// group's, stays taken); true when it has ended.
bool ended(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::string extensionOf(std::string_view name) {
  const std::string_view base = lastSegment(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return AsciiLower(base.substr(dot));
}

bool isJPEG(std::string_view name) {
  const std::string ext = extensionOf(name);
  return ext == ".jpg" || ext == ".jpeg";
}

bool isPNG(std::string_view name) { return extensionOf(name) == ".png"; }

// The pictures a stream reader can take: the image pipe demuxer tells JPEG,
// PNG, GIF, BMP and WebP apart by their content (a photo saved under another
// picture's name still renders), and reads nothing but the one stream.
constexpr InputFormat kJpegInput{.demuxer = "image2pipe", .seekable = false};

// A folder of one rendering's own below the scratch space, its name made
// unique by random bytes; removed with everything in it when it goes.
class Scratch {
 public:
  static Result<std::unique_ptr<Scratch>> Make(const std::string& tmp_dir) {
    FH_RETURN_IF_ERROR(MkdirAll(tmp_dir, 0755));
    for (int attempt = 0;; ++attempt) {
      std::string dir = tmp_dir + "/" + std::string(kWorkFolderPrefix) + HexEncode(RandomBytes(12));
      if (::mkdir(dir.c_str(), 0700) == 0) return std::unique_ptr<Scratch>(new Scratch(dir));
      if (errno != EEXIST || attempt >= 3) return Fail(Error::FromErrno("mkdir", dir, errno));
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  explicit Scratch(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// One ffmpeg run writing one frame of `src` (read as `format`) as one JPEG
// file at `out`. Its decoders, filters and encoder run on one thread: every
// further thread reserves stacks and allocator space that the address-space
// limit leaves no room for, and one frame is done no slower on one thread.
Status ffmpeg(const RenderEnv& env, Deadline limit, const std::string& out,
              const std::string& filter, std::initializer_list<std::string> extra,
              const std::string& src, InputFormat format) {
  FH_ASSIGN_OR_RETURN(Fd in, OpenSource(src));
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const char* a : {"-threads", "1", "-protocol_whitelist"}) args.emplace_back(a);
  args.emplace_back(format.seekable ? "file" : "pipe");
  args.emplace_back("-f");
  args.emplace_back(format.demuxer);
  args.emplace_back("-i");
  args.push_back(format.seekable ? "file:" + std::string(kInputPath) : "pipe:0");
  for (const char* a : {"-frames:v", "1", "-vf"}) args.emplace_back(a);
  args.push_back(filter);
  for (const char* a : {"-threads", "1", "-c:v", "mjpeg", "-q:v"}) args.emplace_back(a);
  args.push_back(std::to_string(env.settings->Quality));
  for (const char* a : {"-f", "image2", "-update", "1"}) args.emplace_back(a);
  args.push_back(out);
  return Run(env, limit, env.settings->FFmpeg, args, in.get(), DirName(out));
}

// The common picture path: a reduced decode when the box is at most half the
// source size (JPEG decoders can decode at 1/2, 1/4 or 1/8), falling back to
// the full decode; "-noautorotate" since the filter carries the orientation.
Status ffmpegShrink(const RenderEnv& env, Deadline limit, const std::string& src,
                    const std::string& out, Box box, int orientation, int sw, int sh,
                    InputFormat format) {
  const std::string vf = Filter(box, orientation);
  int level = 0;
  if (sw > 0 && sh > 0) {
    const double rw = static_cast<double>(box.width) / sw;
    const double rh = static_cast<double>(box.height) / sh;
    const double r = box.cover ? std::max(rw, rh) : std::min(rw, rh);
    level = r <= 1.0 / 8 ? 3 : r <= 1.0 / 4 ? 2 : r <= 1.0 / 2 ? 1 : 0;
  }
  if (level > 0) {
    if (ffmpeg(env, limit, out, vf, {"-noautorotate", "-lowres", std::to_string(level)}, src,
               format)) {
      return Ok();
    }
    ::unlink(out.c_str());
  }
  return ffmpeg(env, limit, out, vf, {"-noautorotate"}, src, format);
}

using Converter = Result<std::string> (*)(const RenderEnv&, Deadline, const std::string& src,
                                          const std::string& base, Box box);

// Kinds that ffmpeg cannot read well are first converted into a JPEG in the
// rendering's own scratch folder, which goes with everything in it when this
// returns, whatever happened.
Status renderViaIntermediate(const RenderEnv& env, Deadline limit, const std::string& src,
                             const std::string& out, Box box, Converter converter) {
  FH_ASSIGN_OR_RETURN(auto scratch, Scratch::Make(env.tmp_dir));
  FH_ASSIGN_OR_RETURN(std::string produced, converter(env, limit, src, scratch->Dir() + "/i", box));
  const JpegFacts facts = JpegInfo(produced);
  return ffmpegShrink(env, limit, produced, out, box, 1, facts.width, facts.height, kJpegInput);
}

// The JPEG heif-convert wrote for `base`: base.jpg, or for a file of several
// pictures the first of base-1.jpg, base-2.jpg ... in sorted order.
std::optional<std::string> findHeifOutput(const std::string& base) {
  if (nonEmptyFile(base + ".jpg")) return base + ".jpg";
  const std::string dir(parentOf(base));
  const std::string prefix = std::string(lastSegment(base)) + "-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() > prefix.size() + 4 && n.starts_with(prefix) && n.ends_with(".jpg")) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  if (names.empty()) return std::nullopt;
  return dir + "/" + *std::min_element(names.begin(), names.end());
}

// heif-convert has taken two argument forms over its versions; the one that
// worked last is tried first.
Result<std::string> heifToJPEG(const RenderEnv& env, Deadline limit, const std::string& src,
                               const std::string& base, Box) {
  FH_ASSIGN_OR_RETURN(Fd in, OpenSource(src));
  const std::string input(kInputPath);
  const std::vector<std::string> current = {"-q", "85", input, "-o", base, "-f", "jpg"};
  const std::vector<std::string> legacy = {"-q", "85", input, base + ".jpg"};
  const bool legacy_first = env.heif_legacy != nullptr && env.heif_legacy->load();
  const std::string& program = env.settings->HeifConvert;
  const std::string scratch = DirName(base);
  Status first = Run(env, limit, program, legacy_first ? legacy : current, in.get(), scratch);
  if (auto found = findHeifOutput(base)) return *found;
  if (Clock::now() >= limit) return Fail(deadlineError());
  Status second = Run(env, limit, program, legacy_first ? current : legacy, in.get(), scratch);
  if (auto found = findHeifOutput(base)) {
    if (env.heif_legacy != nullptr) env.heif_legacy->store(!legacy_first);
    return *found;
  }
  if (!first) return Fail(first.error());
  if (!second) return Fail(second.error());
  return Fail("heif-convert produced no output");
}

// The first page of a PDF, rasterised straight to the box's larger side.
Result<std::string> pdfToJPEG(const RenderEnv& env, Deadline limit, const std::string& src,
                              const std::string& base, Box box) {
  const int size = std::max(box.width, box.height);
  FH_ASSIGN_OR_RETURN(Fd in, OpenSource(src));
  FH_RETURN_IF_ERROR(Run(env, limit, env.settings->Pdftoppm,
                         {"-jpeg", "-singlefile", "-f", "1", "-l", "1", "-scale-to",
                          std::to_string(size), std::string(kInputPath), base},
                         in.get(), DirName(base)));
  return base + ".jpg";
}

}  // namespace

Status RenderImage(const RenderEnv& env, Deadline limit, const std::string& src,
                   const std::string& out, std::string_view name, Box box) {
  std::optional<InputFormat> format = PictureFormat(name);
  if (!format) return Fail("no picture format for " + Quote(name));
  // A photo from a phone, or a PNG: our own renderer decodes it (a JPEG
  // reduced and turned upright) in a fraction of ffmpeg's time and memory.
  // What it refuses (a CMYK or 12-bit JPEG, a damaged one, a GIF under a
  // JPEG's name) ffmpeg still tries.
  if ((isJPEG(name) || isPNG(name)) && env.own_renderer) {
    if (RenderOwn(env, limit, src, out, box)) return Ok();
    ::unlink(out.c_str());
    if (Clock::now() >= limit || stopped(env)) return Fail(deadlineError());
  }
  JpegFacts facts;
  if (isJPEG(name)) facts = JpegInfo(src);
  return ffmpegShrink(env, limit, src, out, box, facts.orientation, facts.width, facts.height,
                      *format);
}

Status RenderHeif(const RenderEnv& env, Deadline limit, const std::string& src,
                  const std::string& out, Box box) {
  return renderViaIntermediate(env, limit, src, out, box, heifToJPEG);
}

Status RenderPdf(const RenderEnv& env, Deadline limit, const std::string& src,
                 const std::string& out, Box box) {
  return renderViaIntermediate(env, limit, src, out, box, pdfToJPEG);
}

// A frame at one second (past a black or fading start), else the first one,
// for videos shorter than a second. ffmpeg applies the video's own rotation.
Status RenderVideo(const RenderEnv& env, Deadline limit, const std::string& src,
                   const std::string& out, std::string_view name, Box box) {
  std::optional<InputFormat> format = VideoFormat(name);
  if (!format) return Fail("no video format for " + Quote(name));
  const std::string vf = Filter(box, 1);
  for (const char* pos : {"1", "0"}) {
    ::unlink(out.c_str());
    Status st = ffmpeg(env, limit, out, vf, {"-ss", pos}, src, *format);
    if (st && nonEmptyFile(out)) return Ok();
    if (Clock::now() >= limit) {
      if (!st && st.error().Is(ErrorKind::kDeadline)) return st;
      return Fail(deadlineError());
    }
  }
  return Fail("no video frame extracted");
}

Status RenderDerived(const RenderEnv& env, Deadline limit, const std::string& donor,
                     const std::string& out, Box box) {
  const JpegFacts facts = JpegInfo(donor);  // a cached preview is upright already
  return ffmpegShrink(env, limit, donor, out, box, 1, facts.width, facts.height, kJpegInput);
}

Result<Fd> OpenSource(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(ErrorKind::kNotExist, path + " is no regular file"));
  // The descriptor is handed to a program that reads it as a file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno("fcntl", path, errno));
  }
  return fd;
}

std::optional<InputFormat> PictureFormat(std::string_view name) {
  const std::string ext = extensionOf(name);
  // TIFF keeps its directories anywhere in the file: it is read seekable.
  if (ext == ".tif" || ext == ".tiff") return InputFormat{.demuxer = "image2", .seekable = true};
  for (std::string_view e : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"}) {
    if (ext == e) return kJpegInput;
  }
  return std::nullopt;
}

std::optional<InputFormat> VideoFormat(std::string_view name) {
  struct entry {
    std::string_view ext;
    std::string_view demuxer;
  };
  // Only the container readers of each type; none of them opens another
  // file (the QuickTime reader's references to outside files are off by
  // default and stay so).
  static constexpr entry kVideo[] = {
      {".mp4", "mov"},      {".mov", "mov"},       {".m4v", "mov"}, {".3gp", "mov"},
      {".mkv", "matroska"}, {".webm", "matroska"}, {".avi", "avi"}, {".mts", "mpegts"},
  };
  const std::string ext = extensionOf(name);
  for (const entry& e : kVideo) {
    if (ext == e.ext) return InputFormat{.demuxer = e.demuxer, .seekable = true};
  }
  return std::nullopt;
}

JpegFacts JpegInfo(const std::string& path) {
  JpegFacts facts;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return facts;
  std::vector<uint8_t> b(262144);
  size_t n = 0;
  while (n < b.size()) {
    const ssize_t got = ::read(fd.get(), b.data() + n, b.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return facts;
  auto be16 = [&](size_t at) { return static_cast<int>(b[at] << 8 | b[at + 1]); };
  size_t p = 2;
  while (p + 4 <= n) {
    if (b[p] != 0xFF) break;
    const uint8_t m = b[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;
    const size_t next = p + static_cast<size_t>(be16(p + 2)) + 2;
    if (m == 0xE1 && n >= p + 10 && std::memcmp(&b[p + 4], "Exif", 4) == 0 && b[p + 8] == 0 &&
        b[p + 9] == 0) {
      // A length below 8 leaves no block at all: orientation 1.
      const size_t end = std::min(next, n);
      const size_t start = std::min(p + 10, end);
      facts.orientation = TiffOrientation(std::span<const uint8_t>(b.data() + start, end - start));
    } else if ((m == 0xC0 || m == 0xC1 || m == 0xC2) && n >= p + 9) {
      facts.height = be16(p + 5);
      facts.width = be16(p + 7);
      return facts;
    }
    p = next;
  }
  return facts;
}

int TiffOrientation(std::span<const uint8_t> block) {
  if (block.size() <= 7) return 1;
  bool little;
  if (block[0] == 'I' && block[1] == 'I') {
    little = true;
  } else if (block[0] == 'M' && block[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? (block[at] | block[at + 1] << 8) : (block[at] << 8 | block[at + 1]);
  };
  auto u32 = [&](size_t at) -> uint64_t {
    return little ? (u16(at) | static_cast<uint64_t>(u16(at + 2)) << 16)
                  : (static_cast<uint64_t>(u16(at)) << 16 | u16(at + 2));
  };
  const uint64_t offset = u32(4);
  if (offset <= 7 || block.size() < offset + 2) return 1;
  const uint32_t count = u16(offset);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = offset + 2 + 12ull * i;
    if (block.size() < entry + 12) return 1;
    if (u16(entry) == 274) {
      const uint32_t v = u16(entry + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

std::string Filter(Box box, int orientation) {
  std::vector<std::string> parts;
  switch (orientation) {
    case 2:
      parts = {"hflip"};
      break;
    case 3:
      parts = {"hflip", "vflip"};
      break;
    case 4:
      parts = {"vflip"};
      break;
    case 5:
      parts = {"transpose=0"};
      break;
    case 6:
      parts = {"transpose=1"};
      break;
    case 7:
      parts = {"transpose=3"};
      break;
    case 8:
      parts = {"transpose=2"};
      break;
    default:
      break;
  }
  const std::string w = std::to_string(box.width);
  const std::string h = std::to_string(box.height);
  if (box.cover) {
    parts.push_back("scale=" + w + ":" + h + ":force_original_aspect_ratio=increase");
    parts.push_back("crop=" + w + ":" + h);
  } else {
    parts.push_back("scale='min(" + w + ",iw)':'min(" + h +
                    ",ih)':force_original_aspect_ratio=decrease");
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ',';
    out += part;
  }
  return out;
}

Status Run(const RenderEnv& env, Deadline limit, const std::string& program,
           const std::vector<std::string>& args, int input, const std::string& writable) {
  const std::string name(lastSegment(program));
  auto fail = [&](const Error& cause, std::string_view captured) {
    return Fail(Error(cause.kind(),
                      name + ": " + cause.message() + ": " + std::string(trimSpace(captured))));
  };
  if (Clock::now() >= limit) return fail(deadlineError(), "");
  if (stopped(env)) return fail(stoppedError(), "");

  std::vector<std::string> argv;
  if (!env.nice_path.empty()) {
    argv = {env.nice_path, "-n", std::to_string(env.settings->Nice)};
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> path = lookPath(argv[0]);
  if (!path) return fail(path.error(), "");
  // The wall: the folders of the program (and of nice) may be read and run,
  // the input read, the one folder given written.
  WallPlan plan{.programDirs = {DirName(*path)}, .writable = writable, .input = input};
  if (argv[0] != program) {
    if (Result<std::string> real = lookPath(program)) plan.programDirs.push_back(DirName(*real));
  }
  Result<Fd> wall = env.wall ? MakeWall(plan) : Result<Fd>(Fd());
  if (!wall) return fail(wall.error(), "");
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  struct rlimit as {};
  const struct rlimit* as_limit = nullptr;
  if (env.settings->MemoryMB > 0 && ::getrlimit(RLIMIT_AS, &as) == 0) {
    const uint64_t want = static_cast<uint64_t>(env.settings->MemoryMB) << 20;
    if (as.rlim_max == RLIM_INFINITY || want < as.rlim_max) as.rlim_max = want;
    as.rlim_cur = as.rlim_max;
    as_limit = &as;
  }

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return fail(Error::FromErrno("open", "/dev/null", errno), "");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::FromErrno("pipe", "", errno), "");
  Fd err_r(fds[0]), err_w(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::FromErrno("pipe", "", errno), "");
  Fd rep_r(fds[0]), rep_w(fds[1]);

  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::FromErrno("fork", "", errno), "");
  if (pid == 0) {
    child(devnull.get(), input, err_w.get(), rep_w.get(), env.wall, wall->get(), path->c_str(),
          cargv.data(), as_limit, self);
  }
  ::setpgid(pid, pid);  // also here, so the group exists whichever runs first
  (void)wall->Close("landlock");
  (void)err_w.Close("pipe");
  (void)rep_w.Close("pipe");

  // The report pipe closes at exec; an errno on it means no exec happened.
  int exec_err = 0;
  ssize_t got;
  do {
    got = ::read(rep_r.get(), &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    reap(pid);
    return fail(Error::FromErrno("exec", *path, exec_err), "");
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  capBuf capture;
  char chunk[16384];
  bool eof = false, exited = false, group_killed = false, timed_out = false, halted = false;
  // Once the program has ended or been killed, the pipe gets a moment to
  // reach its end (the killed members of the group close it as they go);
  // a process that left the group cannot hold this call longer than that.
  Deadline drain_until = Deadline::max();
  for (;;) {
    if (!exited) exited = ended(pid, false);
    if (exited && !group_killed) {
      // Whatever the program left behind in its group goes with it.
      ::kill(-pid, SIGKILL);
      group_killed = true;
      drain_until = Clock::now() + std::chrono::seconds(2);
    }
    if (exited && eof) break;
    const auto now = Clock::now();
    if ((now >= limit || stopped(env)) && !exited) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      timed_out = now >= limit;
      halted = !timed_out;
      exited = ended(pid, true);
      group_killed = true;
      drain_until = now + std::chrono::seconds(2);
    }
    const Deadline until = exited ? drain_until : limit;
    if (now >= until) break;
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (!exited && pidfd.get() < 0) wait_ms = std::min<decltype(wait_ms)>(wait_ms, 20);
    if (!exited && env.stop != nullptr) {
      wait_ms = std::min<decltype(wait_ms)>(wait_ms, kStopCheck.count());
    }
    pollfd pf[2] = {{err_r.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const nfds_t nfds = !exited && pidfd.get() >= 0 ? 2 : 1;
    if (eof) pf[0].fd = -1;
    const int ready =
        ::poll(pf, nfds, static_cast<int>(std::min<decltype(wait_ms)>(wait_ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && !eof && (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Small reads while capturing, so the capture ends soon after 1 KiB.
      const size_t want = capture.Full() ? sizeof chunk : 256;
      const ssize_t n = ::read(err_r.get(), chunk, want);
      if (n > 0) {
        capture.Write(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
  }
  const int status = reap(pid);
  if (timed_out) return fail(deadlineError(), capture.Text());
  if (halted) return fail(stoppedError(), capture.Text());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  std::string cause;
  if (WIFEXITED(status)) {
    cause = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    cause = "killed by signal " +
            (abbrev != nullptr ? "SIG" + std::string(abbrev) : std::to_string(WTERMSIG(status)));
  } else {
    cause = "ended with status " + std::to_string(status);
  }
  return fail(Error::Msg(cause), capture.Text());
}

}  // namespace fh::preview
