// The renderers: each makes one JPEG thumbnail file by running an outside
// program (ffmpeg for pictures and video frames, heif-convert for HEIF photos,
// pdftoppm for the first page of a PDF), optionally under nice, with a time
// limit, an address-space limit and no inherited descriptors. The server opens
// the source itself and hands it over as the program's standard input, and
// ffmpeg reads it with the format forced from its type: no program is ever
// given a path to read, so no playlist, concatenation or sequence reader can
// lead one to another file. The only pixels this program reads itself are
// JPEG headers: the size and EXIF orientation.
//
// The manager decides what to render and where; a renderer writes `out` or
// returns an error. Checking that `out` is not empty and renaming it into the
// cache is the manager's job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/fs.h"

namespace fh::preview {

// A box on the size ladder, and whether the picture fills it (cover, cropped)
// or fits inside it (fit, never enlarged).
struct Box {
  int width = 256;
  int height = 256;
  bool cover = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// The names of the working folders renderings make below RenderEnv::tmp_dir
// begin with this (random hex follows).
inline constexpr std::string_view kWorkFolderPrefix = "r-";

// What all renderings of one manager share.
struct RenderEnv {
  const config::PreviewSettings* settings = nullptr;
  std::string nice_path;  // the nice program; empty runs renderers without it
  std::string tmp_dir;    // scratch space; each rendering works in its own folder below
  // Which argument form of heif-convert is tried first; flipped when the
  // other form is the one that worked.
  std::atomic<bool>* heif_legacy = nullptr;
  // Once set (the server stops), running programs are killed and every
  // rendering fails at once.
  const std::atomic<bool>* stop = nullptr;
  // Whether programs run behind the wall of sandbox.h. Always for the
  // server's renderings; only tests of the other sides of a child (its
  // descriptors, signals, fake programs that keep notes) run without.
  bool wall = true;
  // Whether JPEG and PNG pictures go to the server's own renderer first
  // (own_render.h), ffmpeg taking the ones it refuses. Tests of the ffmpeg
  // path turn it off.
  bool own_renderer = true;
};

// The facts read from the start of a JPEG file; width and height 0 when
// unknown, orientation 1 (upright) when unknown.
struct JpegFacts {
  int orientation = 1;
  int width = 0;
  int height = 0;
};

// Renders a picture (JPEG, PNG, GIF, BMP, TIFF, WebP); `name` decides whether
// the JPEG header is read for orientation and a reduced decode.
[[nodiscard]] Status RenderImage(const RenderEnv& env, Deadline limit, const std::string& src,
                                 const std::string& out, std::string_view name, Box box);
// Renders a HEIF photo through an intermediate JPEG made by heif-convert.
[[nodiscard]] Status RenderHeif(const RenderEnv& env, Deadline limit, const std::string& src,
                                const std::string& out, Box box);
// Renders the first page of a PDF through an intermediate JPEG made by pdftoppm.
[[nodiscard]] Status RenderPdf(const RenderEnv& env, Deadline limit, const std::string& src,
                               const std::string& out, Box box);
// Renders a frame of a video (at one second, else the first); `name` decides
// the container format it is read as.
[[nodiscard]] Status RenderVideo(const RenderEnv& env, Deadline limit, const std::string& src,
                                 const std::string& out, std::string_view name, Box box);
// Shrinks an already cached, upright preview of the same file version.
[[nodiscard]] Status RenderDerived(const RenderEnv& env, Deadline limit, const std::string& donor,
                                   const std::string& out, Box box);

// Reads the orientation and pixel size from the first 256 KiB of a JPEG file.
JpegFacts JpegInfo(const std::string& path);
// The orientation tag of the first directory of a TIFF block; 1 when absent
// or unreadable.
int TiffOrientation(std::span<const uint8_t> block);
// The ffmpeg filter chain for a box and an EXIF orientation.
std::string Filter(Box box, int orientation);
// Runs `program` with `args` under the environment's limits, with `input`
// (a descriptor, or -1 for /dev/null) as its standard input, behind the wall
// of sandbox.h: besides the system's files and its own folder it may read
// only `input` and write only in the folder `writable` ("" for nowhere), and
// it makes no network connection. The error names the program, the cause
// and the trimmed start of its error output.
[[nodiscard]] Status Run(const RenderEnv& env, Deadline limit, const std::string& program,
                         const std::vector<std::string>& args, int input = -1,
                         const std::string& writable = "");

// The name under which a renderer reads the file it was handed on its
// standard input. Programs given it open the same file again through the
// descriptor, never a path of the server's choosing.
inline constexpr std::string_view kInputPath = "/dev/stdin";

// Opens a source for a renderer: a regular file, reached without following a
// link at its last step (and never blocking on a special file).
[[nodiscard]] Result<Fd> OpenSource(const std::string& path);

// How ffmpeg reads a source of the name given: the demuxer forced from the
// type its name says, and the one protocol it may use on the descriptor of its
// standard input (pipe: read as a stream; file: through kInputPath, for the
// containers that need to seek). Nothing for a name of no known type.
struct InputFormat {
  std::string_view demuxer;
  bool seekable = false;
};
std::optional<InputFormat> PictureFormat(std::string_view name);
std::optional<InputFormat> VideoFormat(std::string_view name);

}  // namespace fh::preview
