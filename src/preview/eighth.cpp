#include "preview/eighth.h"

#include <algorithm>
#include <cstring>

namespace fh::preview {

namespace {

// Markers.
constexpr uint8_t kSOF0 = 0xC0, kSOF1 = 0xC1, kDHT = 0xC4, kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA,
                  kDQT = 0xDB, kDRI = 0xDD, kAPP1 = 0xE1, kAPP14 = 0xEE, kRST0 = 0xD0;

// How many of the next bits index the table of whole AC coefficients
// (ac_table) and that of short DC codes (dc_table).
constexpr int kAcBits = 12;
constexpr int kDcBits = 9;

// An entry of ac_table, for the next kAcBits bits of the data:
//   bits 0-4    the bits all its coefficients take (codes and extra bits)
//   bits 5-11   how far they move through the block (a run of r zeros and
//               a coefficient move r + 1; sixteen zeros move 16)
//   bit 12      they end with the end-of-block code
//   bits 16-20, 21-27, 28: the same for the first coefficient alone, for
//               when all of them would run past the end of the block
// 0 when not even the first coefficient fits in kAcBits bits.
constexpr uint32_t kEndOfBlock = 1u << 12;
constexpr uint32_t kFirstEnd = 1u << 28;
uint32_t bitsOf(uint32_t e) { return e & 31; }
int moveOf(uint32_t e) { return static_cast<int>((e >> 5) & 127); }
uint32_t firstBitsOf(uint32_t e) { return (e >> 16) & 31; }
int firstMoveOf(uint32_t e) { return static_cast<int>((e >> 21) & 127); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The symbol whose code starts `window` (16 bits, first bit highest), and
// the code's length; length 0 when no code does.
int symbolAt(const EighthDecoder::Huffman& t, uint32_t window, int* length) {
  int32_t code = 0;
  for (int l = 1; l <= 16; ++l) {
    code = (code << 1) | static_cast<int32_t>((window >> (16 - l)) & 1);
    if (code <= t.max_code[static_cast<size_t>(l)]) {
      *length = l;
      return t.symbols[static_cast<size_t>(t.first_index[static_cast<size_t>(l)] + code -
                                           t.first_code[static_cast<size_t>(l)])];
    }
  }
  *length = 0;
  return 0;
}

// The move through the block of AC symbol `s`; 0 for the end of the block
// (any run with no bits but sixteen zeros, as libjpeg takes it).
int moveOfSymbol(int s) {
  const int run = s >> 4, size = s & 15;
  if (size != 0) return run + 1;
  return run == 15 ? 16 : 0;
}

// Builds the canonical codes and the lookup tables of `t` from its counts
// and symbols; false when the counts describe no valid code.
bool buildTable(EighthDecoder::Huffman& t, bool ac) {
  int32_t code = 0;
  int index = 0;
  for (int l = 1; l <= 16; ++l) {
    const int n = t.counts[static_cast<size_t>(l)];
    t.first_index[static_cast<size_t>(l)] = index;
    t.first_code[static_cast<size_t>(l)] = code;
    code += n;
    index += n;
    t.max_code[static_cast<size_t>(l)] = n != 0 ? code - 1 : -1;
    if (code > (1 << l)) return false;  // more codes than the length holds
    code <<= 1;
  }
  t.max_code[17] = INT32_MAX;
  if (!ac) {
    t.dc_table.assign(1u << kDcBits, 0);
    for (uint32_t v = 0; v < (1u << kDcBits); ++v) {
      int length = 0;
      const int s = symbolAt(t, v << (16 - kDcBits), &length);
      if (length != 0 && length <= kDcBits) {
        t.dc_table[v] = static_cast<uint16_t>(length << 8 | s);
      }
    }
    t.defined = true;
    return true;
  }
  t.ac_table.assign(1u << kAcBits, 0);
  for (uint32_t v = 0; v < (1u << kAcBits); ++v) {
    uint32_t used = 0, move = 0, count = 0, end = 0, entry = 0;
    while (used < kAcBits) {
      int length = 0;
      const uint32_t window = ((v << used) & ((1u << kAcBits) - 1)) << (16 - kAcBits);
      const int s = symbolAt(t, window, &length);
      if (length == 0) break;
      const uint32_t take = static_cast<uint32_t>(length + (s & 15));
      if (used + take > kAcBits) break;
      const auto m = static_cast<uint32_t>(moveOfSymbol(s));
      if (count == 0) {
        entry = take << 16 | m << 21 | (m == 0 ? kFirstEnd : 0);
      }
      used += take;
      move += m;
      ++count;
      if (m == 0) {
        end = kEndOfBlock;
        break;
      }
    }
    t.ac_table[v] = count == 0 ? 0 : entry | used | move << 5 | end;
  }
  t.defined = true;
  return true;
}

// The bits of the coded data, the stuffed zero byte after each 0xFF taken
// out. At a marker (or the end of the data) it gives zero bits and counts
// them, so that a decoding that used any can be told damaged.
class Bits {
 public:
  Bits(const uint8_t* p, const uint8_t* end) : p_(p), end_(end), limit_(end) {}

  // At least 56 bits in the buffer.
  void Fill() {
    if (p_ + 8 <= end_) {
      uint64_t x;
      std::memcpy(&x, p_, 8);
      // None of the eight bytes is 0xFF: they are all data.
      const uint64_t y = ~x;
      if (((y - 0x0101010101010101ULL) & ~y & 0x8080808080808080ULL) == 0) {
        buf_ |= __builtin_bswap64(x) >> n_;
        p_ += (63 - n_) >> 3;
        n_ |= 56;
        return;
      }
    }
    fillSlowly();
  }
  uint32_t Peek(int k) const { return static_cast<uint32_t>(buf_ >> (64 - k)); }
  void Skip(int k) {
    buf_ <<= k;
    n_ -= k;
  }
  int Get(int k) {
    if (k == 0) return 0;
    const int v = static_cast<int>(Peek(k));
    Skip(k);
    return v;
  }
  int Available() const { return n_; }
  // Whether any of the made-up zero bits was used.
  bool Overran() const { return n_ < zeros_; }

  // At a restart: what is left of the last byte is dropped, and the restart
  // marker `rst` must come next (fill bytes 0xFF before it allowed); false
  // when the data overran or another marker comes.
  bool Restart(uint8_t rst) {
    if (Overran()) return false;
    buf_ = 0;
    n_ = 0;
    zeros_ = 0;
    const uint8_t* q = p_;
    while (limit_ - q >= 2 && q[0] == 0xFF && q[1] == 0xFF) ++q;
    if (limit_ - q < 2 || q[0] != 0xFF || q[1] != rst) return false;
    p_ = q + 2;
    end_ = limit_;
    return true;
  }

 private:
  void fillSlowly() {
    while (n_ <= 56) {
      uint8_t b = 0;
      if (p_ < end_ && *p_ != 0xFF) {
        b = *p_++;
      } else if (p_ < end_ && end_ - p_ >= 2 && p_[1] == 0x00) {
        b = 0xFF;
        p_ += 2;
      } else {
        // A marker, or the end: the coded data of this stretch end here.
        end_ = p_;
        zeros_ += 8;
      }
      buf_ |= static_cast<uint64_t>(b) << (56 - n_);
      n_ += 8;
    }
  }

  const uint8_t* p_;    // the next byte
  const uint8_t* end_;  // where this stretch ends: a marker, or limit_
  const uint8_t* limit_;
  uint64_t buf_ = 0;  // the next bits, first bit highest
  int n_ = 0;
  int zeros_ = 0;  // made-up bits at the bottom of the buffer
};

// The symbol of the next code of `t` the slow way (a code longer than the
// tables hold); -1 when no code matches.
int slowSymbol(Bits& b, const EighthDecoder::Huffman& t) {
  int length = 0;
  const int s = symbolAt(t, b.Peek(16), &length);
  if (length == 0) return -1;
  b.Skip(length);
  return s;
}

// A coefficient's value from its extra bits.
int extend(int v, int size) { return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v; }

// libjpeg's conversion of YCbCr to RGB, in the same fixed point.
constexpr int kScaleBits = 16;
constexpr int32_t fix(double x) { return static_cast<int32_t>(x * (1L << kScaleBits) + 0.5); }
constexpr int32_t kHalf = 1 << (kScaleBits - 1);

uint8_t clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

bool EighthDecoder::ReadHeader(std::span<const uint8_t> data) {
  data_ = data;
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  if (data.size() < 4 || p[0] != 0xFF || p[1] != kSOI) return false;
  p += 2;
  bool frame = false;
  for (;;) {
    // Fill bytes may come before a marker.
    while (p < end && *p == 0xFF && p + 1 < end && p[1] == 0xFF) ++p;
    if (end - p < 4 || p[0] != 0xFF) return false;
    const uint8_t marker = p[1];
    const size_t length = be16(p + 2);
    if (length < 2 || static_cast<size_t>(end - p) < 2 + length) return false;
    const uint8_t* s = p + 4;
    const size_t n = length - 2;
    p += 2 + length;
    switch (marker) {
      case kSOF0:
      case kSOF1: {
        if (frame || n < 6 || s[0] != 8) return false;
        height_ = be16(s + 1);
        width_ = be16(s + 3);
        const int count = s[5];
        if (width_ == 0 || height_ == 0 || (count != 1 && count != 3) ||
            n != 6 + 3 * static_cast<size_t>(count)) {
          return false;
        }
        components_.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
          Component& c = components_[static_cast<size_t>(i)];
          c.id = s[6 + 3 * i];
          c.h = s[7 + 3 * i] >> 4;
          c.v = s[7 + 3 * i] & 15;
          c.quant = s[8 + 3 * i];
          if (c.h < 1 || c.h > 2 || c.v < 1 || c.v > 2 || c.quant > 3) return false;
          h_max_ = std::max(h_max_, c.h);
          v_max_ = std::max(v_max_, c.v);
        }
        // Planes named R, G and B hold those colours, not YCbCr.
        if (count == 3 && components_[0].id == 'R' && components_[1].id == 'G' &&
            components_[2].id == 'B') {
          return false;
        }
        frame = true;
        break;
      }
      case kDHT: {
        size_t i = 0;
        while (i < n) {
          if (n - i < 17) return false;
          const int cls = s[i] >> 4, id = s[i] & 15;
          if (cls > 1 || id > 3) return false;
          Huffman& t =
              cls == 0 ? dc_tables_[static_cast<size_t>(id)] : ac_tables_[static_cast<size_t>(id)];
          t = Huffman{};
          size_t total = 0;
          for (int l = 1; l <= 16; ++l) {
            t.counts[static_cast<size_t>(l)] = s[i + static_cast<size_t>(l)];
            total += s[i + static_cast<size_t>(l)];
          }
          if (total > 256 || n - i - 17 < total) return false;
          std::memcpy(t.symbols.data(), s + i + 17, total);
          if (!buildTable(t, cls == 1)) return false;
          i += 17 + total;
        }
        break;
      }
      case kDQT: {
        size_t i = 0;
        while (i < n) {
          const int precision = s[i] >> 4, id = s[i] & 15;
          const size_t size = precision == 0 ? 64 : 128;
          if (precision > 1 || id > 3 || n - i - 1 < size) return false;
          dc_quant_[static_cast<size_t>(id)] = precision == 0 ? s[i + 1] : be16(s + i + 1);
          quant_defined_[static_cast<size_t>(id)] = true;
          i += 1 + size;
        }
        break;
      }
      case kDRI:
        if (n != 2) return false;
        restart_interval_ = be16(s);
        break;
      case kAPP1:
        app1_.emplace_back(s, n);
        break;
      case kAPP14:
        // An Adobe segment may say the three planes are RGB or CMYK, not
        // YCbCr: libjpeg knows what to make of it.
        if (n >= 5 && std::memcmp(s, "Adobe", 5) == 0) return false;
        break;
      case kSOS: {
        if (!frame || n < 1) return false;
        const int count = s[0];
        if (count != static_cast<int>(components_.size()) ||
            n != 4 + 2 * static_cast<size_t>(count)) {
          return false;
        }
        for (int i = 0; i < count; ++i) {
          Component& c = components_[static_cast<size_t>(i)];
          if (s[1 + 2 * i] != c.id) return false;
          c.dc = s[2 + 2 * i] >> 4;
          c.ac = s[2 + 2 * i] & 15;
          if (c.dc > 3 || c.ac > 3 || !dc_tables_[static_cast<size_t>(c.dc)].defined ||
              !ac_tables_[static_cast<size_t>(c.ac)].defined ||
              !quant_defined_[static_cast<size_t>(c.quant)]) {
            return false;
          }
        }
        // Sequential: the whole band of coefficients, no approximation.
        if (s[1 + 2 * count] != 0 || s[2 + 2 * count] != 63 || s[3 + 2 * count] != 0) return false;
        // A single component is coded block by block, not by whole MCUs.
        if (count == 1) components_[0].h = components_[0].v = h_max_ = v_max_ = 1;
        for (const Component& c : components_) {
          if (h_max_ % c.h != 0 || v_max_ % c.v != 0) return false;
        }
        scan_start_ = static_cast<size_t>(p - data.data());
        return true;
      }
      case kEOI:
        return false;
      default:
        // Progressive, lossless, arithmetic-coded and 12-bit frames, and
        // every other segment: only the frames above are taken.
        if ((marker >= 0xC2 && marker <= 0xCF && marker != kDHT) || marker < 0xC0) return false;
        break;
    }
  }
}

bool EighthDecoder::decodeScan() {
  const int mcu_w = 8 * h_max_, mcu_h = 8 * v_max_;
  const int mcus_x =
      static_cast<int>((width_ + static_cast<uint32_t>(mcu_w) - 1) / static_cast<uint32_t>(mcu_w));
  const int mcus_y =
      static_cast<int>((height_ + static_cast<uint32_t>(mcu_h) - 1) / static_cast<uint32_t>(mcu_h));
  for (Component& c : components_) {
    c.blocks_w = mcus_x * c.h;
    c.blocks_h = mcus_y * c.v;
    c.plane.assign(static_cast<size_t>(c.blocks_w) * static_cast<size_t>(c.blocks_h), 0);
  }
  Bits b(data_.data() + scan_start_, data_.data() + data_.size());
  std::array<int, 3> pred{};
  int until_restart = restart_interval_;
  int next_rst = 0;
  for (int my = 0; my < mcus_y; ++my) {
    for (int mx = 0; mx < mcus_x; ++mx) {
      if (restart_interval_ != 0) {
        if (until_restart == 0) {
          if (!b.Restart(static_cast<uint8_t>(kRST0 + next_rst))) return false;
          next_rst = (next_rst + 1) & 7;
          pred = {};
          until_restart = restart_interval_;
        }
        --until_restart;
      }
      for (size_t ci = 0; ci < components_.size(); ++ci) {
        Component& c = components_[ci];
        const Huffman& dc = dc_tables_[static_cast<size_t>(c.dc)];
        const Huffman& ac = ac_tables_[static_cast<size_t>(c.ac)];
        const int32_t q = dc_quant_[static_cast<size_t>(c.quant)];
        for (int by = 0; by < c.v; ++by) {
          for (int bx = 0; bx < c.h; ++bx) {
            // The DC difference.
            b.Fill();
            int size;
            if (const uint16_t e = dc.dc_table[b.Peek(kDcBits)]; e != 0) {
              b.Skip(e >> 8);
              size = e & 255;
            } else {
              size = slowSymbol(b, dc);
            }
            if (size < 0 || size > 11) return false;
            pred[ci] += size != 0 ? extend(b.Get(size), size) : 0;
            // The mean of the block, as libjpeg's 1x1 transform makes it.
            const int32_t value = ((pred[ci] * q + 4) >> 3) + 128;
            c.plane[static_cast<size_t>(my * c.v + by) * static_cast<size_t>(c.blocks_w) +
                    static_cast<size_t>(mx * c.h + bx)] = clamp255(value);
            // The AC coefficients, stepped over.
            for (int k = 1; k < 64;) {
              if (b.Available() < 28) b.Fill();
              const uint32_t e = ac.ac_table[b.Peek(kAcBits)];
              if (e != 0) {
                const int end = (e & kEndOfBlock) != 0 ? 1 : 0;
                if (k + moveOf(e) + end <= 64) {
                  b.Skip(static_cast<int>(bitsOf(e)));
                  if (end != 0) break;
                  k += moveOf(e);
                  continue;
                }
                b.Skip(static_cast<int>(firstBitsOf(e)));
                if ((e & kFirstEnd) != 0) break;
                k += firstMoveOf(e);
                continue;
              }
              const int s = slowSymbol(b, ac);
              if (s < 0) return false;
              if (b.Available() < 16) b.Fill();
              b.Skip(s & 15);
              const int move = moveOfSymbol(s);
              if (move == 0) break;
              k += move;
            }
            if (b.Overran()) return false;
          }
        }
      }
    }
  }
  return !b.Overran();
}

void EighthDecoder::toRows(RowShrinker* shrinker) const {
  const int w = OutWidth(), h = OutHeight();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = shrinker->Row();
    if (components_.size() == 1) {
      const Component& g = components_[0];
      const uint8_t* src = g.plane.data() + static_cast<size_t>(y) * g.blocks_w;
      for (int x = 0; x < w; ++x) std::memset(row + 3 * x, src[x], 3);
    } else {
      // Planes of fewer blocks are repeated over the blocks they cover.
      const Component &cy = components_[0], &cb = components_[1], &cr = components_[2];
      auto at = [&](const Component& c, int x) {
        return c.plane[static_cast<size_t>(y * c.v / v_max_) * c.blocks_w +
                       static_cast<size_t>(x * c.h / h_max_)];
      };
      for (int x = 0; x < w; ++x) {
        const int yy = at(cy, x), u = at(cb, x) - 128, v = at(cr, x) - 128;
        row[3 * x] = clamp255(yy + ((fix(1.40200) * v + kHalf) >> kScaleBits));
        row[3 * x + 1] =
            clamp255(yy + ((-fix(0.34414) * u - fix(0.71414) * v + kHalf) >> kScaleBits));
        row[3 * x + 2] = clamp255(yy + ((fix(1.77200) * u + kHalf) >> kScaleBits));
      }
    }
    shrinker->Push();
  }
}

bool EighthDecoder::Decode(RowShrinker* shrinker) {
  if (!decodeScan()) return false;
  toRows(shrinker);
  return true;
}

}  // namespace fh::preview
