#include "preview/render.h"
#include "preview/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fh::preview {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- byte builders for JPEG and TIFF headers ----

void put16(Bytes& b, bool be, uint32_t v) {
  // `be` selects big-endian order: 0x0112 becomes 01 12 when it is true and 12 01 when it is
  // false. Bits above the low 16 are dropped, so callers can pass a wider value.
  if (be) {
    b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  } else {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
}
// Splits the value into two halves and lets put16 order the bytes within each. 0x12345678 gives 12
// 34 56 78 big-endian and 78 56 34 12 little-endian, so the halves must swap places along with the
// bytes.
void put32(Bytes& b, bool be, uint32_t v) {
  if (be) {
    put16(b, true, v >> 16);
    put16(b, true, v & 0xFFFF);
  } else {
    put16(b, false, v & 0xFFFF);
    put16(b, false, v >> 16);
  }
}

// A TIFF block with one directory of (tag, 16-bit value) entries at `offset`.
Bytes tiff(bool be, std::vector<std::pair<uint16_t, uint16_t>> entries, uint32_t offset = 8) {
  // The header is the byte order mark (2 bytes), the number 42 (2) and the directory's offset (4),
  // which makes 8 bytes and explains the default offset.
  Bytes b = be ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
  put16(b, be, 42);
  put32(b, be, offset);
  // Pads with zeros up to the directory. The max keeps a small offset from cutting the header:
  // with offset 7 the header says 7 while the directory still starts at byte 8, which is the
  // malformed block one test wants.
  b.resize(std::max<size_t>(b.size(), offset), 0);
  put16(b, be, static_cast<uint32_t>(entries.size()));
  for (auto [tag, value] : entries) {
    put16(b, be, tag);
    put16(b, be, 3);  // SHORT
    put32(b, be, 1);
    // A SHORT fills only the first two bytes of the entry's four-byte value field, in either byte
    // order, so the zero padding comes after it. Each entry is thus 2 + 2 + 4 + 4 = 12 bytes long.
    put16(b, be, value);
    put16(b, be, 0);
  }
  put32(b, be, 0);
  return b;
}

// The length field is big-endian in JPEG whatever the TIFF block inside uses, and it counts its
// own two bytes but not the marker. A body of 9 bytes is written with length 11, and the largest
// body that fits is 65533 bytes.
Bytes segment(uint8_t marker, const Bytes& body) {
  Bytes b = {0xFF, marker};
  put16(b, true, static_cast<uint32_t>(body.size() + 2));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Puts another tag before the orientation, so a reader has to walk the directory instead of
// looking at its first entry. The TIFF offsets count from the byte after the six-byte Exif prefix,
// not from the start of the segment.
Bytes exif(bool be, uint16_t orientation) {
  Bytes body = {'E', 'x', 'i', 'f', 0, 0};
  Bytes t = tiff(be, {{0x0100, 4000}, {0x0112, orientation}});
  body.insert(body.end(), t.begin(), t.end());
  return segment(0xE1, body);
}

// The body is the sample precision, then height before width as the JPEG frame header orders them,
// then one component of three bytes. A reader that swapped the two sizes would fail on the cases
// where they differ.
Bytes frame(uint8_t marker, uint16_t w, uint16_t h) {
  Bytes body = {8};
  put16(body, true, h);
  put16(body, true, w);
  body.insert(body.end(), {1, 1, 0x11, 0});
  return segment(marker, body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSOI = {0xFF, 0xD8};

void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- pure functions ----

TEST(Filter, ChainsForEveryOrientationAndMode) {
  // The quotes keep the commas inside min() from being taken by ffmpeg as separators between
  // filters. Taking the smaller of box and input size is what stops a small picture from being
  // enlarged.
  const std::string fit256 =
      "scale='min(256,iw)':'min(256,ih)':force_original_aspect_ratio=decrease";
  struct Case {
    Box box;
    int orientation;
    std::string want;
  } cases[] = {
      {{256, 256, true},
       6,
       "transpose=1,scale=256:256:force_original_aspect_ratio=increase,crop=256:256"},
      {{128, 1024, true}, 1, "scale=128:1024:force_original_aspect_ratio=increase,crop=128:1024"},
      {{64, 512, false},
       1,
       "scale='min(64,iw)':'min(512,ih)':force_original_aspect_ratio=decrease"},
      {{256, 256, false}, 2, "hflip," + fit256},
      {{256, 256, false}, 3, "hflip,vflip," + fit256},
      {{256, 256, false}, 4, "vflip," + fit256},
      {{256, 256, false}, 5, "transpose=0," + fit256},
      {{256, 256, false}, 7, "transpose=3," + fit256},
      {{256, 256, false}, 8, "transpose=2," + fit256},
      {{256, 256, false}, 0, fit256},
      {{256, 256, false}, 9, fit256},
  };
  // The turn or flip stands before the scaling in each expected chain, so the box applies to the
  // upright picture. Orientations 0 and 9 lie outside the valid 1 to 8 and must give the same
  // chain as an upright picture.
  for (const Case& c : cases) {
    EXPECT_EQ(Filter(c.box, c.orientation), c.want) << c.orientation;
  }
}

TEST(TiffOrientation, ReadsTheFirstDirectoryOnly) {
  Bytes truncated = tiff(false, {{0x0112, 6}});
  // Header 8, entry count 2 and 11 of the entry's 12 bytes. The value itself is still there, so
  // this checks that an entry is refused unless it fits completely.
  truncated.resize(8 + 2 + 11);  // the entry's last byte is missing
  Bytes bad_order = tiff(false, {{0x0112, 6}});
  bad_order[0] = bad_order[1] = 'X';
  struct Case {
    const char* name;
    Bytes block;
    int want;
  } cases[] = {
      {"little endian", tiff(false, {{0x0112, 6}}), 6},
      {"big endian", tiff(true, {{0x0112, 3}}), 3},
      {"after another tag", tiff(true, {{0x0100, 7}, {0x0112, 8}}), 8},
      {"directory further on", tiff(false, {{0x0112, 5}}, 40), 5},
      {"value 0", tiff(false, {{0x0112, 0}}), 1},
      {"value 9", tiff(true, {{0x0112, 9}}), 1},
      {"no orientation tag", tiff(false, {{0x0100, 6}}), 1},
      {"truncated entry", truncated, 1},
      {"offset 7", tiff(false, {{0x0112, 6}}, 7), 1},
      {"offset past the end", cat({Bytes{'I', 'I', 42, 0, 0xFF, 0, 0, 0}, Bytes(8, 0)}), 1},
      {"seven bytes", Bytes{'I', 'I', 42, 0, 8, 0, 0}, 1},
      {"bad byte order", bad_order, 1},
  };
  // Malformed blocks must fall back to 1, and the block's true size is the bound for each read:
  // one case points the directory at offset 255 in a block of 16 bytes, another ends one byte
  // short of the 8-byte header.
  for (const Case& c : cases) EXPECT_EQ(TiffOrientation(c.block), c.want) << c.name;
}

// Gives each test a fresh folder and removes it with everything inside afterwards. Derived
// fixtures must call this SetUp before they use dir_.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and the result
    // is read back from the same variable.
    std::string tmpl = ::testing::TempDir() + "fh-render-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

using JpegInfoTest = TempDirTest;

TEST_F(JpegInfoTest, HeadersOfEveryShape) {
  Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', 0};
  Bytes short_exif = {0xFF, 0xE1, 0x00, 0x02, 'E', 'x', 'i', 'f', 0, 0};
  Bytes cut_exif = cat({kSOI, exif(false, 6)});
  // The segment ends with a 12-byte orientation entry and a 4-byte link to the next directory.
  // Dropping 10 bytes removes the link and the last 6 bytes of the entry, while the segment's
  // length field still claims them.
  cut_exif.resize(cut_exif.size() - 10);  // ends inside the orientation entry
  Bytes far_frame = kSOI;
  // Each segment takes 2 + 2 + 65533 = 65537 bytes, so five of them put the frame at 327687,
  // beyond the 262144 bytes that JpegInfo reads. The size must then stay unknown.
  for (int i = 0; i < 5; ++i) far_frame = cat({far_frame, segment(0xE2, Bytes(65533, 0))});
  far_frame = cat({far_frame, frame(0xC0, 640, 480)});
  struct Case {
    const char* name;
    Bytes file;
    JpegFacts want;
  } cases[] = {
      {"big-endian exif, baseline",
       cat({kSOI, exif(true, 6), frame(0xC0, 4000, 3000)}),
       {6, 4000, 3000}},
      {"xmp skipped, little-endian exif, progressive",
       cat({kSOI, segment(0xE1, xmp), exif(false, 8), frame(0xC2, 800, 600)}),
       {8, 800, 600}},
      {"extended frame after fill bytes",
       cat({kSOI, Bytes{0xFF, 0xFF}, frame(0xC1, 31, 17)}),
       {1, 31, 17}},
      {"orientation 9", cat({kSOI, exif(false, 9), frame(0xC0, 10, 20)}), {1, 10, 20}},
      {"exif length below 8", cat({kSOI, short_exif}), {1, 0, 0}},
      {"exif cut by the end of file", cut_exif, {1, 0, 0}},
      {"lossless frame not read", cat({kSOI, frame(0xC3, 10, 20)}), {1, 0, 0}},
      {"scan before frame",
       cat({kSOI, exif(true, 3), segment(0xDA, {1}), frame(0xC0, 10, 20)}),
       {3, 0, 0}},
      {"frame past 256 KiB", far_frame, {1, 0, 0}},
      {"three bytes", Bytes{0xFF, 0xD8, 0xFF}, {1, 0, 0}},
      {"png", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, {1, 0, 0}},
  };
  // All cases are written to the same path, so the name cannot influence the result; opening the
  // stream for writing empties what the case before left there.
  for (const Case& c : cases) {
    const std::string path = dir_ + "/f.jpg";
    writeBytes(path, c.file);
    const JpegFacts got = JpegInfo(path);
    EXPECT_EQ(got.orientation, c.want.orientation) << c.name;
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.height, c.want.height) << c.name;
  }
  const JpegFacts missing = JpegInfo(dir_ + "/none.jpg");
  EXPECT_EQ(missing.orientation, 1);
  EXPECT_EQ(missing.width, 0);
}

// ---- running programs ----

bool onPath(const std::string& program) {
  // The name goes into the shell command unquoted, so pass plain program names only. The shell
  // searches the PATH of the test process.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs scripts from the test folder under an environment the test can adjust. Tests change
// settings_, legacy_ or env_ first and then call run, which reads them at that moment.
class RunTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.settings = &settings_;
    env_.tmp_dir = dir_ + "/tmp";
    env_.heif_legacy = &legacy_;
  }
  // An executable shell script in the test folder.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Passes no input, so the program reads /dev/null, and makes dir_ the writable folder. Without
  // that the scripts could not leave their notes there while the wall is up.
  Status run(const std::string& program, std::vector<std::string> args = {},
             Clock::duration budget = std::chrono::seconds(60)) {
    return preview::Run(env_, Clock::now() + budget, program, args, -1, dir_);
  }
  std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readText(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // env_ holds pointers to settings_ and legacy_, so a change made after SetUp is seen by the next
  // run. Both are declared before env_ and therefore outlive it.
  config::PreviewSettings settings_;
  std::atomic<bool> legacy_{false};
  RenderEnv env_;
};

// Whether a process is gone or only waits to be reaped by its new parent.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. The state letter follows two characters later: in "123
  // (sleep) S" the parenthesis is at 10 and the S at 12.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Whether `pid` is gone, given a moment: a killed grandchild is reaped by
// whoever inherits it. One still there is killed, so no test leaves it.
bool goneSoon(pid_t pid) {
  // Waits up to 200 times 10 ms, about two seconds, and returns as soon as the process is gone.
  for (int i = 0; i < 200 && !gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (gone(pid)) return true;
  ::kill(pid, SIGKILL);
  return false;
}

// The sleeper keeps its process id through exec, the forker has a child sharing its error output,
// and the detacher's child has let go of all three standard descriptors. The last one shows that
// the whole group is killed, since closing a pipe would not reach that child.
TEST_F(RunTest, TheTimeLimitKillsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"sleeper", "echo $$ > \"$1\"\nexec sleep 1000"},
      {"forker", "echo $$ > \"$1\"\nsleep 1000 &\necho $! >> \"$1\"\nwait"},
      {"detacher",
       "echo $$ > \"$1\"\nsleep 1000 </dev/null >/dev/null 2>&1 &\necho $! >> \"$1\"\nwait"},
  };
  for (const Case& c : cases) {
    const std::string pids = dir_ + "/" + c.name + ".pids";
    Status st = run(script(c.name, c.body), {pids}, std::chrono::milliseconds(300));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().message();
    // rfind with position 0 only matches at the start, so the message must begin with the
    // program's file name without its folder.
    EXPECT_EQ(st.error().message().rfind(std::string(c.name) + ": ", 0), 0u)
        << st.error().message();
    const auto ids = lines(pids);
    ASSERT_FALSE(ids.empty()) << c.name;
    for (const std::string& id : ids) {
      EXPECT_TRUE(goneSoon(std::stoi(id))) << c.name << " left " << id;
    }
  }
}

// Stopping the renderings (the server shuts down) ends a running program
// and its group at once, long before its time limit, and fails the next
// run before it starts anything.
TEST_F(RunTest, StoppingKillsARunningProgram) {
  std::atomic<bool> stop{false};
  env_.stop = &stop;
  const std::string pids = dir_ + "/pids";
  const std::string sleeper =
      script("sleeper", "echo $$ > \"$1\"\nsleep 1000 &\necho $! >> \"$1\"\nwait");
  // Waits until both process ids are written, so the stop hits a program that is really running
  // with its child. After about ten seconds it sets the flag anyway; otherwise a script that
  // failed to start could hold the test for the full hour.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && lines(pids).size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
  });
  Status st = run(sleeper, {pids}, std::chrono::hours(1));
  // Must come before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that was not joined would end the whole test program.
  stopper.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("renderings stopped"), std::string::npos)
      << st.error().message();
  for (const std::string& id : lines(pids)) EXPECT_TRUE(goneSoon(std::stoi(id))) << id;
  // The flag is still set, so this run has to fail before the script starts. The marker file would
  // give away a program that was started and then killed.
  const std::string marker = dir_ + "/started";
  Status again = run(script("toucher", "touch \"$1\""), {marker});
  EXPECT_FALSE(again.has_value());
  EXPECT_FALSE(fs::exists(marker));
}

// The wall: a program reads the system's files, its own folder and the file
// it was handed, writes only in the folder it was given, and opens no
// socket. Other files, even of the same owner, stay closed to it.
TEST_F(RunTest, TheWallLetsThroughOnlyWhatTheRenderingNeeds) {
  // A sibling of the test folder, not a folder inside it: the probe script lies in dir_, and a
  // program may read its own folder, so a secret placed there would prove nothing.
  const std::string other = dir_ + "-other";
  fs::create_directories(other);
  std::ofstream(other + "/secret") << "bob's";
  const std::string handed = other + "/handed.txt";
  std::ofstream(handed) << "alice's";
  const std::string out = dir_ + "/out";
  fs::create_directories(out);
  // Each step logs a word only if it succeeded, so the log lists what the wall let through. The
  // third argument lies in the script's own folder, which it may read but not write. The closing
  // true makes the exit status 0, because the steps meant to be refused must not fail the run.
  const std::string probe =
      script("probe",
             "w=\"$1\"; o=\"$2\"\n"
             "cat /dev/stdin > \"$w/handed\" && echo handed-read >> \"$w/log\"\n"
             "head -c 1 /etc/passwd >/dev/null && echo system-read >> \"$w/log\"\n"
             "cat \"$o/secret\" >/dev/null 2>&1 && echo other-read >> \"$w/log\"\n"
             "echo x 2>/dev/null > \"$o/made\" && echo other-written >> \"$w/log\"\n"
             "echo x 2>/dev/null > \"$3\" && echo outside-written >> \"$w/log\"\n"
             "bash -c 'exec 3<>/dev/tcp/127.0.0.1/9' 2>\"$w/net\"; true");
  // The handed file lies in the same closed folder as the secret. Reading it works only through
  // the open descriptor, while its neighbour stays out of reach by path.
  Result<Fd> in = OpenSource(handed);
  ASSERT_TRUE(in.has_value());
  Status st = preview::Run(env_, Clock::now() + std::chrono::seconds(30), probe,
                           {out, other, dir_ + "/made"}, in->get(), out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(readText(out + "/handed"), "alice's");
  const std::string log = readText(out + "/log");
  EXPECT_NE(log.find("handed-read"), std::string::npos) << log;
  EXPECT_NE(log.find("system-read"), std::string::npos) << log;
  // No socket at all: not even the refused connection a socket would get.
  EXPECT_NE(readText(out + "/net").find("Permission denied"), std::string::npos)
      << readText(out + "/net");
  // The checks above hold without Landlock as well; those below depend on it for refusing file
  // access, so a kernel lacking it skips them.
  if (LandlockVersion() < 1) {
    GTEST_SKIP() << "no Landlock in this kernel: only the network part of the wall";
  }
  EXPECT_EQ(log.find("other-read"), std::string::npos) << log;
  EXPECT_EQ(log.find("other-written"), std::string::npos) << log;
  EXPECT_EQ(log.find("outside-written"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(other + "/made"));
  EXPECT_FALSE(fs::exists(dir_ + "/made"));
  fs::remove_all(other);
}

// A server killed in the middle of a rendering (or exiting past its
// shutdown deadline) takes the running program with it.
TEST_F(RunTest, AProgramDiesWithTheServer) {
  const std::string pids = dir_ + "/pids";
  const std::string sleeper = script("sleeper", "echo $$ > \"$1\"\nexec sleep 1000");
  // The forked child plays the server and calls run itself. It leaves through _exit so that it
  // neither runs the remaining tests nor the fixture's TearDown, which would delete the folder its
  // parent is still using.
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    (void)run(sleeper, {pids}, std::chrono::hours(1));
    ::_exit(0);
  }
  for (int i = 0; i < 1000 && lines(pids).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(lines(pids).empty());
  // SIGKILL gives the server no chance to clean up, so the sleeper's end cannot come from code in
  // the server's exit path. The waitpid reaps the server, leaving only the sleeper to check.
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(goneSoon(std::stoi(lines(pids).at(0))));
}

// The script exits with 0 at once and leaves a detached sleep behind. The run must report success
// and still end that process, long before its 1000 seconds are over.
TEST_F(RunTest, AProgramsLeftoversGoWhenItEnds) {
  const std::string pids = dir_ + "/pids";
  ASSERT_TRUE(
      run(script("leaver", "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > \"$1\""), {pids})
          .has_value());
  EXPECT_TRUE(goneSoon(std::stoi(lines(pids).at(0))));
}

TEST_F(RunTest, ErrorsNameTheProgramTheCauseAndTheStartOfItsOutput) {
  struct Case {
    std::string program;
    std::string want_prefix;
    // Bounds the whole message, so that untrimmed or unlimited output shows up. "talker: exit
    // status 3: it broke" has 31 characters against a limit of 32, so the blank space around the
    // text cannot have been kept.
    size_t max_size;
  } cases[] = {
      {script("talker", "printf '  \\n  it broke\\n\\n' >&2\nexit 3"),
       "talker: exit status 3: it broke", 32},
      // Of 50 KiB of error output only about the first KiB is kept.
      {script("noisy", "head -c 51200 /dev/zero | tr '\\0' x >&2\nexit 1"),
       "noisy: exit status 1: xxxxxxxx", 1024 + 256 + 32},
      {script("crasher", "kill -USR1 $$"), "crasher: killed by signal SIGUSR1: ", 64},
      {dir_ + "/missing", "missing: exec " + dir_ + "/missing: No such file", 200},
      {"fh-no-such-program", "fh-no-such-program: exec: \"fh-no-such-program\" not found", 200},
  };
  // The last two cases differ in the slash: a path is executed directly and fails in exec, while a
  // bare name is looked up first and fails as not found. Either way the message starts with the
  // last part of the name.
  for (const Case& c : cases) {
    Status st = run(c.program);
    ASSERT_FALSE(st.has_value()) << c.program;
    const std::string& msg = st.error().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg.substr(0, 200);
    EXPECT_LE(msg.size(), c.max_size) << c.want_prefix;
  }
  EXPECT_TRUE(run(dir_ + "/missing").error().Is(ErrorKind::kNotExist));
}

TEST_F(RunTest, NiceComesFirstAndLowersThePriority) {
  settings_.Nice = 10;
  env_.nice_path =
      script("nicer", "printf '%s\\n' \"$@\" > \"" + dir_ + "/nice.args\"\nexec nice \"$@\"");
  const std::string prog = script("prog", "nice > \"$1\"");
  ASSERT_TRUE(run(prog, {dir_ + "/level", "a b"}).has_value());
  EXPECT_EQ(lines(dir_ + "/nice.args"),
            (std::vector<std::string>{"-n", "10", prog, dir_ + "/level", "a b"}));
  // Adding 0 returns the test's own niceness without changing it. The child's is 10 higher but
  // stops at the maximum of 19: from 0 it becomes 10, from 12 it becomes 19.
  const int own = ::nice(0);
  EXPECT_EQ(std::stoi(readText(dir_ + "/level")), std::min(own + 10, 19));
}

TEST_F(RunTest, TheChildHasTheAddressSpaceLimit) {
  settings_.MemoryMB = 300;
  ASSERT_TRUE(run(script("limits", "ulimit -v > \"$1\""), {dir_ + "/v"}).has_value());
  // ulimit -v reports KiB, so 300 MiB must read as 300 * 1024 = 307200.
  EXPECT_EQ(readText(dir_ + "/v"), "307200\n");
}

TEST_F(RunTest, TheChildInheritsOnlyItsThreeStandardDescriptors) {
  env_.wall = false;  // the child reads its own state, or a fake keeps notes
  // Descriptors of ours that a careless fork would pass on.
  const int plain = ::open("/dev/zero", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // find lists its own descriptors into a file; no shell is in between.
  const std::string listing = dir_ + "/fds";
  // Prints each descriptor's number and link target. The doubled backslash leaves the line break
  // for find to expand, as its format string expects.
  Status st = run("find", {"/proc/self/fd/", "-mindepth", "1", "-maxdepth", "1", "-fprintf",
                           listing, "%f %l\\n"});
  ::close(plain);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::map<std::string, std::string> fds;
  for (const std::string& line : lines(listing)) {
    const size_t sp = line.find(' ');
    fds[line.substr(0, sp)] = line.substr(sp + 1);
  }
  // No input was given, so descriptor 0 is /dev/null, and standard output is discarded the same
  // way. Descriptor 2 is the pipe from which the error text is collected.
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], "/dev/null");
  EXPECT_EQ(fds["2"].rfind("pipe:", 0), 0u) << fds["2"];
  for (const auto& [fd, target] : fds) {
    // Besides those, find holds its listing, its working folder and the
    // folder it reads: anything else is inherited.
    if (fd == "0" || fd == "1" || fd == "2" || target == listing ||
        target == fs::current_path().string() ||
        (target.starts_with("/proc/") && target.ends_with("/fd"))) {
      continue;
    }
    ADD_FAILURE() << "inherited descriptor " << fd << " -> " << target;
  }
}

// A server ignores SIGPIPE and may block signals in its threads; neither is
// passed on to a renderer.
TEST_F(RunTest, TheChildStartsWithDefaultSignalHandling) {
  env_.wall = false;  // the child reads its own state, or a fake keeps notes
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  // The block applies to this thread only, but a forked child inherits the mask of the thread that
  // forks, and an ignored signal stays ignored across exec. Both would reach the program unless
  // they are reset for it.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // sed reads its own state and writes it to a file (a shell would clear
  // its mask itself).
  Status st =
      run("sed", {"-n", "/^Sig\\(Ign\\|Blk\\)/w " + dir_ + "/sigs.out", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the old mask and handler are back, so a failure here cannot leave SIGTERM
  // blocked or SIGPIPE ignored for the tests that follow.
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (const std::string& line : lines(dir_ + "/sigs.out")) {
    // The masks are hexadecimal after a tab, with signal n at bit n - 1. On Linux SIGPIPE is 13
    // and SIGTERM 15, so the bits tested are 0x1000 and 0x4000. Other signals may be set without
    // failing the test.
    const uint64_t mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1) | 1ull << (SIGTERM - 1)), 0u) << line;
  }
  // One line for blocked and one for ignored signals. Without this count an empty file would let
  // the loop above pass without checking anything.
  EXPECT_EQ(lines(dir_ + "/sigs.out").size(), 2u);
}

// ---- real renderers on generated media ----

std::string shellQuote(const std::string& s) {
  // Inside single quotes the shell leaves everything alone except the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Collects standard output only and strips trailing line ends. A command that fails without
// printing gives an empty string, so a comparison with an expected size fails too.
std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "WxH" of the first picture of a file, by ffprobe.
std::string pixelSize(const std::string& path) {
  return output(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
      "csv=s=x:p=0 " +
      shellQuote(path));
}

// The media every rendering test uses, made once with ffmpeg.
struct Media {
  std::string dir, big, big6, wide, tall, video, pdf;
};

// Returns with an empty dir when the folder cannot be made, which RenderTest checks before each
// test. The results of the ffmpeg calls are not looked at here, so a missing encoder shows up
// later in the test that needs the file.
Media makeMedia() {
  Media m;
  std::string tmpl = ::testing::TempDir() + "fh-media-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return m;
  m.dir = tmpl;
  const std::string gen = "ffmpeg -nostdin -v error -y -f lavfi -i ";
  m.big = m.dir + "/big.jpg";
  m.wide = m.dir + "/wide.jpg";
  m.tall = m.dir + "/tall.jpg";
  m.video = m.dir + "/short.mp4";
  sh(gen + "testsrc2=s=4000x3000 -frames:v 1 -q:v 3 " + m.big);
  sh(gen + "testsrc2=s=640x480 -frames:v 1 " + m.wide);
  sh(gen + "testsrc2=s=480x640 -frames:v 1 " + m.tall);
  // Large enough that a decoder running a thread per core needs more
  // address space than a renderer may take.
  sh(gen + "testsrc2=s=1920x1080:r=30 -t 0.5 -pix_fmt yuv420p -c:v libx264 " + m.video);
  // ffmpeg writes no orientation: the Exif segment goes right after SOI.
  Bytes b = readBytes(m.big);
  const Bytes app1 = exif(true, 6);
  // Offset 2 is right behind the SOI marker. The pixels stay those of big.jpg, 4000x3000, and only
  // the tag says that they are to be shown turned.
  if (b.size() > 2) b.insert(b.begin() + 2, app1.begin(), app1.end());
  m.big6 = m.dir + "/big6.jpg";
  writeBytes(m.big6, b);
  // A one-page PDF (US Letter) with a filled square, its cross-reference
  // table at exact offsets.
  const std::string stream = "0 0 1 rg 100 100 400 500 re f";
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The cross-reference table needs the byte position at which each object starts, so it is
    // noted before the object is appended. The first object starts at 9, the length of the header
    // line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the letter,
    // a space and a line break. The first object becomes "0000000009 00000 n " plus the line
    // break.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  m.pdf = m.dir + "/doc.pdf";
  std::ofstream(m.pdf) << pdf;
  return m;
}

// Made on first use, removed when the test program ends.
const Media& media() {
  static const struct Holder {
    Media m;
    ~Holder() {
      if (!m.dir.empty()) fs::remove_all(m.dir);
    }
  } holder{makeMedia()};
  return holder.m;
}

class RenderTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // A skip in SetUp also skips the test body. It is checked before media() is called, since
    // making the media needs ffmpeg.
    if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_FALSE(media().dir.empty());
    out_ = dir_ + "/out.jpg";
  }
  // A stand-in for `real` that records each call's arguments, one per line,
  // a line "--" after each call, then runs the real program.
  std::string recorder(const std::string& real, const std::string& extra = "") {
    // Sets rec_, the file that calls() reads, so the latest recorder is the one being looked at.
    // The arguments are noted before `extra` runs, which means a call that `extra` ends early is
    // still counted.
    rec_ = dir_ + "/calls";
    return script("rec-" + real, "{ printf '%s\\n' \"$@\"; echo --; } >> " + shellQuote(rec_) +
                                     "\n" + extra + "\nexec " + real + " \"$@\"");
  }
  std::vector<std::vector<std::string>> calls() {
    // Starts with one empty call and opens another at each "--", so the last one is an empty
    // leftover and is dropped. The lines a, b, --, c, -- give {a, b} and {c}; a missing file gives
    // no calls. An argument containing a line break or equal to "--" would be misread.
    std::vector<std::vector<std::string>> out(1);
    for (const std::string& l : lines(rec_)) {
      if (l == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(l);
      }
    }
    out.pop_back();
    return out;
  }
  // Looks at the first occurrence only and returns "" both when the option is absent and when it
  // is the last argument, so "" in a test means that no value was passed.
  static std::string after(const std::vector<std::string>& args, const std::string& opt) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == opt) return args[i + 1];
    }
    return "";
  }
  Deadline soon() const { return Clock::now() + std::chrono::seconds(60); }

  std::string out_, rec_;
};

TEST_F(RenderTest, PicturesAreDecodedReducedAndTurnedUpright) {
  env_.own_renderer = false;  // the ffmpeg path
  struct Case {
    const char* name;
    std::string src;
    Box box;
    // Each step of -lowres halves the decoded size. At 3 the 4000x3000 picture becomes 500x375,
    // still enough for 256x192. Filling 1024x1024 allows only step 1, 2000x1500, because step 2
    // would leave 1000x750. For the 640x480 picture one step gives 320x240, too small for 512x384.
    std::string lowres;  // "" when none is used
    const char* size;
    bool turned;
  } cases[] = {
      {"big.jpg", media().big, {256, 256, false}, "3", "256x192", false},
      {"big.JPEG", media().big, {1024, 1024, true}, "1", "1024x1024", false},
      {"turned.jpg", media().big6, {256, 256, false}, "3", "192x256", true},
      // The name decides: a PNG is never turned nor decoded reduced.
      {"turned.png", media().big6, {256, 256, false}, "", "256x192", false},
      {"wide.jpg", media().wide, {512, 512, false}, "", "512x384", false},
  };
  settings_.FFmpeg = recorder("ffmpeg");
  for (const Case& c : cases) {
    // The recorder appends, so calls of the case before would otherwise be counted in this one.
    fs::remove(rec_);
    Status st = RenderImage(env_, soon(), c.src, out_, c.name, c.box);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(pixelSize(out_), c.size) << c.name;
    const auto got = calls();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(after(got[0], "-lowres"), c.lowres) << c.name;
    EXPECT_EQ(after(got[0], "-vf").starts_with("transpose=1,"), c.turned) << c.name;
    // Pins the exact position among the leading arguments, so adding or moving an option before it
    // in the renderer means changing this index. The filter chain does the turning, and ffmpeg
    // turning the picture as well would do it twice.
    EXPECT_EQ(got[0][4], "-noautorotate") << c.name;
    EXPECT_EQ(got[0].back(), out_);
  }
}

TEST_F(RenderTest, AFailedReducedDecodeIsRetriedInFull) {
  env_.own_renderer = false;  // the ffmpeg path
  settings_.FFmpeg = recorder("ffmpeg", "case \" $* \" in *' -lowres '*) exit 1;; esac");
  ASSERT_TRUE(RenderImage(env_, soon(), media().big, out_, "a.jpg", {256, 256, false}));
  const auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(after(got[0], "-lowres"), "3");
  EXPECT_EQ(after(got[1], "-lowres"), "");
  EXPECT_EQ(pixelSize(out_), "256x192");
}

TEST_F(RenderTest, DerivedPreviewsShrinkTheDonorAsItIs) {
  settings_.FFmpeg = recorder("ffmpeg");
  ASSERT_TRUE(RenderDerived(env_, soon(), media().big6, out_, {512, 512, false}));
  const auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  // Step 2 decodes 4000x3000 to 1000x750, which still covers 512x384, while step 3 would give only
  // 500x375.
  EXPECT_EQ(after(got[0], "-lowres"), "2");
  EXPECT_EQ(after(got[0], "-vf").find("transpose"), std::string::npos);
  // The donor carries orientation 6 on purpose. Cached previews are already upright, so the tag
  // must be ignored; following it would give 384x512.
  EXPECT_EQ(pixelSize(out_), "512x384");
}

TEST_F(RenderTest, AShortVideoGivesItsFirstFrame) {
  settings_.FFmpeg = recorder("ffmpeg");
  Status st = RenderVideo(env_, soon(), media().video, out_, "short.mp4", {256, 256, false});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(pixelSize(out_), "256x144");
  const auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  // The clip lasts half a second, so seeking to one second yields no frame and a second call at 0
  // is needed. The 1920x1080 frame then fits the box as 256x144.
  EXPECT_EQ(after(got[0], "-ss"), "1");
  EXPECT_EQ(after(got[1], "-ss"), "0");
  // Unlike for pictures, no chain built from an EXIF tag turns the frame here, so ffmpeg's own
  // rotation stays on.
  EXPECT_EQ(std::count(got[1].begin(), got[1].end(), "-noautorotate"), 0);
}

TEST_F(RenderTest, NoVideoFrameWhenNothingDecodes) {
  writeBytes(dir_ + "/junk.mp4", Bytes(1000, 7));
  Status st = RenderVideo(env_, soon(), dir_ + "/junk.mp4", out_, "junk.mp4", {256, 256, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no video frame extracted");
}

TEST_F(RenderTest, AwkwardSourceNamesAreRenderedUntouched) {
  const std::string folder = dir_ + "/odd dir;$(touch y)";
  fs::create_directory(folder);
  const std::string cwd = fs::current_path();
  // The names look like an option, a command substitution, a command separator and a numbered
  // sequence pattern. Each must be rendered as a plain file, 640x480 shrinking to 128x96.
  for (const char* name : {"-y.jpg", "$(touch x).jpg", "a;b c.jpg", "50%d.jpg", "100%.png"}) {
    const std::string src = folder + "/" + name;
    fs::copy_file(media().wide, src);
    Status st = RenderImage(env_, soon(), src, out_, name, {128, 128, false});
    ASSERT_TRUE(st.has_value()) << name << ": " << st.error().message();
    EXPECT_EQ(pixelSize(out_), "128x96") << name;
    fs::remove(out_);
  }
  // A shell expanding one of the names would run touch and leave x or y in its working folder, so
  // the likely places are searched.
  for (const std::string& where : {dir_, folder, cwd}) {
    EXPECT_FALSE(fs::exists(where + "/x")) << where;
    EXPECT_FALSE(fs::exists(where + "/y")) << where;
  }
  // The program is handed the open file, never its name: nothing is made
  // in the scratch space for it.
  EXPECT_TRUE(!fs::exists(env_.tmp_dir) || fs::is_empty(env_.tmp_dir));
}

TEST_F(RenderTest, APdfPageIsRasterisedToTheBox) {
  if (!onPath("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
  // The real program behind the wall.
  Status st = RenderPdf(env_, soon(), media().pdf, out_, {256, 1024, false});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The page is 612x792 points. Rasterised with its longer side at 1024 it is about 791x1024, and
  // fitting that into a width of 256 gives a height of 256 * 792 / 612, about 331.
  EXPECT_EQ(pixelSize(out_), "256x331");
  EXPECT_TRUE(fs::is_empty(env_.tmp_dir));
  // Asked for the box's larger side (a recorder keeps notes: no wall).
  env_.wall = false;
  settings_.Pdftoppm = recorder("pdftoppm");
  ASSERT_TRUE(RenderPdf(env_, soon(), media().pdf, out_, {256, 1024, false}));
  const auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(after(got[0], "-scale-to"), "1024");
  env_.wall = true;

  writeBytes(dir_ + "/bad.pdf", Bytes(100, 'x'));
  st = RenderPdf(env_, soon(), dir_ + "/bad.pdf", out_, {256, 256, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rec-pdftoppm: exit status", 0), 0u) << st.error().message();
  EXPECT_TRUE(fs::is_empty(env_.tmp_dir));
}

// Each rendering through an intermediate file has a fresh folder of its own,
// and nothing of it stays, whether the converter succeeds or fails.
TEST_F(RenderTest, IntermediatesLiveInAFolderOfTheirOwn) {
  env_.wall = false;  // the child reads its own state, or a fake keeps notes
  const std::string seen = dir_ + "/seen";
  // The loop leaves the last argument in `last`, the base name for the output. The script notes
  // its folder and how many entries it already holds, writes the page there plus a stray file, and
  // fails if the file "fail" exists. The stray file shows that the whole folder is removed, not
  // just the expected output.
  settings_.Pdftoppm = script("fake-pdftoppm",
                              "for last; do :; done\n"
                              "d=$(dirname \"$last\")\n"
                              "echo \"$d $(ls -A \"$d\" | wc -l)\" >> " +
                                  shellQuote(seen) +
                                  "\n"
                                  "cp " +
                                  shellQuote(media().wide) +
                                  " \"$last.jpg\"\n"
                                  "echo stray > \"$last.tmp\"\n"
                                  "[ -e " +
                                  shellQuote(dir_ + "/fail") + " ] && exit 1\nexit 0");
  ASSERT_TRUE(RenderPdf(env_, soon(), media().pdf, out_, {128, 128, false}));
  EXPECT_EQ(pixelSize(out_), "128x96");
  std::ofstream(dir_ + "/fail") << "";
  EXPECT_FALSE(RenderPdf(env_, soon(), media().pdf, out_, {128, 128, false}));
  const auto got = lines(seen);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], got[1]);
  for (const std::string& line : got) {
    const std::string folder = line.substr(0, line.find(' '));
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(env_.tmp_dir)) << line;
    EXPECT_TRUE(line.ends_with(" 0")) << "not fresh: " << line;
    EXPECT_FALSE(fs::exists(folder)) << line;
  }
  EXPECT_TRUE(fs::is_empty(env_.tmp_dir));
}

// heif-convert stand-ins that take one argument form only and write the
// outputs of a file with several pictures (the first one is the wide one).
TEST_F(RenderTest, HeifConvertFormsAndTheirSwitch) {
  // `legacy_first` is the remembered form before the call and `legacy_after` the one after it. A
  // mismatch costs a second call and flips the switch, so the next photo needs one call again.
  // When neither form works the switch stays as it was.
  env_.wall = false;  // the child reads its own state, or a fake keeps notes
  struct Case {
    const char* takes;  // "current", "legacy" or "none"
    bool legacy_first;
    size_t calls;
    bool legacy_after;
    bool ok;
  } cases[] = {
      {"current", false, 1, false, true}, {"legacy", false, 2, true, true},
      {"legacy", true, 1, true, true},    {"current", true, 2, false, true},
      {"none", false, 2, false, false},
  };
  for (const Case& c : cases) {
    const std::string fake = script(
        std::string("heif-") + c.takes,
        "echo call >> " + shellQuote(dir_ + "/heif.calls") +
            "\n"
            "if [ \"$4\" = -o ] && [ \"$6 $7\" = \"-f jpg\" ]; then form=current; base=\"$5\"\n"
            "elif [ $# = 4 ]; then form=legacy; base=\"${4%.jpg}\"; else exit 2; fi\n"
            "[ $form = " +
            c.takes +
            " ] || { echo \"  unknown option for $form  \" >&2; exit 1; }\n"
            "cp " +
            shellQuote(media().tall) +
            " \"$base-2.jpg\"\n"
            "cp " +
            shellQuote(media().tall) +
            " \"$base-10.jpg\"\n"
            "cp " +
            shellQuote(media().wide) + " \"$base-1.jpg\"\n");
    settings_.HeifConvert = fake;
    writeBytes(dir_ + "/in.heic", Bytes(16, 0));  // opened by the server, read by nobody here
    // env_ points at this flag, so setting it here chooses the form tried first, and the
    // renderer's change can be read back from it below.
    legacy_ = c.legacy_first;
    fs::remove(dir_ + "/heif.calls");
    Status st = RenderHeif(env_, soon(), dir_ + "/in.heic", out_, {256, 256, false});
    EXPECT_EQ(st.has_value(), c.ok) << c.takes << (st ? "" : st.error().message());
    EXPECT_EQ(lines(dir_ + "/heif.calls").size(), c.calls) << c.takes;
    EXPECT_EQ(legacy_.load(), c.legacy_after) << c.takes;
    if (c.ok) {
      // Only the first picture is wide; taking one of the others would give 192x256. It is written
      // last and there is a number 10 beside number 2, so picking the newest or the last file by
      // name would be noticed.
      EXPECT_EQ(pixelSize(out_), "256x192") << c.takes;
    } else {
      // The first attempt's error is the one reported.
      EXPECT_EQ(st.error().message(), "heif-none: exit status 1: unknown option for current");
    }
    EXPECT_TRUE(fs::is_empty(env_.tmp_dir)) << c.takes;
    fs::remove(out_);
  }
}

TEST_F(RenderTest, RealHeifPhotos) {
  if (!onPath("heif-enc") || !onPath("heif-convert")) GTEST_SKIP() << "libheif tools missing";
  const std::string one = dir_ + "/one.heic", two = dir_ + "/two.heic";
  ASSERT_EQ(sh("heif-enc -q 50 -o " + one + " " + media().tall + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(
      sh("heif-enc -q 50 -o " + two + " " + media().wide + " " + media().tall + " >/dev/null 2>&1"),
      0);
  // The file with two pictures must give its first one, the wide one. Trying both values of the
  // flag shows that the installed heif-convert works whichever form it takes, since a wrong first
  // guess is followed by the other form.
  for (const auto& [src, size] : {std::pair{one, "192x256"}, std::pair{two, "256x192"}}) {
    for (bool legacy_first : {false, true}) {
      legacy_ = legacy_first;
      Status st = RenderHeif(env_, soon(), src, out_, {256, 256, false});
      ASSERT_TRUE(st.has_value()) << src << ": " << st.error().message();
      EXPECT_EQ(pixelSize(out_), size) << src;
      EXPECT_TRUE(fs::is_empty(env_.tmp_dir));
      fs::remove(out_);
    }
  }
}

// A file of one account that names another file (a playlist, a
// concatenation list) renders nothing of that file, under any name: every
// program reads only the descriptor it was handed, as the format its type
// says. The fixtures do lead ffmpeg to the other file when it is given their
// path, as it once was.
TEST_F(RenderTest, AFileThatNamesAnotherRendersNothingOfIt) {
  const std::string bob = dir_ + "/bob", alice = dir_ + "/alice";
  fs::create_directories(bob);
  fs::create_directories(alice);
  const std::string gen = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -t 2 ";
  ASSERT_EQ(sh(gen + "-c:v libx264 " + bob + "/secret.ts"), 0);
  ASSERT_EQ(sh(gen + "-c:v libx264 " + bob + "/secret.mkv"), 0);
  ASSERT_EQ(sh(gen + "-c:v libx264 -movflags +faststart " + bob + "/secret.mp4"), 0);
  // Builds an HLS playlist with one entry. The target is put in as it is, so the same helper
  // serves absolute and relative names.
  auto playlist = [](const std::string& target) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + target +
           "\n#EXT-X-ENDLIST\n";
  };
  struct Case {
    std::string name, content;
  };
  std::vector<Case> cases;
  for (const char* secret : {"secret.ts", "secret.mkv", "secret.mp4"}) {
    // Picture and video names are mixed so that both renderers meet the same lists. Three targets,
    // five names and two ways of writing the path make 30 cases, and the three added below the
    // loop bring them to 33.
    for (const char* name : {"evil.png", "evil.jpg", "evil.gif", "evil.mts", "evil.mp4"}) {
      cases.push_back({name, playlist(bob + "/" + secret)});               // absolute
      cases.push_back({name, playlist(std::string("../bob/") + secret)});  // relative
    }
  }
  cases.push_back({"list.mp4", "ffconcat version 1.0\nfile " + bob + "/secret.ts\n"});
  cases.push_back({"list.mkv", "ffconcat version 1.0\nfile ../bob/secret.ts\n"});
  cases.push_back({"live.m3u8.mp4", playlist(bob + "/secret.ts")});
  // Counts how often ffmpeg, given the path, really produced a frame. Without this control the
  // test would also pass if the lists were malformed and led nowhere.
  int led = 0;
  for (const Case& c : cases) {
    const std::string src = alice + "/" + c.name;
    std::ofstream(src, std::ios::binary) << c.content;
    // Given the path, ffmpeg follows the list.
    const std::string probe = dir_ + "/probe.jpg";
    fs::remove(probe);
    if (sh("cd " + shellQuote(alice) + " && ffmpeg -nostdin -v quiet -y -i " + shellQuote(src) +
           " -frames:v 1 " + shellQuote(probe)) == 0 &&
        fs::exists(probe)) {
      ++led;
    }
    fs::remove(out_);
    // The name chooses the renderer: names with a known video type go to RenderVideo, the rest,
    // here .png, .jpg and .gif, to RenderImage.
    const Status st = VideoFormat(c.name)
                          ? RenderVideo(env_, soon(), src, out_, c.name, {128, 128, false})
                          : RenderImage(env_, soon(), src, out_, c.name, {128, 128, false});
    EXPECT_FALSE(st.has_value()) << c.name << ": " << c.content;
    // A failed program may leave an empty output file, and that is accepted here; what must not
    // exist is a file with content.
    EXPECT_FALSE(fs::exists(out_) && fs::file_size(out_) > 0) << c.name << ": " << c.content;
  }
  // Every one of the 30 playlists leads it to the other account's video.
  EXPECT_GE(led, 30) << "the fixtures no longer lead ffmpeg anywhere";
}

TEST_F(RenderTest, TheTimeLimitEndsRetries) {
  env_.wall = false;  // the recorder keeps notes
  // The extra line replaces the script with a long sleep after the call is noted, so the
  // recorder's own final exec is not reached and only the time limit can end the call.
  settings_.FFmpeg = recorder("sleep", "exec sleep 1000");
  Status st = RenderVideo(env_, Clock::now() + std::chrono::milliseconds(200), media().video, out_,
                          "short.mp4", {256, 256, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().message();
  // A video normally gets a second attempt at its first frame. With the time used up there must be
  // just one call, and the error must be the deadline, not the general message about a missing
  // frame.
  EXPECT_EQ(calls().size(), 1u);

  settings_.HeifConvert = settings_.FFmpeg;
  fs::remove(rec_);
  writeBytes(dir_ + "/x.heic", Bytes(16, 0));
  st = RenderHeif(env_, Clock::now() + std::chrono::milliseconds(200), dir_ + "/x.heic", out_,
                  {256, 256, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline)) << st.error().message();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(fs::is_empty(env_.tmp_dir));
}

}  // namespace
}  // namespace fh::preview
