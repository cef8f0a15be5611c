// Arbitrary chain specs and parameter writes, then arbitrary frames (NaN,
// infinities and 3e38 among them) and key inputs through the prepared chain:
// every refusal is a value, every output frame is finite, and a twin chain
// fed the same frames a block at a time gives the same bits.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/chain/src/chain.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

// Reading past the end yields zero bytes, not an error, so a decoder finishes on short input and
// at_ stops at size_.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The bytes are reinterpreted in memory order, so a double read this way can have any bit
  // pattern, NaN and infinities included.
  template <typename T>
  T raw() {
    std::array<std::uint8_t, sizeof(T)> b{};
    for (auto& x : b) x = byte();
    return std::bit_cast<T>(b);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

dynamics::KeySource key_source(Reader& r) {
  dynamics::KeySource k;
  k.type = static_cast<dynamics::KeySource::Type>(r.byte() % 6);
  k.track = r.byte() % 10;
  return k;
}

// Can return null, an empty left channel, or up to 199 samples. Each sample is a signed byte over
// 128, so the range is -1.0 to 127/128.
std::shared_ptr<const ImpulseData> impulse_data(Reader& r) {
  if (r.byte() % 8 == 0) return nullptr;
  auto d = std::make_shared<ImpulseData>();
  const std::size_t n = r.byte() % 200;
  d->left.resize(n);
  for (std::size_t i = 0; i < n; ++i) d->left[i] = static_cast<float>(static_cast<std::int8_t>(r.byte())) / 128.0f;
  // The test on n comes first, so an empty channel reads no byte here and is not indexed.
  if (n > 0 && r.byte() % 16 == 0) d->left[n / 2] = std::numeric_limits<float>::quiet_NaN();
  // Copied after the NaN is planted, so both channels carry it. On an odd byte the right channel
  // stays empty while the left may have samples.
  if (r.byte() % 2 == 0) d->right = d->left;
  // Zero, negative, NaN and huge rates are mixed in with the usual ones, and nothing here filters
  // them out.
  const double rates[] = {48000.0, 44100.0, 8000.0, 0.0, -1.0, std::nan(""), 192000.0, 1e12};
  d->rate = rates[r.byte() % 8];
  return d;
}

// One byte picks the kind, and the case then reads as many bytes as its arguments need. The order
// of the reads defines the input format: changing it gives saved inputs a different meaning.
Kind kind(Reader& r) {
  const std::uint8_t id = r.byte() % kind_count;
  switch (static_cast<KindId>(id)) {
    case KindId::Eq: {
      std::vector<EqBand> bands(r.byte() % 10);
      // An odd byte gives 12 and an even one takes the next byte whole, so both a fixed ordinary
      // value and the full 0 to 255 range turn up.
      for (auto& b : bands) b = EqBand{static_cast<std::uint8_t>(r.byte() % 8), r.byte() % 2 ? std::uint8_t{12} : r.byte()};
      return Kind::Eq{bands};
    }
    case KindId::DynamicEq: {
      const auto key = key_source(r);
      std::vector<DynamicBand> bands(r.byte() % 10);
      for (auto& b : bands) b = DynamicBand{static_cast<std::uint8_t>(r.byte() % 3), static_cast<std::uint8_t>(r.byte() % 4)};
      return Kind::DynamicEq{key, bands};
    }
    case KindId::Compressor: {
      const auto key = key_source(r);
      return Kind::Compressor{key, static_cast<std::uint8_t>(r.byte() % 3)};
    }
    case KindId::Limiter: return Kind::Limiter{};
    case KindId::Saturation: {
      const std::uint32_t o = r.byte() % 6;
      return Kind::Saturation{o, static_cast<std::uint32_t>(r.byte() % 4)};
    }
    case KindId::Tape: return Kind::Tape{};
    case KindId::NoiseFloor: return Kind::NoiseFloor{};
    case KindId::Reverb: return Kind::Reverb{};
    case KindId::Impulse: return Kind::Impulse{impulse_data(r)};
    case KindId::Delay: return Kind::Delay{};
    case KindId::Chorus: return Kind::Chorus{(r.byte() & 1) != 0};
    case KindId::Width: return Kind::Width{};
    case KindId::Gain: return Kind::Gain{};
    case KindId::EnvelopeFilter: return Kind::EnvelopeFilter{static_cast<std::uint8_t>(r.byte() % 3)};
    case KindId::Rotary: return Kind::Rotary{};
    case KindId::Motion: return Kind::Motion{};
    case KindId::Drawbars: return Kind::Drawbars{};
    case KindId::Motor: return Kind::Motor{};
    case KindId::Soundboard: return Kind::Soundboard{};
    case KindId::StringResonance: {
      // The two bounds are drawn independently, so lowest can come out above highest.
      const std::uint8_t lowest = r.byte() % 120;
      const std::uint8_t highest = r.byte() % 120;
      return Kind::StringResonance{lowest, highest, static_cast<std::uint8_t>(r.byte() % 4)};
    }
    case KindId::Tremolo: return Kind::Tremolo{};
    case KindId::Transient: return Kind::Transient{};
    case KindId::Scanner: return Kind::Scanner{};
    case KindId::Plate: return Kind::Plate{};
    case KindId::Phaser: return Kind::Phaser{static_cast<std::uint8_t>(r.byte() % 10)};
    case KindId::Flanger: return Kind::Flanger{(r.byte() & 1) != 0};
    case KindId::Spring: return Kind::Spring{static_cast<std::uint8_t>(r.byte() % 5)};
    case KindId::Amp: return Kind::Amp{static_cast<std::uint32_t>(r.byte() % 5)};
    case KindId::Crush: return Kind::Crush{static_cast<std::uint8_t>(r.byte() % 3)};
  }
  // Reached when an id below kind_count has no case above; it still hands back a valid Kind.
  return Kind::Gain{};
}

// A row's value: its default, an end, a point between, or any double at all.
double value(Reader& r, double min, double max, double fallback) {
  // Remainders 4 to 7 interpolate, so half of the selector bytes land inside the row's range. With
  // min -60 and max 0, a following byte of 51 gives -60 + 60 * 0.2 = -48, and 255 gives max.
  const std::uint8_t s = r.byte();
  switch (s % 8) {
    case 0: return fallback;
    case 1: return min;
    case 2: return max;
    case 3: return r.raw<double>();
    default: return min + (max - min) * (static_cast<double>(r.byte()) / 255.0);
  }
}

// Selector remainders 0 to 6 give special values or raw bits, 7 to 11 a sine of amplitude 0.5.
// Exhausted input reads as selector 0, so an op cut short by the end of the data is filled up with
// NaN samples.
float sample(Reader& r, std::size_t i) {
  const std::uint8_t s = r.byte();
  switch (s % 12) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return 3e38f;
    case 4: return -3e38f;
    case 5: return r.raw<float>();
    case 6: return 0.0f;
    // The frame index sets the phase and s % 7 + 1 the pitch, 1 to 7 times 0.05 radians per frame.
    // Selector 20 takes this branch (20 % 12 = 8) at 7 times.
    default: return static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i) * (s % 7 + 1)));
  }
}

void check(Frame f) {
  if (!std::isfinite(f.left) || !std::isfinite(f.right)) __builtin_trap();
}

// Compares bit patterns, so 0.0 and -0.0 count as different, which a plain == would let through.
bool same(Frame a, Frame b) {
  return std::bit_cast<std::uint32_t>(a.left) == std::bit_cast<std::uint32_t>(b.left) &&
         std::bit_cast<std::uint32_t>(a.right) == std::bit_cast<std::uint32_t>(b.right);
}

// The frames go through `chain` one at a time and through `twin` as one block.
class Twins {
 public:
  Twins(Chain& chain, Chain& twin) : chain_(chain), twin_(twin) {}
  // The keys are stored beside the frame so that flush can give the twin the same key input at the
  // same position.
  void push(Frame f, const dynamics::KeyInputs& keys) {
    in_.push_back(f);
    keys_.push_back(keys);
    const Frame out = chain_.process(f, keys);
    check(out);
    out_.push_back(out);
  }
  // Must run before a setting changes on either chain. Until then the twin lags behind by the
  // frames queued here, and a change would reach the two chains at different frames.
  void flush() {
    // The block is processed in place: in_ holds inputs before this call and outputs after it,
    // which is why the loop compares in_ with out_.
    twin_.process_block(in_, keys_);
    for (std::size_t i = 0; i < in_.size(); ++i)
      if (!same(in_[i], out_[i])) __builtin_trap();
    in_.clear();
    keys_.clear();
    out_.clear();
  }

 private:
  Chain& chain_;
  Chain& twin_;
  std::vector<Frame> in_;
  std::vector<dynamics::KeyInputs> keys_;
  std::vector<Frame> out_;
};

}  // namespace

// Decodes a spec of up to four blocks, prepares two chains from it, then reads the remaining bytes
// as operations applied to both. A disagreement or a non-finite output traps, which the fuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  ChainSpec spec;
  spec.blocks.reserve(4);
  const std::size_t count = r.byte() % 5;
  for (std::size_t k = 0; k < count; ++k) {
    Kind kd = kind(r);
    // The rows have to be taken before kd is moved into the block below.
    const std::vector<ParamRef> rows = kd.params();
    BlockSpec b{std::move(kd), {}, (r.byte() & 1) != 0 ? Field::Environment : Field::Attitude};
    // One selector byte value in sixteen adds a value beyond the kind's rows, so prepare also
    // meets a count that does not match.
    const std::size_t n = rows.size() + (r.byte() % 16 == 0 ? 1 : 0);
    for (std::size_t l = 0; l < n; ++l)
      b.values.push_back(l < rows.size() ? value(r, rows[l].min, rows[l].max, rows[l].default_value) : 0.0);
    spec.blocks.push_back(std::move(b));
  }
  spec.seed = r.raw<std::uint64_t>();
  const double rates[] = {48000.0, 44100.0, 8000.0, 384000.0, 96000.0, 7999.0, std::nan(""), 22050.0};
  const double rate = rates[r.byte() % 8];
  auto prepared = Chain::prepare(spec, {rate});
  if (!prepared) {
    (void)message(prepared.error());
    (void)debug_string(prepared.error());
    return 0;
  }
  Chain& chain = *prepared;
  auto twin_prepared = Chain::prepare(spec, {rate});
  // The same spec and rate were accepted a moment ago, so a refusal here means prepare depends on
  // something besides its arguments.
  if (!twin_prepared) __builtin_trap();
  Chain& twin = *twin_prepared;
  Twins twins(chain, twin);

  std::array<Frame, key_tracks> tracks{};
  dynamics::KeyInputs keys{tracks, 0.0f, 0.0f};
  std::size_t frames = 0;
  // Caps the work per input at 16384 frames. Operations that push no frames still consume at least
  // one byte, so the loop ends either way.
  constexpr std::size_t frame_limit = 1 << 14;
  while (!r.done() && frames < frame_limit) {
    const std::uint8_t op = r.byte();
    switch (op % 10) {
      case 0: {
        const std::size_t params = chain.addresses().size();
        // The modulus is params + 1, so the index one past the last address is drawn too. With 6
        // addresses the range is 0 to 6.
        const std::size_t index = params == 0 ? r.byte() : (r.byte() % (params + 1));
        const double v = r.byte() % 2 ? r.raw<double>() : static_cast<double>(static_cast<std::int8_t>(r.byte())) * 1e3;
        // Whether the write is accepted or refused, both chains have to agree.
        if (chain.set(index, v).has_value() != twin.set(index, v).has_value()) __builtin_trap();
        break;
      }
      case 1:
        // Without slots the modulus below would divide by zero.
        if (!chain.slots().empty()) {
          const std::size_t slot = r.byte() % chain.slots().size();
          const bool on = (r.byte() & 1) != 0;
          chain.set_on(slot, on);
          twin.set_on(slot, on);
        }
        break;
      case 2:
        chain.release_sources();
        twin.release_sources();
        break;
      case 3:
        if (!chain.slots().empty()) {
          const std::size_t slot = r.byte() % chain.slots().size();
          chain.silence_now(slot);
          twin.silence_now(slot);
        }
        break;
      case 4:
        for (auto& t : tracks) t = Frame{sample(r, frames), sample(r, frames)};
        keys.notes = sample(r, frames);
        keys.beat = sample(r, frames);
        break;
      case 5: {
        // A long stretch of one frame repeated: silence lets the chain rest.
        const Frame f{sample(r, frames), sample(r, frames)};
        // Between 64 and 4096 frames, in steps of 64.
        const std::size_t n = 64u * (r.byte() % 64 + 1);
        for (std::size_t i = 0; i < n && frames < frame_limit; ++i, ++frames) twins.push(f, keys);
        twins.flush();
        break;
      }
      default: {
        // Operations 6 to 9 all land here: a short block of 1 to 32 frames with fresh samples. The
        // braces in the push make the left sample read before the right.
        const std::size_t n = r.byte() % 32 + 1;
        for (std::size_t i = 0; i < n && frames < frame_limit; ++i, ++frames)
          twins.push(Frame{sample(r, frames), sample(r, frames)}, keys);
        twins.flush();
        break;
      }
    }
    (void)chain.drawbar_levels();
    (void)chain.bar_motor();
    (void)chain.rests();
  }
  return 0;
}
