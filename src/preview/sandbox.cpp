#include "preview/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fh::preview {

namespace {

// The Landlock interface, written out here so that the build does not depend
// on how new the system's kernel headers are.
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kSysCreateRuleset = 444;
constexpr int kSysAddRule = 445;
constexpr int kSysRestrictSelf = 446;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kAllVersion1 = (1ULL << 13) - 1;  // execute ... make_sym
constexpr uint64_t kRefer = 1ULL << 13;              // version 2
constexpr uint64_t kTruncate = 1ULL << 14;           // version 3

struct rulesetAttr {
  uint64_t handledAccessFs;
};
struct __attribute__((packed)) pathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

// The system's programs, libraries and settings, and the font cache the PDF
// renderer would otherwise build anew for every page: read and run.
constexpr const char* kSystemDirs[] = {
    "/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc", "/var/cache/fontconfig"};
// Devices a program may expect to open.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"};

Status addRule(int ruleset, int fd, uint64_t access) {
  pathBeneathAttr rule{.allowedAccess = access, .parentFd = fd};
  if (::syscall(kSysAddRule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    return Fail(Error::FromErrno("landlock_add_rule", "", errno));
  }
  return Ok();
}

// Adds a rule for `path` when it exists; a missing one is passed over.
Status addPath(int ruleset, const std::string& path, uint64_t access) {
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0)
    return errno == ENOENT || errno == ENOTDIR ? Ok() : Fail(Error::FromErrno("open", path, errno));
  return addRule(ruleset, fd.get(), access);
}

// The seccomp filter: socket() fails with EACCES; a call through another
// system call interface than the machine's own (which could reach socket
// under another number) ends the process.
#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kForeignBit = 0x40000000;  // the x32 interface
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kForeignBit = 0;
#endif

#if defined(__x86_64__) || defined(__aarch64__)
constexpr sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kForeignBit, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
#endif

}  // namespace

int LandlockVersion() {
  const long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

Result<Fd> MakeWall(const WallPlan& plan) {
  const int version = LandlockVersion();
  if (version < 1) return Fd();
  uint64_t handled = kAllVersion1;
  if (version >= 2) handled |= kRefer;
  if (version >= 3) handled |= kTruncate;
  const uint64_t fileRead = kReadFile;
  const uint64_t fileWrite = kWriteFile | (version >= 3 ? kTruncate : 0);
  rulesetAttr attr{.handledAccessFs = handled};
  Fd ruleset(static_cast<int>(::syscall(kSysCreateRuleset, &attr, sizeof attr, 0)));
  if (ruleset.get() < 0) return Fail(Error::FromErrno("landlock_create_ruleset", "", errno));
  for (const char* dir : kSystemDirs) {
    FH_RETURN_IF_ERROR(addPath(ruleset.get(), dir, kReadFile | kReadDir | kExecute));
  }
  for (const std::string& dir : plan.programDirs) {
    FH_RETURN_IF_ERROR(addPath(ruleset.get(), dir, kReadFile | kReadDir | kExecute));
  }
  for (const char* dev : kDevices) {
    FH_RETURN_IF_ERROR(addPath(ruleset.get(), dev, fileRead | fileWrite));
  }
  if (plan.input >= 0) FH_RETURN_IF_ERROR(addRule(ruleset.get(), plan.input, fileRead));
  if (!plan.writable.empty()) {
    FH_RETURN_IF_ERROR(
        addPath(ruleset.get(), plan.writable,
                fileRead | fileWrite | kReadDir | kMakeReg | kRemoveFile | kMakeDir | kRemoveDir));
  }
  return ruleset;
}

int EnterWall(int ruleset) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
#if defined(__x86_64__) || defined(__aarch64__)
  sock_fprog prog{.len = static_cast<unsigned short>(sizeof kFilter / sizeof kFilter[0]),
                  .filter = const_cast<sock_filter*>(kFilter)};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return errno;
#endif
  if (ruleset >= 0 && ::syscall(kSysRestrictSelf, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace fh::preview
