/*
 * Scales a picture by averaging in two steps: a source row is averaged across into line_, then
 * added, weighted by overlap, to the output rows it touches. FitBox picks the sizes, StartFit
 * turns them into a source rectangle, and Start works out the weights across. The caller then
 * fills Row() and calls Push() for each source row from the top, and Finish() last. One
 * RowShrinker serves one picture, because Start does not reset the row counters or the taps.
 */
#include "preview/area.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fh::preview {

Fit FitBox(double sw, double sh, Box box) {
  Fit f;
  double scale;
  if (box.cover) {
    // The larger ratio fills the box: 4000 by 3000 into 200 by 200 scales by 200/3000, giving a
    // whole picture of 267 by 200, of which w keeps 200. Fit would give 200 by 150.
    scale = std::min(1.0, std::max(box.width / sw, box.height / sh));
    f.w = std::min(box.width, std::max(1, static_cast<int>(sw * scale + 0.5)));
    f.h = std::min(box.height, std::max(1, static_cast<int>(sh * scale + 0.5)));
  } else {
    scale = std::min({1.0, box.width / sw, box.height / sh});
    f.w = std::max(1, static_cast<int>(sw * scale + 0.5));
    f.h = std::max(1, static_cast<int>(sh * scale + 0.5));
  }
  f.full_w = std::max(1, static_cast<int>(sw * scale + 0.5));
  f.full_h = std::max(1, static_cast<int>(sh * scale + 0.5));
  return f;
}

void RowShrinker::Start(int src_w, int src_h, double x0, double y0, double sw, double sh, int w,
                        int h) {
  y0_ = y0;
  fy_ = sh / h;
  out_.width = w;
  out_.height = h;
  out_.rgb.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
  row_.resize(static_cast<size_t>(src_w) * 3);
  // The decoder's own scaling may already have given the very size wanted.
  identity_ = src_w == w && src_h == h;
  if (identity_) return;
  line_.resize(static_cast<size_t>(w) * 3);
  const double fx = sw / w;
  tap_start_.assign(static_cast<size_t>(w) + 1, 0);
  cols_.assign(static_cast<size_t>(w), 0.0);
  for (int ox = 0; ox < w; ++ox) {
    const double left = x0 + ox * fx;
    const double right = left + fx;
    for (int sx = static_cast<int>(left); sx < src_w && sx < right; ++sx) {
      // The overlap of pixel sx with the column. Shrinking three pixels to two, column 0 takes
      // pixel 0 at 1 and pixel 1 at 0.5.
      const double wx = std::min<double>(sx + 1, right) - std::max<double>(sx, left);
      if (wx <= 0) continue;
      tap_x_.push_back(sx);
      tap_w_.push_back(wx);
      cols_[static_cast<size_t>(ox)] += wx;
    }
    tap_start_[static_cast<size_t>(ox) + 1] = tap_x_.size();
  }
}

void RowShrinker::StartFit(int src_w, int src_h, const Fit& f) {
  const double cut_w = f.w * (src_w / static_cast<double>(f.full_w));
  const double cut_h = f.h * (src_h / static_cast<double>(f.full_h));
  Start(src_w, src_h, (src_w - cut_w) / 2, (src_h - cut_h) / 2, cut_w, cut_h, f.w, f.h);
}

void RowShrinker::Push() {
  const int sy = next_src_++;
  if (identity_) {
    std::memcpy(out_.rgb.data() + static_cast<size_t>(sy) * row_.size(), row_.data(), row_.size());
    return;
  }
  bool averaged = false;
  for (size_t k = 0;; ++k) {
    const int oy = next_out_ + static_cast<int>(k);
    if (oy >= out_.height) break;
    const double top = y0_ + oy * fy_;
    const double bottom = top + fy_;
    if (top >= sy + 1) break;
    const double wy = std::min<double>(sy + 1, bottom) - std::max<double>(sy, top);
    // Opened even if the weight is zero, because open_[k] must stay output row next_out_ + k.
    if (k == open_.size()) open_.push_back({std::vector<double>(line_.size(), 0.0), 0.0});
    if (wy <= 0) continue;
    if (!averaged) {
      averageRow();
      averaged = true;
    }
    Open& o = open_[k];
    o.rows += wy;
    for (size_t i = 0; i < line_.size(); ++i) o.acc[i] += wy * line_[i];
  }
  // Output rows that end within this source row are done.
  while (next_out_ < out_.height && y0_ + next_out_ * fy_ + fy_ <= sy + 1) closeRow();
}

// Rounding can put the last row's bottom just past the source's end, where Push leaves it open; it
// is closed here.
Picture RowShrinker::Finish() {
  if (!identity_) {
    while (next_out_ < out_.height) closeRow();
  }
  return std::move(out_);
}

void RowShrinker::averageRow() {
  for (size_t ox = 0; ox + 1 < tap_start_.size(); ++ox) {
    double r = 0, g = 0, b = 0;
    for (size_t t = tap_start_[ox]; t < tap_start_[ox + 1]; ++t) {
      const uint8_t* p = row_.data() + static_cast<size_t>(tap_x_[t]) * 3;
      r += tap_w_[t] * p[0];
      g += tap_w_[t] * p[1];
      b += tap_w_[t] * p[2];
    }
    // Dividing by the weights gathered, not the column's width, keeps a column that reaches past
    // the source's edge from darkening.
    const double cols = cols_[ox];
    line_[ox * 3] = cols > 0 ? r / cols : 0;
    line_[ox * 3 + 1] = cols > 0 ? g / cols : 0;
    line_[ox * 3 + 2] = cols > 0 ? b / cols : 0;
  }
}

void RowShrinker::closeRow() {
  uint8_t* dst = out_.rgb.data() + static_cast<size_t>(next_out_) * line_.size();
  if (!open_.empty()) {
    const Open& o = open_.front();
    for (size_t i = 0; i < o.acc.size(); ++i) {
      const double v = o.rows > 0 ? o.acc[i] / o.rows : 0;
      dst[i] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
    }
    open_.pop_front();
  }
  ++next_out_;
}

}  // namespace fh::preview
