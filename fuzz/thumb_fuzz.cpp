// The renderer of JPEG and PNG pictures on any bytes: the bytes as an APP1
// segment's data for the EXIF reading, as a JPEG for the decoder at an
// eighth, and as the picture handed to ThumbPicture (a file, rendered into
// a small box: fit, or cover for an input of odd length).
// A rendering either writes a picture within the box or fails leaving no
// file; nothing else may happen.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz.h"
#include "preview/area.h"
#include "preview/eighth.h"
#include "preview/render.h"
#include "preview/thumb.h"
#include "util/fs.h"

namespace {

// The folder the pictures are written to, made once, removed at exit.
struct OutDir {
  std::string path;
  OutDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/fh-thumb-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~OutDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Pictures larger than this claim are not decoded at an eighth here: their
// planes would take the fuzzer's memory for nothing.
constexpr uint64_t kMaxEighthPixels = 16'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh;
  static const OutDir dir;

  const int o = preview::ExifOrientation(std::span<const uint8_t>(data, size));
  FH_FUZZ_CHECK(o >= 0 && o <= 8);
  FH_FUZZ_CHECK((o == 0) == (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0));

  // The decoder at an eighth on its own, whatever box the picture would
  // need: decoded or declined, a picture of its promised size.
  preview::EighthDecoder eighth;
  if (eighth.ReadHeader(std::span<const uint8_t>(data, size)) &&
      uint64_t{eighth.Width()} * eighth.Height() <= kMaxEighthPixels) {
    preview::RowShrinker rows;
    const int w = eighth.OutWidth(), h = eighth.OutHeight();
    rows.Start(w, h, 0, 0, w, h, w, h);
    if (eighth.Decode(&rows)) {
      const preview::Picture p = rows.Finish();
      FH_FUZZ_CHECK(p.width == w && p.height == h);
      FH_FUZZ_CHECK(p.rgb.size() == static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    }
  }

  Fd in(::memfd_create("photo", MFD_CLOEXEC));
  FH_FUZZ_CHECK(in.get() >= 0);
  FH_FUZZ_CHECK(WriteAll(in.get(), reinterpret_cast<const char*>(data), size, "photo").has_value());
  const std::string out = dir.path + "/out.jpg";
  ::unlink(out.c_str());
  const preview::Box box{48, 32, size % 2 == 1};
  const Status st = preview::ThumbPicture(in.get(), out, box, 10);
  if (st) {
    const preview::JpegFacts facts = preview::JpegInfo(out);
    FH_FUZZ_CHECK(facts.width >= 1 && facts.width <= box.width);
    FH_FUZZ_CHECK(facts.height >= 1 && facts.height <= box.height);
  } else {
    FH_FUZZ_CHECK(!std::filesystem::exists(out));
    FH_FUZZ_CHECK(!st.error().message().empty());
  }
  return 0;
}
