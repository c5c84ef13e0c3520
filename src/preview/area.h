// Averaging a decoded picture into a preview's box, a row at a time, for
// the decoders of the own renderer and the shrinking of cached previews.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "preview/render.h"

namespace fh::preview {

// Decoded pixels, three bytes (red, green, blue) each, row after row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The size of a picture in a box and the size of the whole picture at that
// scale, of which the box keeps all (fit) or the middle (cover).
struct Fit {
  int w, h;
  int full_w, full_h;
};

// The fit of a picture of sw by sh pixels into `box`: never enlarged; for
// cover, scaled to fill the box and cut to it.
Fit FitBox(double sw, double sh, Box box);

// The area average of the rectangle (x0, y0, sw, sh) of a picture of
// src_w by src_h into one of w by h, taking the source a row at a time:
// every output pixel is the mean of the source pixels it covers, weighted
// by how much of each it covers. Only the rows of the output that the
// current source row falls into are open at a time.
class RowShrinker {
 public:
  void Start(int src_w, int src_h, double x0, double y0, double sw, double sh, int w, int h);
  // Start for a decoded picture of src_w by src_h that is `f`'s whole
  // picture at another scale: all of it for fit, the middle for cover.
  void StartFit(int src_w, int src_h, const Fit& f);

  // Where the next source row is to be put (src_w pixels).
  uint8_t* Row() { return row_.data(); }

  // Takes the row put at Row() as the next source row.
  void Push();

  // The picture, once every source row was pushed.
  Picture Finish();

 private:
  struct Open {
    std::vector<double> acc;
    double rows;
  };

  // The source row averaged across into line_.
  void averageRow();
  void closeRow();

  double y0_ = 0, fy_ = 1;
  bool identity_ = false;
  Picture out_;
  std::vector<uint8_t> row_;
  std::vector<double> line_;
  // The source pixels and weights of output column ox:
  // tap_start_[ox] up to tap_start_[ox + 1].
  std::vector<size_t> tap_start_;
  std::vector<int> tap_x_;
  std::vector<double> tap_w_;
  std::vector<double> cols_;
  std::deque<Open> open_;  // the output rows from next_out_ on
  int next_src_ = 0;
  int next_out_ = 0;
};

}  // namespace fh::preview
