#include "preview/thumb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "preview/jpeg_test_util.h"
#include "preview/own_render.h"

namespace fh::preview {
namespace {

// RenderOwn starts the running binary as "<binary> render-thumb ...";
// in this test program that binary is the test program itself, which then
// does what fernhold does with those words. glibc hands the arguments to
// the functions of .init_array, which run before anything of gtest: the
// renderer's wall would not even let it read /proc/self/cmdline.
void renderThumbHook(int argc, char** argv, char**) {
  if (argc >= 2 && std::strcmp(argv[1], "render-thumb") == 0) {
    std::_Exit(ThumbMain(std::vector<std::string>(argv + 2, argv + argc)));
  }
}
using InitFunction = void (*)(int, char**, char**);
[[gnu::section(".init_array"), gnu::used]] InitFunction renderThumbEntry = renderThumbHook;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::RGB;
using Decoded = testing::DecodedJpeg;
const auto decode = testing::DecodeJpegFile;

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void put16(Bytes& b, bool be, uint32_t v) {
  if (be) {
    b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  } else {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
}

Bytes segment(uint8_t marker, const Bytes& body) {
  Bytes b = {0xFF, marker};
  put16(b, true, static_cast<uint32_t>(body.size() + 2));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An Exif block whose first directory holds the orientation (and, before
// it, the image width, so the tag is not the first entry).
Bytes exifBlock(bool be, uint16_t orientation) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  b.insert(b.end(), be ? std::initializer_list<uint8_t>{'M', 'M'}
                       : std::initializer_list<uint8_t>{'I', 'I'});
  put16(b, be, 42);
  put16(b, be, be ? 0 : 8);  // the directory's offset, 32 bits
  put16(b, be, be ? 8 : 0);
  put16(b, be, 2);
  for (auto [tag, value] : {std::pair<uint16_t, uint16_t>{0x0100, 4000}, {0x0112, orientation}}) {
    put16(b, be, tag);
    put16(b, be, 3);  // SHORT
    put16(b, be, be ? 0 : 1);
    put16(b, be, be ? 1 : 0);
    put16(b, be, value);
    put16(b, be, 0);
  }
  b.insert(b.end(), 4, 0);
  return b;
}

// The JPEG `jpeg` with segments put right after its start marker.
Bytes withSegments(const Bytes& jpeg, std::initializer_list<Bytes> segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

const Bytes kXmp = [] {
  const std::string s = "http://ns.adobe.com/xap/1.0/";
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  const std::string x = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  b.insert(b.end(), x.begin(), x.end());
  return b;
}();

bool isRed(RGB p) { return p[0] > 150 && p[1] < 90 && p[2] < 90; }
bool isBlue(RGB p) { return p[2] > 150 && p[0] < 90 && p[1] < 90; }

// A photo of 4000x3000 as ffmpeg encodes a camera's: grey noise all over
// (so it takes megabytes, as a photo does), a red square in the stored
// top-left corner and a blue one in the stored top-right; no orientation.
struct Photo {
  std::string dir;
  Bytes jpeg;
};

const Photo& photo() {
  static const struct Holder {
    Photo p;
    Holder() {
      std::string tmpl = ::testing::TempDir() + "fh-thumb-XXXXXX";
      if (!onPath("ffmpeg") || mkdtemp(tmpl.data()) == nullptr) return;
      p.dir = tmpl;
      const std::string path = p.dir + "/photo.jpg";
      const std::string cmd =
          "ffmpeg -nostdin -v error -y -f lavfi -i "
          "'color=c=0x807060:s=4000x3000:d=1,noise=alls=40:allf=t+u,"
          "drawbox=x=0:y=0:w=500:h=500:color=0xE01010:t=fill,"
          "drawbox=x=3500:y=0:w=500:h=500:color=0x1010E0:t=fill' "
          "-frames:v 1 -q:v 3 " +
          path;
      if (std::system(cmd.c_str()) == 0) p.jpeg = readBytes(path);
    }
    ~Holder() {
      if (!p.dir.empty()) fs::remove_all(p.dir);
    }
  } holder;
  return holder.p;
}

class ThumbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "fh-thumb-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    out_ = dir_ + "/out.jpg";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Needs the photo, which needs ffmpeg.
  const Bytes& needPhoto() {
    if (photo().jpeg.empty()) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "ffmpeg made no photo";
    }
    return photo().jpeg;
  }
  Status thumb(const Bytes& jpeg, Box box) {
    const std::string src = dir_ + "/src.jpg";
    writeBytes(src, jpeg);
    Fd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    return ThumbPicture(fd.get(), out_, box, 5);
  }

  std::string dir_, out_;
};

#define SKIP_WITHOUT_FFMPEG() \
  if (!onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed"

// Where the red and the blue corners of the photo are shown for each
// orientation, for a box of either shape.
TEST_F(ThumbTest, EveryOrientationIsTurnedUpright) {
  SKIP_WITHOUT_FFMPEG();
  const Bytes& jpeg = needPhoto();
  enum Corner { TL, TR, BL, BR };
  struct Case {
    int orientation;
    Corner red, blue;
  } cases[] = {
      {1, TL, TR}, {2, TR, TL}, {3, BR, BL}, {4, BL, BR},
      {5, TL, BL}, {6, TR, BR}, {7, BR, TR}, {8, BL, TL},
  };
  for (const Case& c : cases) {
    for (Box box : {Box{256, 256, false}, Box{1024, 1024, false}}) {
      // Both byte orders of the TIFF block.
      const Bytes src =
          withSegments(jpeg, {segment(0xE1, exifBlock(c.orientation % 2 == 0, c.orientation))});
      const Status st = thumb(src, box);
      ASSERT_TRUE(st.has_value()) << c.orientation << ": " << st.error().message();
      const Decoded d = decode(out_);
      const int longer = box.width == 256 ? 256 : 1024, shorter = longer * 3 / 4;
      const bool turned = c.orientation >= 5;
      EXPECT_EQ(d.width, turned ? shorter : longer) << c.orientation;
      EXPECT_EQ(d.height, turned ? longer : shorter) << c.orientation;
      auto corner = [&](Corner k) {
        const int m = 4;
        return d.at(k == TL || k == BL ? m : d.width - 1 - m,
                    k == TL || k == TR ? m : d.height - 1 - m);
      };
      EXPECT_TRUE(isRed(corner(c.red))) << "orientation " << c.orientation << " box " << longer;
      EXPECT_TRUE(isBlue(corner(c.blue))) << "orientation " << c.orientation << " box " << longer;
    }
  }
}

TEST_F(ThumbTest, FitsOrFillsTheBoxNeverEnlarged) {
  SKIP_WITHOUT_FFMPEG();
  const Bytes& jpeg = needPhoto();
  struct Case {
    int orientation;
    Box box;
    int want_w, want_h;
  } cases[] = {
      {1, {256, 256, true}, 256, 256},      {6, {300, 100, true}, 300, 100},
      {8, {1024, 200, false}, 150, 200},    {1, {100, 2000, true}, 100, 2000},
      {1, {5000, 5000, false}, 4000, 3000}, {6, {5000, 5000, true}, 3000, 4000},
      {3, {64, 64, false}, 64, 48},
  };
  for (const Case& c : cases) {
    const Status st =
        thumb(withSegments(jpeg, {segment(0xE1, exifBlock(true, c.orientation))}), c.box);
    ASSERT_TRUE(st.has_value()) << c.box.width << "x" << c.box.height << ": "
                                << st.error().message();
    const Decoded d = decode(out_);
    EXPECT_EQ(d.width, c.want_w) << c.orientation << " " << c.box.width << "x" << c.box.height;
    EXPECT_EQ(d.height, c.want_h) << c.orientation << " " << c.box.width << "x" << c.box.height;
  }
}

// Another APP1 segment (XMP) before the Exif one does not hide the
// orientation; Exif data of no use leave the photo as it is.
TEST_F(ThumbTest, TheOrientationIsTheExifBlocks) {
  struct Case {
    Bytes data;
    int want;
  } cases[] = {
      {exifBlock(true, 6), 6},
      {exifBlock(false, 8), 8},
      {exifBlock(true, 9), 1},
      {Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42}, 1},
      {kXmp, 0},
      {Bytes{'E', 'x', 'i', 'f'}, 0},
      {Bytes{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ExifOrientation(c.data), c.want) << c.data.size();

  SKIP_WITHOUT_FFMPEG();
  const Bytes& jpeg = needPhoto();
  const Status st =
      thumb(withSegments(jpeg, {segment(0xE1, kXmp), segment(0xE1, exifBlock(true, 6))}),
            {256, 256, false});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const Decoded d = decode(out_);
  EXPECT_EQ(d.width, 192);
  EXPECT_TRUE(isRed(d.at(d.width - 5, 4)));
}

TEST_F(ThumbTest, BrokenPhotosFailAndLeaveNothing) {
  SKIP_WITHOUT_FFMPEG();
  const Bytes& jpeg = needPhoto();
  Bytes garbled = jpeg;
  // Bytes of no meaning over the middle of the coded data.
  uint32_t x = 12345;
  for (size_t i = garbled.size() / 2; i < garbled.size() / 2 + 4096; ++i) {
    x = x * 1103515245 + 12345;
    garbled[i] = static_cast<uint8_t>(x >> 16);
  }
  const std::string header = "\xff\xd8\xff\xc0\x00\x11\x08";
  Bytes framed(header.begin(), header.end());
  framed.insert(framed.end(), 64, 0x7f);
  struct Case {
    const char* name;
    Bytes data;
    std::string says;
  } cases[] = {
      {"cut in half", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), "Premature end"},
      // What the decoder kept of the header is let go when it gives up.
      {"cut in half, with an Exif block",
       withSegments(Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
                    {segment(0xE1, exifBlock(true, 6))}),
       "Premature end"},
      {"cut after the header", Bytes(jpeg.begin(), jpeg.begin() + 700), "Premature end"},
      {"garbled", garbled, "Corrupt JPEG data"},
      {"a frame and no picture", framed, "decoding the photo"},
      {"no JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "Not a JPEG"},
      {"empty", Bytes{}, "decoding the photo"},
  };
  for (const Case& c : cases) {
    const Status st = thumb(c.data, {256, 256, false});
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().message().find(c.says), std::string::npos)
        << c.name << ": " << st.error().message();
    EXPECT_FALSE(fs::exists(out_)) << c.name;
  }
}

// A header that claims far more pixels than any camera makes is refused
// before a row is decoded, whatever follows it.
TEST_F(ThumbTest, AnOversizedHeaderIsRefused) {
  SKIP_WITHOUT_FFMPEG();
  Bytes jpeg = needPhoto();
  size_t sof = 2;
  while (sof + 4 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) {
    sof += 2 + (jpeg[sof + 2] << 8 | jpeg[sof + 3]);
  }
  ASSERT_LT(sof + 9, jpeg.size());
  for (uint16_t side : {60000, 10001}) {
    jpeg[sof + 5] = static_cast<uint8_t>(side >> 8);  // height
    jpeg[sof + 6] = static_cast<uint8_t>(side);
    jpeg[sof + 7] = jpeg[sof + 5];  // width
    jpeg[sof + 8] = jpeg[sof + 6];
    const Status st = thumb(jpeg, {256, 256, false});
    ASSERT_FALSE(st.has_value()) << side;
    EXPECT_NE(st.error().message().find("is refused"), std::string::npos) << st.error().message();
  }
}

TEST(ThumbMain, RefusesWrongWords) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/tmp/x.jpg", "256", "256", "fit"},
      {"/tmp/x.jpg", "0", "256", "fit", "5"},
      {"/tmp/x.jpg", "256", "9000", "fit", "5"},
      {"/tmp/x.jpg", "256", "25x", "fit", "5"},
      {"/tmp/x.jpg", "256", "256", "fill", "5"},
      {"/tmp/x.jpg", "256", "256", "cover", "1"},
      {"/tmp/x.jpg", "256", "256", "cover", "32"},
      {"", "256", "256", "cover", "5"},
  };
  for (const auto& args : cases) EXPECT_EQ(ThumbMain(args), 2) << args.size();
}

// The renderer as the server runs it: this test program started as its own
// child under nice, the wall and the limits, given the photo as its input.
class OwnRenderTest : public ThumbTest {
 protected:
  void SetUp() override {
    ThumbTest::SetUp();
    settings_.Quality = 5;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than a renderer may have.
    settings_.MemoryMB = 0;
#endif
    env_.settings = &settings_;
    env_.tmp_dir = dir_ + "/tmp";
    if (onPath("nice")) env_.nice_path = "nice";
  }
  Deadline soon() const { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

  config::PreviewSettings settings_;
  RenderEnv env_;
};

TEST_F(OwnRenderTest, RendersThroughTheChild) {
  SKIP_WITHOUT_FFMPEG();
  const std::string src = dir_ + "/turned.jpg";
  writeBytes(src, withSegments(needPhoto(), {segment(0xE1, exifBlock(false, 6))}));
  struct Case {
    Box box;
    int want_w, want_h;
  } cases[] = {{{256, 256, false}, 192, 256}, {{512, 128, true}, 512, 128}};
  for (const Case& c : cases) {
    fs::remove(out_);
    const Status st = RenderOwn(env_, soon(), src, out_, c.box);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const Decoded d = decode(out_);
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
    if (!c.box.cover) {
      EXPECT_TRUE(isRed(d.at(d.width - 5, 4)));
    }
  }
  // The quality reaches the child: a worse one makes a smaller file.
  const auto size5 = fs::file_size(out_);
  settings_.Quality = 25;
  ASSERT_TRUE(RenderOwn(env_, soon(), src, out_, {512, 128, true}).has_value());
  EXPECT_LT(fs::file_size(out_) * 3 / 2, size5);
}

TEST_F(OwnRenderTest, TheChildsErrorIsTheError) {
  SKIP_WITHOUT_FFMPEG();
  const std::string src = dir_ + "/cut.jpg";
  const Bytes& jpeg = needPhoto();
  writeBytes(src, Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 3));
  Status st = RenderOwn(env_, soon(), src, out_, {256, 256, false});
  ASSERT_FALSE(st.has_value());
  // (A sanitizer build may put its own lines first.)
  EXPECT_NE(st.error().message().find("exit status 1: "), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("render-thumb: decoding the photo: Premature end"),
            std::string::npos)
      << st.error().message();
  EXPECT_FALSE(fs::exists(out_));
  // The source is opened as any renderer's: no link is followed.
  fs::create_symlink(src, dir_ + "/link.jpg");
  st = RenderOwn(env_, soon(), dir_ + "/link.jpg", out_, {256, 256, false});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("open"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace fh::preview
