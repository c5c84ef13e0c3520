// Shrinking a cached preview into a smaller box inside the process.
//
// A preview that is made from a larger cached preview of the same file
// version needs no outside program: the donor is a JPEG this server's
// renderer wrote, already upright and at most 2048 pixels a side, so it is
// decoded here at the smallest DCT scale that still covers the box, averaged
// down to the box and encoded again. Starting ffmpeg alone costs about
// 120 ms on a small machine; this takes a few milliseconds.
#pragma once

#include <string>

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

}  // namespace fh::preview
