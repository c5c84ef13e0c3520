// Shrinking a JPEG into a box inside the process.
//
// A preview that is made from a larger cached preview of the same file
// version needs no outside program: the donor is a JPEG this server's
// renderer wrote, already upright and at most 2048 pixels a side, so it is
// decoded here at the smallest DCT scale that still covers the box, averaged
// down to the box and encoded again. Starting ffmpeg alone costs about
// 120 ms on a small machine; this takes a few milliseconds.
//
// The same decoding serves the renderer of JPEG photos (thumb.h), which
// also turns the picture upright by its EXIF orientation and refuses
// pictures too large to be decoded within a renderer's means.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "preview/area.h"
#include "preview/render.h"
#include "util/error.h"

namespace fh::preview {

// Writes `out`: the JPEG `donor` scaled to fit `box` (never enlarged), or,
// with box.cover, scaled to fill it and cropped to it around the middle.
// `quality` is on ffmpeg's scale, 2 (best) to 31.
[[nodiscard]] Status ShrinkJpeg(const std::string& donor, const std::string& out, Box box,
                                int quality);

// RenderDerived's replacement for the manager: ShrinkJpeg with the
// environment's quality; the time limit is not needed for work this short.
[[nodiscard]] Status ShrinkDerived(const RenderEnv& env, Deadline limit, const std::string& donor,
                                   const std::string& out, Box box);

// What DecodeIntoBox accepts of a source.
struct DecodeRules {
  // A source with a larger side or more pixels than these is refused from
  // its header, before any of it is decoded.
  uint32_t max_side = 0;
  uint64_t max_pixels = 0;
  // The EXIF orientation (1 to 8) an APP1 segment's data give, 0 when they
  // hold none; the first segment that gives one counts. Null for a source
  // that is upright already.
  int (*orientation)(std::span<const uint8_t> app1) = nullptr;
};

// Decodes the JPEG read from `fd` (from its start when it is a file, else
// from where it stands) into `box`, as ShrinkJpeg describes, turned upright
// by the orientation `rules` reads. The decoder works at the smallest DCT
// scale that still covers the box and hands over one row at a time, each
// averaged into the box as it comes, so only the box and a few rows are held.
// A file that an eighth of its size covers the box with (within 1/32 of a
// side) goes to the faster EighthDecoder of eighth.h first, libjpeg taking
// what it declines.
// Damaged or missing image data is an error, as is a picture `rules` refuse.
// `name` names the source in errors.
[[nodiscard]] Status DecodeIntoBox(int fd, const std::string& name, Box box,
                                   const DecodeRules& rules, Picture* out);

// Writes `pic` as a JPEG file at `path` with `quality` on ffmpeg's scale; a
// file left half written is removed.
[[nodiscard]] Status EncodeJpeg(const Picture& pic, const std::string& path, int quality);

}  // namespace fh::preview
