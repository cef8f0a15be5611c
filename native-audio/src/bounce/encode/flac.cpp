/*
 * Takes the song's frames through dithering into 24-bit integers, gathers them per channel in
 * `left_` and `right_`, and codes every full block into bytes for the buffered file. For each
 * block `frame_into` plans left, right, mid and side with `plan_with`, picks the pair with the
 * smallest estimated sum, and lets `write_subframe` code just those two. The planner and the
 * writer share one `FrameScratch`, whose residual is overwritten by each use. `create` puts down a
 * provisional header, `write` may follow any number of times, and `finish` codes the remainder and
 * rewrites the header with the final counts, sizes and digest.
 */
#include "native-audio/src/bounce/encode/flac.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn_native_audio::bounce::encode {
namespace {

constexpr std::uint64_t max_total = std::uint64_t{1} << 36;  // STREAMINFO's 36-bit frame count
constexpr std::uint32_t max_rate = 1048575;                   // its 20-bit rate

// CRC-8 with polynomial 0x07, top bit first: entry 1 is shifted up to 0x80 in seven steps, and the
// eighth shifts that bit out and leaves 0x07.
constexpr std::array<std::uint8_t, 256> crc8_table = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    t[i] = c;
  }
  return t;
}();

// CRC-16 sixteen bytes a step (slicing): table k holds a byte's CRC followed
// by k zero bytes, so a step's CRC is the XOR of sixteen independent lookups
// rather than a chain of sixteen dependent ones.
constexpr std::array<std::array<std::uint16_t, 256>, 16> crc16_tables = [] {
  std::array<std::array<std::uint16_t, 256>, 16> t{};
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    t[0][i] = c;
  }
  // Appending a zero byte to a message moves its CRC up by one byte and folds the byte pushed out
  // back in through table 0, so each table follows from the one before it.
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    }
  }
  return t;
}();

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t c = 0;
  for (const std::uint8_t b : bytes) c = crc8_table[c ^ b];
  return c;
}

// The running CRC is 16 bits wide, so it mixes into the first two bytes of a step only. Byte 0 has
// fifteen bytes after it and therefore uses table 15, while byte 15 uses table 0. The closing loop
// takes the last 0 to 15 bytes singly, masking `c` to 16 bits so that `c >> 8` stays a valid table
// index.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  const auto& t = crc16_tables;
  std::uint32_t c = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 16; n -= 16, p += 16) {
    c = t[15][p[0] ^ (c >> 8)] ^ t[14][p[1] ^ (c & 0xFF)] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^
        t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^
        t[1][p[14]] ^ t[0][p[15]];
  }
  for (; n > 0; --n, ++p) c = ((c << 8) & 0xFFFF) ^ t[0][(c >> 8) ^ *p];
  return static_cast<std::uint16_t>(c);
}

std::uint8_t rate_code(std::uint32_t rate) {
  switch (rate) {
    case 88200: return 1;
    case 176400: return 2;
    case 192000: return 3;
    case 8000: return 4;
    case 16000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    case 96000: return 11;
    default: return 0;  // the decoder takes STREAMINFO's
  }
}

// Bits, most significant first, gathered in a word and stored into `out` 4
// bytes at a time; `out` has room for the whole frame.
class Bits {
 public:
  explicit Bits(std::uint8_t* out) : out_(out) {}
  // The low `n` bits of `v`, n at most 32.
  void put(std::uint64_t v, int n) {
    // Fewer than 32 bits are waiting on entry, so at most 63 are held after adding `n` and none is
    // lost from the 64-bit word. The mask cuts a sign-extended negative value down to its low `n`
    // bits, which is its two's complement form at that width.
    word_ = (word_ << n) | (v & ((std::uint64_t{1} << n) - 1));
    count_ += n;
    if (count_ >= 32) {
      count_ -= 32;
      // The swap puts the most significant byte first in memory on a little-endian host. Bits
      // already stored may linger above `count_` in the word, but the cast and later shifts drop
      // them.
      const std::uint32_t top = std::byteswap(static_cast<std::uint32_t>(word_ >> count_));
      std::memcpy(out_ + used_, &top, 4);
      used_ += 4;
    }
  }
  void zeros(std::uint64_t n) {
    for (; n > 32; n -= 32) put(0, 32);
    put(0, static_cast<int>(n));
  }
  void align() {
    if (count_ % 8 != 0) put(0, 8 - count_ % 8);
  }
  // Stores the whole bytes still in the word; gives the bytes stored so far.
  std::size_t flush() {
    // Up to 7 bits that do not fill a byte stay in the word, so a caller that needs everything
    // stored must be on a byte boundary first.
    for (; count_ >= 8; ++used_) {
      count_ -= 8;
      out_[used_] = static_cast<std::uint8_t>(word_ >> count_);
    }
    return used_;
  }

 private:
  std::uint8_t* out_;
  std::size_t used_ = 0;
  std::uint64_t word_ = 0;
  int count_ = 0;  // bits in the word not stored yet, below 32
};

// 2r for r ≥ 0, −2r − 1 below: the shift and the sign mask, without a branch
// on a sign that is a coin toss.
std::uint64_t fold(std::int64_t r) {
  return (static_cast<std::uint64_t>(r) << 1) ^ static_cast<std::uint64_t>(r >> 63);
}

// Turns the residual of order p − 1 (from index p − 1 on) into that of
// order p (from index p on): the fixed predictors are repeated differences.
void next_order(std::vector<std::int64_t>& r, std::size_t p) {
  // Runs from the end down so that `r[i - 1]` still holds the previous order when it is
  // subtracted. The squares 1, 4, 9, 16 become 1, 3, 5, 7 at order 1 and 1, 3, 2, 2 at order 2;
  // the first `p` entries are no residuals of that order and are skipped by the callers. `p` must
  // be at least 1 and `r` must not be empty.
  for (std::size_t i = r.size() - 1; i >= p; --i) r[i] -= r[i - 1];
}

struct Rice {
  std::uint64_t bits;
  int k;
};

// The estimated size of `m` residuals whose folded values sum to `s`, and
// its parameter.
Rice rice_estimate(std::uint64_t m, std::uint64_t s) {
  // Tries the parameters around the logarithm of the mean. With m = 16 and s = 160 the mean is 10
  // and g is 3, so k = 2, 3 and 4 cost 88, 84 and 90 bits and 3 wins. Dividing the sum once by 2^k
  // gives no less than dividing each value and adding up, so the estimate never falls below the
  // Rice-coded size. `m` must not be 0, and k stops at 30 because 31 marks an unencoded partition.
  const int g = s >= m ? static_cast<int>(std::bit_width(s / m)) - 1 : 0;
  const int low = std::min(std::max(g - 1, 0), 30);
  const int high = std::min(g + 1, 30);
  Rice best{~std::uint64_t{0}, low};
  for (int k = low; k <= high; ++k) {
    const std::uint64_t bits = static_cast<std::uint64_t>(k + 1) * m + (s >> k);
    if (bits < best.bits) best = {bits, k};
  }
  return best;
}

// The finest split, at most 256 partitions, that divides `n` evenly and leaves the first partition
// at least one residual after its `order` warm-up samples. 4096 frames give order 8, with 16
// frames each; 1000 frames give order 3, with 125 each; 8 frames at predictor order 4 drop to
// order 0.
int partition_start_order(std::size_t n, int order) {
  int o = std::min(std::countr_zero(n), 8);
  while (o > 0 && (n >> o) <= static_cast<std::size_t>(order)) --o;
  return o;
}

// Starts from the verbatim cost and replaces it only when a fixed predictor's estimate is strictly
// smaller, so a tie keeps the earlier choice. Leaves `scratch.residual` at the highest order
// tried, not at the chosen one.
SubframePlan plan_with(std::span<const std::int64_t> x, int bits, FrameScratch& scratch) {
  const std::size_t n = x.size();
  // An empty signal is settled here as well, which keeps `n - 1` below from wrapping round.
  if (n == 0 || std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
    return {SubframePlan::Kind::constant, 0, 0, static_cast<std::uint64_t>(bits) + 8};
  }
  SubframePlan best{SubframePlan::Kind::verbatim, 0, 0, static_cast<std::uint64_t>(bits) * n + 8};
  const int max_order = static_cast<int>(std::min<std::size_t>(n - 1, 4));
  std::vector<std::int64_t>& r = scratch.residual;
  r.assign(x.begin(), x.end());
  for (int p = 0; p <= max_order; ++p) {
    if (p > 0) next_order(r, static_cast<std::size_t>(p));
    const int start = partition_start_order(n, p);
    const std::size_t length = n >> start;
    scratch.sums.resize(std::size_t{1} << start);
    for (std::size_t j = 0; j < scratch.sums.size(); ++j) {
      std::uint64_t sum = 0;
      // The first partition begins after the `p` warm-up samples, which are stored as they are and
      // have no residual.
      for (std::size_t i = j == 0 ? static_cast<std::size_t>(p) : j * length; i < (j + 1) * length; ++i) {
        sum += fold(r[i]);
      }
      scratch.sums[j] = sum;
    }
    for (int o = start; o >= 0; --o) {
      const std::size_t parts = std::size_t{1} << o;
      const std::uint64_t part_length = n >> o;
      // 14 bits are the 8-bit subframe header, the 2-bit coding method and the 4-bit partition
      // order; the warm-up samples come on top, and each partition adds 5 bits for its parameter.
      std::uint64_t estimate = 14 + static_cast<std::uint64_t>(p) * bits;
      for (std::size_t j = 0; j < parts; ++j) {
        const std::uint64_t m = j == 0 ? part_length - p : part_length;
        estimate += rice_estimate(m, scratch.sums[j]).bits + 5;
      }
      if (estimate < best.bits) best = {SubframePlan::Kind::fixed, p, o, estimate};
      if (o > 0) {
        // Neighbouring sums merge into those of the next coarser split, so the residuals are added
        // up just once per predictor order. Writing in place works because entry `j` is never read
        // again after it is overwritten.
        for (std::size_t j = 0; j < parts / 2; ++j) scratch.sums[j] = scratch.sums[2 * j] + scratch.sums[2 * j + 1];
      }
    }
  }
  return best;
}

// The bits needed for `v` in two's complement, sign included: 3 and -4 both need 3, and 0 needs 1.
int width_of(std::int64_t v) {
  return 1 + static_cast<int>(std::bit_width(static_cast<std::uint64_t>(v ^ (v >> 63))));  // v, or −v − 1
}

void write_subframe(Bits& out, std::span<const std::int64_t> x, int bits, const SubframePlan& plan,
                    FrameScratch& scratch) {
  switch (plan.kind) {
    case SubframePlan::Kind::constant:
      out.put(0x00, 8);
      out.put(static_cast<std::uint64_t>(x[0]), bits);
      return;
    case SubframePlan::Kind::verbatim:
      out.put(0x02, 8);
      for (const std::int64_t v : x) out.put(static_cast<std::uint64_t>(v), bits);
      return;
    case SubframePlan::Kind::fixed: break;
  }
  const int p = plan.order;
  out.put(0x10 + 2 * static_cast<unsigned>(p), 8);
  for (int i = 0; i < p; ++i) out.put(static_cast<std::uint64_t>(x[i]), bits);
  out.put(1, 2);  // partitioned Rice coding with 5-bit parameters
  out.put(static_cast<unsigned>(plan.partition_order), 4);
  // The residual is worked out again because planning the other channels has since overwritten the
  // shared buffer.
  std::vector<std::int64_t>& r = scratch.residual;
  r.assign(x.begin(), x.end());
  for (int q = 1; q <= p; ++q) next_order(r, static_cast<std::size_t>(q));
  const std::size_t n = x.size();
  const std::size_t length = n >> plan.partition_order;
  const std::size_t parts = std::size_t{1} << plan.partition_order;
  for (std::size_t j = 0; j < parts; ++j) {
    const std::size_t begin = j == 0 ? static_cast<std::size_t>(p) : j * length;
    const std::size_t end = (j + 1) * length;
    const std::uint64_t m = end - begin;
    std::uint64_t s = 0;
    int w = 1;
    for (std::size_t i = begin; i < end; ++i) {
      s += fold(r[i]);
      w = std::max(w, width_of(r[i]));
    }
    // Finds the same parameter as the plan did, as it depends only on the partition's count and
    // sum.
    const int k = rice_estimate(m, s).k;
    std::uint64_t exact = m * (static_cast<unsigned>(k) + 1);
    for (std::size_t i = begin; i < end; ++i) exact += fold(r[i]) >> k;
    // Stores the residuals as plain `w`-bit numbers when that beats the exact Rice size. The extra
    // 5 bits hold the width, which is why it may not exceed 31; the parameter field itself costs
    // the same either way and is left out of both sides.
    if (w <= 31 && m * static_cast<std::uint64_t>(w) + 5 < exact) {
      out.put(31, 5);
      out.put(static_cast<unsigned>(w), 5);
      for (std::size_t i = begin; i < end; ++i) out.put(static_cast<std::uint64_t>(r[i]), w);
      continue;
    }
    out.put(static_cast<unsigned>(k), 5);
    const std::uint64_t low_mask = (std::uint64_t{1} << k) - 1;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t u = fold(r[i]);
      const std::uint64_t q = u >> k;
      // A single `put` takes at most 32 bits, so longer codes are split. For the residual -7 and k
      // = 2, u is 13, q is 3 and the low bits are 01, which gives 000101 in 6 bits.
      if (q + 1 + static_cast<unsigned>(k) <= 32) {
        // The zeros, the stop bit and the low bits in one go.
        out.put((std::uint64_t{1} << k) | (u & low_mask), static_cast<int>(q) + 1 + k);
      } else {
        out.zeros(q);
        out.put(1, 1);
        if (k > 0) out.put(u, k);
      }
    }
  }
}

// Writes the number in the extended UTF-8 form, with `c` continuation bytes of 6 bits each. 300
// needs one: the lead byte is 0xC0 | 4 = 0xC4 and the next is 0x80 | 44 = 0xAC.
void put_frame_number(Bits& out, std::uint64_t number) {
  if (number < 128) {
    out.put(number, 8);
    return;
  }
  const int c = number < 2048 ? 1 : number < 65536 ? 2 : number < 2097152 ? 3 : number <= 67108863 ? 4 : 5;
  const auto top = static_cast<std::uint64_t>((0xFF00u >> (c + 1)) & 0xFFu);  // c + 1 ones, then a zero
  out.put(top | (number >> (6 * c)), 8);
  for (int i = c - 1; i >= 0; --i) out.put(0x80 | ((number >> (6 * i)) & 0x3F), 8);
}

}  // namespace

SubframePlan plan(std::span<const std::int64_t> x, int bits) {
  FrameScratch scratch;
  return plan_with(x, bits, scratch);
}

void frame_into(FrameScratch& s, std::uint64_t number, std::uint32_t rate, std::span<const std::int64_t> left,
                std::span<const std::int64_t> right) {
  const std::size_t n = std::min(left.size(), right.size());
  left = left.first(n);
  right = right.first(n);
  s.mid.resize(n);
  s.side.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Halving drops the lowest bit of the sum, but the difference has the same parity and gives it
    // back. Left 5 and right 2 yield mid 3 and side 3; the sum is then 2 * 3 + 1 = 7, from which 5
    // and 2 follow. The difference can need one bit more than its inputs, hence the 25 bits for
    // side.
    s.mid[i] = (left[i] + right[i]) >> 1;
    s.side[i] = left[i] - right[i];
  }
  const SubframePlan pl = plan_with(left, 24, s);
  const SubframePlan pr = plan_with(right, 24, s);
  const SubframePlan pm = plan_with(s.mid, 24, s);
  const SubframePlan ps = plan_with(s.side, 25, s);

  struct Choice {
    std::uint8_t code;
    std::span<const std::int64_t> first, second;
    int first_bits, second_bits;
    SubframePlan first_plan, second_plan;
  };
  // The code tells the decoder which signals the two subframes hold, so it must agree with their
  // order: side comes second in 8 and 10 but first in 9. Equal sizes keep the earlier choice.
  Choice best{1, left, right, 24, 24, pl, pr};
  std::uint64_t best_bits = pl.bits + pr.bits;
  if (pl.bits + ps.bits < best_bits) {
    best = {8, left, s.side, 24, 25, pl, ps};
    best_bits = pl.bits + ps.bits;
  }
  if (ps.bits + pr.bits < best_bits) {
    best = {9, s.side, right, 25, 24, ps, pr};
    best_bits = ps.bits + pr.bits;
  }
  if (pm.bits + ps.bits < best_bits) best = {10, s.mid, s.side, 24, 25, pm, ps};

  // No subframe is coded larger than its verbatim form (the plan chose it by
  // an estimate no smaller than its coded size), so a verbatim frame of a 24-
  // and a 25-bit channel with the longest header bounds every frame.
  s.bytes.resize(24 + (49 * n + 16) / 8);
  Bits out(s.bytes.data());
  const bool whole = left.size() == flac_block_frames;
  out.put(0xFFF8, 16);
  // Code 12 stands for 4096 frames. Code 7 announces a 16-bit field after the frame number holding
  // the length less one, so a last block of 1000 frames stores 999.
  out.put(whole ? 12 : 7, 4);
  out.put(rate_code(rate), 4);
  out.put(best.code, 4);
  out.put(6, 3);
  out.put(0, 1);
  put_frame_number(out, number);
  if (!whole) out.put(n - 1, 16);
  // The fields so far add up to whole bytes, so `flush` stores all of them before the CRC-8 reads
  // them back from the buffer.
  out.put(crc8(std::span(s.bytes).first(out.flush())), 8);
  write_subframe(out, best.first, best.first_bits, best.first_plan, s);
  write_subframe(out, best.second, best.second_bits, best.second_plan, s);
  // The CRC-16 covers the frame from its first byte, padding included, so the subframes must be
  // filled up to a whole byte before it is taken.
  out.align();
  out.put(crc16(std::span(s.bytes).first(out.flush())), 16);
  s.bytes.resize(out.flush());
}

std::vector<std::uint8_t> frame(std::uint64_t number, std::uint32_t rate, std::span<const std::int64_t> left,
                                std::span<const std::int64_t> right) {
  FrameScratch scratch;
  frame_into(scratch, number, rate, left, right);
  return std::move(scratch.bytes);
}

FlacFile::FlacFile(BufferedFile out, std::uint32_t rate) : out_(std::move(out)), rate_(rate) {
  left_.reserve(flac_block_frames);
  right_.reserve(flac_block_frames);
  scratch_.mid.reserve(flac_block_frames);
  scratch_.side.reserve(flac_block_frames);
  scratch_.residual.reserve(flac_block_frames);
  // 256 sums match the finest split `partition_start_order` allows.
  scratch_.sums.reserve(256);
  // A verbatim frame of 25-bit side and 24-bit samples, with its header.
  scratch_.bytes.reserve(24 + (49 * flac_block_frames + 16) / 8);
}

vorn_base::Result<FlacFile> FlacFile::create(File file, std::uint32_t rate) {
  if (rate == 0 || rate > max_rate) return std::unexpected(std::string(flac_rate_text));
  FlacFile writer(BufferedFile(std::move(file)), rate);
  // Reserves the first 42 bytes of the file, which `finish` overwrites once the real values are
  // known.
  if (auto written = writer.out_.write(writer.header()); !written) return std::unexpected(std::move(written).error());
  return writer;
}

std::array<std::uint8_t, flac_header_bytes> FlacFile::header() const {
  std::array<std::uint8_t, flac_header_bytes> h{};
  std::memcpy(h.data(), "fLaC", 4);
  h[4] = 0x80;  // the last metadata block, STREAMINFO
  h[7] = 34;
  const auto put = [&h](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
  };
  put(8, flac_block_frames, 2);
  put(10, flac_block_frames, 2);
  // Before the first frame the minimum still holds its starting value of all ones, so 0, meaning
  // unknown, is written instead.
  put(12, frame_number_ == 0 ? 0 : min_frame_bytes_, 3);
  put(15, max_frame_bytes_, 3);
  // From the top: 20 bits of rate, 3 bits of channels less one, 5 bits of sample width less one,
  // and 36 bits of frame count. The mask keeps an oversized count from spilling into the width.
  const std::uint64_t packed = std::uint64_t{rate_} << 44 | std::uint64_t{1} << 41 | std::uint64_t{23} << 36 |
                               (total_ & (max_total - 1));
  put(18, packed, 8);
  const auto digest = md5_.digest();
  std::memcpy(h.data() + 26, digest.data(), digest.size());
  return h;
}

// The digest is taken over the dithered samples as interleaved 24-bit little-endian values, 6
// bytes a frame, because a decoder checks its own output against it. It must therefore see the
// very integers that are coded. An error part way leaves the digest and the count behind the coded
// blocks, so the file cannot be continued.
vorn_base::Result<void> FlacFile::write(vorn_base::ConstFrames frames) {
  sample_bytes_.resize(frames.size() * 6);
  std::array<std::int32_t, 2 * wav::dither_chunk_frames> values;
  for (std::size_t at = 0; at < frames.size();) {
    // A chunk ends where the block fills, so the block is coded before the next.
    const std::size_t room = flac_block_frames - left_.size();
    const auto chunk = frames.subspan(at, std::min({wav::dither_chunk_frames, room, frames.size() - at}));
    dither_.quantize(chunk, values.data());
    wav::put24_le(std::span(values).first(2 * chunk.size()), sample_bytes_.data() + 6 * at);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      left_.push_back(values[2 * i]);
      right_.push_back(values[2 * i + 1]);
    }
    at += chunk.size();
    if (left_.size() == flac_block_frames) {
      if (auto flushed = flush_block(); !flushed) return flushed;
    }
  }
  md5_.update(sample_bytes_);
  total_ += frames.size();
  // 2^36 itself no longer fits the 36-bit field, so the longest song is one frame shorter.
  if (total_ >= max_total) return std::unexpected(std::string(flac_too_long_text));
  return {};
}

// Does nothing when no frames are waiting, so a song ending exactly on a block boundary gets no
// empty last frame. The channels are cleared even if the write then fails.
vorn_base::Result<void> FlacFile::flush_block() {
  if (left_.empty()) return {};
  frame_into(scratch_, frame_number_, rate_, left_, right_);
  ++frame_number_;
  const auto bytes = static_cast<std::uint32_t>(scratch_.bytes.size());
  min_frame_bytes_ = std::min(min_frame_bytes_, bytes);
  max_frame_bytes_ = std::max(max_frame_bytes_, bytes);
  left_.clear();
  right_.clear();
  return out_.write(scratch_.bytes);
}

vorn_base::Result<File> FlacFile::finish() && {
  if (auto flushed = flush_block(); !flushed) return std::unexpected(std::move(flushed).error());
  // Taken after the last block is coded, because that block can still change the smallest and
  // largest frame sizes.
  const auto head = header();
  VORN_TRY(file, std::move(out_).take());
  if (auto written = file.write_at(0, head); !written) return std::unexpected(std::move(written).error());
  return file;
}

}  // namespace vorn_native_audio::bounce::encode
