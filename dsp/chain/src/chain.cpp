/*
 * Runs a row of effect blocks in series, with mixing, switching and latency compensation per slot.
 * `prepare` validates the whole specification, builds the slots and sizes the buffers that
 * processing uses. The processing entry points end in `run`, which finds silence and decides when
 * the chain may rest; it hands the other frames to `pass`, which takes them through the slots in
 * order, using `switching` while a slot fades and `wet` once it is fully on. Each slot owns a dry
 * ring as long as its block's latency, so the dry and wet signals line up. Tails are cached per
 * slot and summed again by `retail` after changes.
 */
#include "dsp/chain/src/chain.h"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cmath>
#include <limits>

#include "base/src/invariant.h"
#include "base/src/process_spec.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/params.h"

namespace vorn_dsp::chain {

using vorn_base::Frame;

namespace {

constexpr std::uint64_t seed_multiplier = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t seed_step = 0xbf58476d1ce4e5b9ull;
constexpr double half_pi = 1.5707963267948966;

// Compares the raw value, so a key type cast from a number above Track is refused instead of
// passing as one of the enumerators.
bool known(const dynamics::KeySource& k) noexcept {
  return static_cast<std::uint8_t>(k.type) <= static_cast<std::uint8_t>(dynamics::KeySource::Type::Track);
}

// The refusals a kind's fixed configuration can meet, checked before the block
// is built.
std::optional<ChainError> refuse_config(const Kind& kind) {
  using C = ChainError::Code;
  switch (kind.id()) {
    case KindId::Eq:
      if (kind.bands() < 1 || kind.bands() > max_bands) return ChainError::of(C::TooManyBands);
      for (const EqBand& b : std::get<Kind::Eq>(kind.config).bands) {
        if (b.shape > 5) return ChainError::option(refusal::eq_shape);
        if (b.slope != 12 && b.slope != 24) return ChainError::option(refusal::eq_slope);
      }
      break;
    case KindId::DynamicEq: {
      if (kind.bands() < 1 || kind.bands() > max_bands) return ChainError::of(C::TooManyBands);
      const auto& d = std::get<Kind::DynamicEq>(kind.config);
      if (!known(d.key)) return ChainError::option(refusal::key_source);
      for (const DynamicBand& b : d.bands) {
        if (b.mode > 1) return ChainError::option(refusal::dynamic_mode);
        if (b.shape > 2) return ChainError::option(refusal::dynamic_shape);
      }
      break;
    }
    case KindId::Compressor: {
      const auto& c = std::get<Kind::Compressor>(kind.config);
      if (!known(c.key)) return ChainError::option(refusal::key_source);
      if (c.detector > 1) return ChainError::option(refusal::detector);
      break;
    }
    case KindId::Saturation: {
      const auto& s = std::get<Kind::Saturation>(kind.config);
      if (s.oversampling != 1 && s.oversampling != 2 && s.oversampling != 4) return ChainError::of(C::Oversampling);
      if (s.curve > 2) return ChainError::option(refusal::curve);
      break;
    }
    case KindId::EnvelopeFilter:
      if (std::get<Kind::EnvelopeFilter>(kind.config).shape > 1) return ChainError::option(refusal::envelope_shape);
      break;
    case KindId::Amp:
      if (std::get<Kind::Amp>(kind.config).cabinet > 3) return ChainError::option(refusal::cabinet);
      break;
    case KindId::Crush:
      if (std::get<Kind::Crush>(kind.config).filter > 1) return ChainError::option(refusal::crush_filter);
      break;
    case KindId::StringResonance: {
      const auto& s = std::get<Kind::StringResonance>(kind.config);
      // The order of the tests below matters: bad keys are refused before the unsigned subtraction
      // could wrap, and a step of 0 before the division. Keys 40 to 61 in steps of 2 give 21 / 2 +
      // 1 = 11 strings, the top key being skipped.
      const bool keys = lowest_string_key <= s.lowest && s.lowest <= s.highest && s.highest <= highest_string_key;
      const bool step = s.step == 1 || s.step == 2;
      if (!keys || !step || (s.highest - s.lowest) / s.step + 1u > max_strings) return ChainError::of(C::Strings);
      break;
    }
    case KindId::Phaser: {
      const auto n = std::get<Kind::Phaser>(kind.config).stages;
      if (n != 4 && n != 6 && n != 8) return ChainError::option(refusal::phaser_stages);
      break;
    }
    case KindId::Spring: {
      const auto n = std::get<Kind::Spring>(kind.config).springs;
      if (n != 2 && n != 3) return ChainError::option(refusal::spring_count);
      break;
    }
    default: break;
  }
  return std::nullopt;
}

// The track key of a keyed kind, if it listens to one.
std::optional<std::uint32_t> track_key(const Kind& kind) {
  const dynamics::KeySource* source = nullptr;
  if (const auto* c = std::get_if<Kind::Compressor>(&kind.config)) source = &c->key;
  if (const auto* d = std::get_if<Kind::DynamicEq>(&kind.config)) source = &d->key;
  // Yields nothing both for kinds without a key and for keyed kinds listening to something other
  // than a track, so the caller needs no test of its own.
  if (source == nullptr || source->type != dynamics::KeySource::Type::Track) return std::nullopt;
  return source->track;
}

// The block's own latency; the kinds' fixed figures stand in for blocks
// not built yet.
std::uint32_t latency_of(const Kind& kind, const Block& block) {
  // The figure returned sets the length of the slot's dry ring, so a block reporting too little
  // would have its dry signal arrive before its wet one.
  if (!block.pending()) return block.latency();
  switch (kind.id()) {
    case KindId::Saturation: {
      const auto o = std::get<Kind::Saturation>(kind.config).oversampling;
      return o == 2 || o == 4 ? 192 : 0;
    }
    case KindId::Flanger: return 8;
    case KindId::Amp: return 128;
    default: return 0;
  }
}

bool dry_clear(const Slot& s) noexcept {
  if (s.latency == 0) return true;
  // Scans the whole ring, so the cost grows with the latency. The comparison accepts negative zero
  // as silence.
  return std::all_of(s.dry.begin(), s.dry.end(), [](const Frame& f) { return f.left == 0.0f && f.right == 0.0f; });
}

// The dry frame `latency` frames ago, replaced by x; x itself without latency.
Frame exchange_dry(Slot& s, Frame x) noexcept {
  if (s.latency == 0 || s.dry.size() < 2) return x;
  // The ring holds `latency` frames, so the oldest sits at the write position: read it, overwrite
  // it, step on. With 128 entries, a frame stored at position 5 comes back when the position
  // reaches 5 again, 128 calls later.
  const Frame d = s.dry[s.dry_position];
  s.dry[s.dry_position] = x;
  s.dry_position = s.dry_position + 1 == s.dry.size() ? 0 : s.dry_position + 1;
  return d;
}

// Equal-power gains of a sends slot, recomputed only when the mix changes.
void equal_power(Slot& s, double m) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(m);
  // Comparing bit patterns asks for exactly the mix the stored gains belong to. The squares of the
  // gains add up to 1: a mix of 0.5 gives about 0.707 for both, a mix of 0.25 about 0.383 wet and
  // 0.924 dry.
  if (bits != s.mix_cached) {
    s.mix_cached = bits;
    s.mix_sin = std::sin(m * half_pi);
    s.mix_cos = std::cos(m * half_pi);
  }
}

struct MixWeights {
  float wet;
  float dry;
};

// A slot's wet and dry weights at mix m below 1: equal power for sends slots.
MixWeights mix_weights(Slot& s, double m) noexcept {
  if (s.sends) {
    equal_power(s, m);
    return {static_cast<float>(s.mix_sin), static_cast<float>(s.mix_cos)};
  }
  return {static_cast<float>(m), static_cast<float>(1.0 - m)};
}

// Turns NaN, infinities and magnitudes up to 1e-30 into plain zero, so a decaying signal leaves
// the chain as true silence instead of shrinking into subnormal numbers.
float flush(float v) noexcept { return std::isfinite(v) && std::fabs(v) > 1e-30f ? v : 0.0f; }

Frame tame(Frame x) noexcept { return Frame{util::tame(x.left), util::tame(x.right)}; }

// A block whose output went non-finite has non-finite state: it starts over
// rather than staying silent, and the slot counts it.
void guard(Slot& s, Frame& y) noexcept {
  if (std::isfinite(y.left) && std::isfinite(y.right)) return;
  // The frame is zeroed as well, because resetting the state does not repair the value already
  // produced.
  s.block.reset();
  ++s.resets;
  y = Frame{};
}

}  // namespace

ChainResult<Chain> Chain::prepare(const ChainSpec& spec, const vorn_base::ProcessSpec& process, Workers* workers) {
  const double rate = process.rate;
  // `pass` advances by half the scratch length, which comes from max_frames; with 0 frames its
  // loop would never move on.
  VORN_INVARIANT(process.max_frames >= 1, "a chain is called with at least one frame");
  // Written as a negated range so that a NaN rate, for which both comparisons are false, is
  // refused too.
  if (!(rate >= 8000.0 && rate <= 384000.0)) return std::unexpected(ChainError::of(ChainError::Code::Rate));
  if (spec.blocks.size() > max_blocks) return std::unexpected(ChainError::of(ChainError::Code::TooManyBlocks));

  Chain chain;
  chain.rate_ = rate;
  chain.slots_.reserve(spec.blocks.size());
  // Unsigned arithmetic, so it wraps modulo 2^64 by definition and gives the same base for the
  // same seed on every platform.
  const std::uint64_t base = spec.seed * seed_multiplier + seed_step;

  for (std::size_t k = 0; k < spec.blocks.size(); ++k) {
    const BlockSpec& b = spec.blocks[k];
    const auto block_index = static_cast<std::uint32_t>(k);
    const std::vector<ParamRef> rows = b.kind.params();
    if (b.values.size() != rows.size()) return std::unexpected(ChainError::values(block_index));
    // Remembers where this block's rows begin in the flat value list, which `drawbar_levels` later
    // needs to find them.
    const std::size_t first = chain.values_.size();
    for (std::size_t l = 0; l < rows.size(); ++l) {
      const double v = b.values[l];
      if (!std::isfinite(v) || v < rows[l].min || v > rows[l].max)
        return std::unexpected(ChainError::range(block_index, static_cast<std::uint32_t>(l)));
      // Parameters of all blocks share one flat index, and the address maps it back to block and
      // row. The flag marks the block's last row, the mix, which belongs to the slot and not to
      // the block.
      chain.addresses_.push_back(Address{rows[l].min, rows[l].max, static_cast<std::uint16_t>(k),
                                         static_cast<std::uint16_t>(l), l + 1 == rows.size()});
      chain.values_.push_back(v);
    }
    if (const auto track = track_key(b.kind)) {
      if (*track >= key_tracks) return std::unexpected(ChainError::key_track(*track));
      // All keyed blocks of a chain must listen to the same track; two blocks on track 3 are
      // accepted, one on 3 and one on 4 are refused.
      if (chain.key_ && *chain.key_ != *track) return std::unexpected(ChainError::of(ChainError::Code::KeyTracks));
      chain.key_ = *track;
    }
    // Must come before the build, whose block constructors receive the configuration without a
    // further check in `build_kind`.
    if (const auto refusal = refuse_config(b.kind)) return std::unexpected(*refusal);

    // The step is odd, so every position gets its own seed: two blocks of the same kind in one
    // chain do not run on identical noise. The first block takes the base itself.
    const std::uint64_t seed = base + static_cast<std::uint64_t>(k) * seed_step;
    ChainResult<Block> built = Block::build(b.kind, b.values, seed, process, workers);
    if (!built) return std::unexpected(built.error());

    // Read before the block is moved into the slot below, since the moved-from result can no
    // longer be asked.
    const std::uint32_t latency = latency_of(b.kind, *built);
    chain.slots_.push_back(Slot{
        .block = std::move(*built),
        .mix = util::Smooth::glide(b.values.back(), params::mix.glide_seconds, rate),
        .latency = latency,
        .dry = std::vector<Frame>(std::max<std::uint32_t>(latency, 1)),
        .field = b.field,
        .sends = sends(b.kind.id()),
    });
    chain.first_param_.push_back(first);
  }

  chain.tails_.resize(chain.slots_.size());
  for (std::size_t k = 0; k < chain.slots_.size(); ++k) chain.tails_[k] = chain.slots_[k].block.tail_frames();
  chain.retail();
  // A full fade lasts 20 ms: at 48000 Hz the step is 1/960, hence 960 frames.
  chain.fade_step_ = static_cast<float>(1.0 / (0.02 * rate));
  // One half serves as the left wet buffer and the other as the right, so `pass` can work on at
  // most max_frames at a time without allocating.
  chain.scratch_.resize(2 * process.max_frames);
  chain.addresses_.shrink_to_fit();
  chain.values_.shrink_to_fit();
  return chain;
}

void Chain::retail() noexcept {
  std::uint64_t sum = 0;
  // Saturating, because a tail that never ends is the largest value; a plain sum would wrap round
  // to a short tail once another block added to it.
  for (std::uint64_t t : tails_) sum = vorn_base::sat_add(sum, t);
  tail_ = vorn_base::sat_add(sum, latency());
}

std::uint64_t Chain::latency() const noexcept {
  std::uint64_t sum = 0;
  // Switched-off slots count too: their dry ring keeps delaying the signal, so switching a slot
  // does not shift the sound in time or alter this sum.
  for (const Slot& s : slots_) sum += s.latency;
  return sum;
}

ChainResult<> Chain::set(std::size_t index, double value) noexcept {
  if (index >= addresses_.size()) return std::unexpected(ChainError::of(ChainError::Code::UnknownParam));
  const Address& a = addresses_[index];
  // Has to precede the clamp, which would let a NaN through. Finite values outside the range are
  // pulled in, not refused.
  if (!std::isfinite(value)) return std::unexpected(ChainError::range(a.block, a.param));
  const double v = std::clamp(value, a.min, a.max);
  values_[index] = v;
  wake();
  Slot& slot = slots_[a.block];
  if (a.last)
    slot.mix.target = v;
  else
    slot.block.set(a.param, v);
  // The tail is asked for after the write, since a new parameter value may lengthen or shorten it.
  tails_[a.block] = slot.block.tail_frames();
  retail();
  return {};
}

void Chain::release_sources() noexcept {
  wake();
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    Block& b = slots_[k].block;
    if (b.kind() == KindId::Tape || b.kind() == KindId::NoiseFloor) {
      b.release_sources();
      tails_[k] = b.tail_frames();
    }
  }
  retail();
}

std::optional<std::array<float, 9>> Chain::drawbar_levels() const noexcept {
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    if (slots_[k].block.kind() != KindId::Drawbars) continue;
    // The block keeps its bars and level as f32, stored at once on every set,
    // so the chain's values give the same products.
    constexpr std::size_t level = params::index(params::drawbars, "level");
    // Reads the nine bars from the block's first nine rows, so those must stay at the front of the
    // table. Only the first drawbars block of the chain is reported, whether or not it is switched
    // on.
    const double* v = values_.data() + first_param_[k];
    std::array<float, 9> levels{};
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<float>(v[i]) * static_cast<float>(v[level]);
    return levels;
  }
  return std::nullopt;
}

std::optional<motor::BarMotor> Chain::bar_motor() const noexcept {
  for (const Slot& s : slots_) {
    if (s.block.kind() != KindId::Motor) continue;
    // A motor block that reports nothing does not end the search; a later one may still answer.
    if (const auto m = s.block.bar_motor()) return m;
  }
  return std::nullopt;
}

void Chain::set_on(std::size_t slot, bool on) noexcept {
  VORN_INVARIANT(slot < slots_.size(), "a switched slot lies in the chain");
  slots_[slot].on = on;
  wake();
}

void Chain::silence_now(std::size_t slot) noexcept {
  VORN_INVARIANT(slot < slots_.size(), "a silenced slot lies in the chain");
  Slot& s = slots_[slot];
  s.on = false;
  // Skips the fade and the tail: the slot is marked finished at once, so from the next frame it
  // only passes the delayed dry signal.
  s.done = true;
  s.fade = 0.0f;
  s.tail_count = 0;
  wake();
}

bool Chain::rests() const noexcept {
  for (const Slot& s : slots_) {
    if (s.on) {
      // The fade is clamped to 1 exactly, so the equality test is reliable. The dry ring must be
      // clear as well, because frames still stored in it have yet to be heard.
      if (!(s.fade == 1.0f) || s.mix.moving() || !s.block.rests() || !dry_clear(s)) return false;
    } else if (!s.done || !dry_clear(s)) {
      // A switched-off slot that is still fading or ringing blocks the rest; a finished one only
      // has to have emptied its ring.
      return false;
    }
  }
  return true;
}

void Chain::idle(std::size_t frames) noexcept {
  if (frames == 0) return;
  // Only switched-on blocks advance. The dry rings of a resting chain hold nothing but zeros, so
  // their positions can stand still.
  for (Slot& s : slots_)
    if (s.on) s.block.idle(frames);
}

Frame Chain::process(Frame in, const dynamics::KeyInputs& keys) noexcept {
  // `in` is the function's own copy, processed in place as a block of one frame.
  run(std::span(&in, 1), KeyFeed{&keys, 0});
  return in;
}

void Chain::process_block(std::span<Frame> frames, std::span<const dynamics::KeyInputs> keys) noexcept {
  VORN_INVARIANT(keys.size() == frames.size(), "a chain block has one key input per frame");
  run(frames, KeyFeed{keys.data(), 1});
}

void Chain::process_block(std::span<Frame> frames) noexcept {
  static constexpr dynamics::KeyInputs none{};
  run(frames, KeyFeed{&none, 0});
}

// The rest bookkeeping frame by frame; the frames between two rest tests go
// through the blocks together, since a test must see every earlier frame done.
void Chain::run(std::span<Frame> frames, KeyFeed keys) noexcept {
  // `start` marks the first frame not yet passed on, `i` the one being examined. From a fresh
  // start with 300 silent frames, the count reaches 128 at frame 127: frames 0 to 126 are passed,
  // then the rest test runs. If it succeeds, frame 127 and the others are idled.
  const std::size_t n = frames.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    if (resting_) {
      std::size_t j = i;
      // Writing zeros back turns a negative zero, which passes the test, into a positive one.
      for (; j < n && frames[j].left == 0.0f && frames[j].right == 0.0f; ++j) frames[j] = Frame{};
      idle(j - i);
      i = start = j;
      if (i < n) {
        resting_ = false;
        silent_frames_ = 0;
      }
      continue;
    }
    if (!(frames[i].left == 0.0f && frames[i].right == 0.0f)) {
      silent_frames_ = 0;
    } else if (++silent_frames_ >= 128) {
      // The count starts over even if the chain does not rest, so the test is repeated only every
      // 128 silent frames. The count also carries over between calls, so short blocks reach it
      // too.
      silent_frames_ = 0;
      pass(frames.subspan(start, i - start), keys.from(start));
      start = i;
      if (rests()) {
        resting_ = true;
        continue;  // this frame already rests
      }
    }
    ++i;
  }
  // Hands over whatever is pending; the span is empty when the chain ended the call at rest.
  pass(frames.subspan(start), keys.from(start));
}

namespace {

// The dry ring over a block: each frame is stored and replaced by the one
// stored `latency` frames before it.
void exchange_dry(Slot& s, std::span<Frame> x) noexcept {
  if (s.latency == 0 || s.dry.size() < 2) return;
  for (Frame& f : x) f = exchange_dry(s, f);
}

// The same when the dry frames it gives are not wanted: the ring takes the
// block's frames in runs.
void push_dry(Slot& s, std::span<const Frame> x) noexcept {
  const std::size_t size = s.dry.size();
  if (s.latency == 0 || size < 2) return;
  std::size_t n = x.size();
  const Frame* from = x.data();
  if (n > size) {
    // Only the last `size` frames stay; the ones before would be overwritten.
    s.dry_position = (s.dry_position + (n - size)) % size;
    from += n - size;
    n = size;
  }
  while (n > 0) {
    const std::size_t run = std::min(n, size - s.dry_position);
    std::copy_n(from, run, s.dry.begin() + static_cast<std::ptrdiff_t>(s.dry_position));
    from += run;
    n -= run;
    s.dry_position = s.dry_position + run == size ? 0 : s.dry_position + run;
  }
}

// The wet signal of a switched-on slot's block over a block of frames: the
// block's own block path where it has one, else its frame step, with one
// dispatch for the whole block.
void wet(Slot& s, std::span<const Frame> x, float* left, float* right, auto keys) noexcept {
  const std::size_t n = x.size();
  s.block.visit([&](auto& b) {
    // A block path is recognised by its returning std::size_t, the number of frames it has done.
    // It may stop early and is then called again for the remainder, but must do at least one frame
    // each time or the loop would not advance.
    constexpr bool keyed = requires {
      { b.process(std::span<float>{}, std::span<float>{}, keys) } -> std::same_as<std::size_t>;
    };
    if constexpr (keyed || requires {
                    { b.process(std::span<float>{}, std::span<float>{}) } -> std::same_as<std::size_t>;
                  }) {
      // The input is copied first because block paths work in place, while `x` must stay intact
      // for the dry ring.
      for (std::size_t i = 0; i < n; ++i) {
        left[i] = x[i].left;
        right[i] = x[i].right;
      }
      std::size_t i = 0;
      while (i < n) {
        if constexpr (keyed)
          i += b.process(std::span(left + i, n - i), std::span(right + i, n - i), keys.from(i));
        else
          i += b.process(std::span(left + i, n - i), std::span(right + i, n - i));
        // Only the last frame of each stretch is examined, so a block path has to end its stretch
        // at a non-finite frame for the reset to catch it there.
        Frame y{left[i - 1], right[i - 1]};
        guard(s, y);
        left[i - 1] = y.left;
        right[i - 1] = y.right;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        Frame y = x[i];
        if constexpr (requires { b.process(y.left, y.right, keys[i]); })
          b.process(y.left, y.right, keys[i]);
        else
          b.process(y.left, y.right);
        guard(s, y);
        left[i] = y.left;
        right[i] = y.right;
      }
    }
  });
}

}  // namespace

namespace {

// A slot at rest given silence with no note or beat gives silence, and its
// block's resting steps leave it as its frame steps would: the slot's part of
// the chain's own rest, taken while a later slot still rings. Only runs of
// frames take it, so that the rest test costs a frame no more than the
// chain's own does.
constexpr std::size_t slot_rest_frames = 32;

bool slot_idles(const Slot& s, std::span<const Frame> x, dynamics::KeyFeed keys) noexcept {
  // The cheap tests come first. Single frames from `process` are below the minimum length and
  // never take this shortcut.
  if (x.size() < slot_rest_frames || !s.on || !(s.fade == 1.0f) || s.mix.moving()) return false;
  // Without branches, so that the test runs at the pace of the frames.
  unsigned silent = 1;
  for (std::size_t i = 0; i < x.size(); ++i)
    silent &= unsigned{x[i].left == 0.0f} & unsigned{x[i].right == 0.0f} & unsigned{keys[i].notes == 0.0f} &
              unsigned{keys[i].beat == 0.0f};
  // The scan of the dry ring is last, so it is paid for only when the input is silent and the
  // block is already at rest.
  return silent != 0 && s.block.rests() && dry_clear(s);
}

}  // namespace

void Chain::pass(std::span<Frame> frames, KeyFeed keys) noexcept {
  const std::size_t block = scratch_.size() / 2;
  float* const left = scratch_.data();
  float* const right = left + block;
  for (std::size_t first = 0; first < frames.size(); first += block) {
    // The last piece may be shorter than the scratch half; frames beyond it would overrun the left
    // buffer into the right.
    const std::span<Frame> x = frames.subspan(first, std::min(block, frames.size() - first));
    const KeyFeed k = keys.from(first);
    const std::size_t n = x.size();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      Slot& s = slots_[slot];
      // Repeated for every slot, since the output of one slot is the input of the next.
      for (Frame& f : x) f = tame(f);
      if (slot_rest_ && slot_idles(s, x, k)) {
        s.block.idle(n);
        s.idled += n;
        for (Frame& f : x) f = Frame{};
        continue;
      }
      std::size_t i = 0;
      // Goes frame by frame only while the slot is not fully on. When a fade-in reaches 1 the loop
      // ends and the rest of the piece takes the faster path below.
      for (; i < n && !(s.on && s.fade == 1.0f); ++i) {
        if (!s.on && s.done) {
          exchange_dry(s, x.subspan(i));
          i = n;
          break;
        }
        x[i] = switching(s, x[i], k[i], tails_[slot], fade_step_);
      }
      if (i == n) continue;

      // Switched on and faded in for the rest of the block.
      const std::span<Frame> on = x.subspan(i);
      const std::size_t m_frames = on.size();
      // Must run before the dry exchange, which overwrites `on` with delayed frames; the wet
      // signal goes to the scratch buffers for the same reason.
      wet(s, on, left, right, k.from(i));
      if (s.mix.moving()) {
        for (std::size_t j = 0; j < m_frames; ++j) {
          s.mix.advance(1);
          const double m = s.mix.current;
          // Exchanged even if the mix turns out to be full, so the ring is up to date when the mix
          // later drops.
          const Frame d = exchange_dry(s, on[j]);
          if (m >= 1.0) {
            on[j] = Frame{left[j], right[j]};
            continue;
          }
          const auto [w, dr] = mix_weights(s, m);
          on[j] = Frame{left[j] * w + d.left * dr, right[j] * w + d.right * dr};
        }
        continue;
      }
      const double m = s.mix.current;
      if (m >= 1.0) {
        // At full mix the dry signal is inaudible, but the ring still has to take the new frames
        // before they are overwritten with the wet ones.
        push_dry(s, on);
        for (std::size_t j = 0; j < m_frames; ++j) on[j] = Frame{left[j], right[j]};
        continue;
      }
      const auto [w, dr] = mix_weights(s, m);
      exchange_dry(s, on);  // now the dry frames
      for (std::size_t j = 0; j < m_frames; ++j)
        on[j] = Frame{left[j] * w + on[j].left * dr, right[j] * w + on[j].right * dr};
    }
    // Runs once, after the last slot, so it shapes what leaves the chain and not what passes
    // between blocks.
    for (Frame& f : x) f = Frame{flush(f.left), flush(f.right)};
  }
}

Frame Chain::switching(Slot& s, Frame x, const dynamics::KeyInputs& keys, std::uint64_t tail, float step) noexcept {
  if (!s.on && s.done) return exchange_dry(s, x);
  if (s.on && s.done) {
    // An ordinary slot starts from a cleared block, so nothing left from before it was switched
    // off is heard. A sends slot keeps its state.
    if (!s.sends) s.block.reset();
    s.done = false;
    s.tail_count = 0;
  }
  // The clamps make the fade land on exactly 1 or 0, which the equality tests here, in `pass` and
  // in `rests` depend on.
  s.fade = s.on ? std::min(s.fade + step, 1.0f) : std::max(s.fade - step, 0.0f);
  const float f = s.fade;
  const Frame d = exchange_dry(s, x);
  s.mix.advance(1);
  const double m = s.mix.current;
  Frame out;
  if (s.sends) {
    // For sends slots the fade acts on the input, so after switching off the block goes on ringing
    // with nothing new fed in.
    Frame y{x.left * f, x.right * f};
    s.block.process(y.left, y.right, keys);
    guard(s, y);
    float wet = 1.0f;
    float dry = 0.0f;
    if (m < 1.0) {
      equal_power(s, m);
      wet = static_cast<float>(s.mix_sin);
      dry = static_cast<float>(s.mix_cos);
    }
    // The dry part returns to full level as the fade falls. At mix 0.5 the dry gain is about
    // 0.707: `keep` is 0.707 when on, about 0.854 halfway through the fade and 1 when off.
    const float keep = 1.0f - f + dry * f;
    out = Frame{d.left * keep + y.left * wet, d.right * keep + y.right * wet};
  } else {
    Frame y = x;
    s.block.process(y.left, y.right, keys);
    guard(s, y);
    Frame mixed = y;
    if (m < 1.0) {
      const auto wet = static_cast<float>(m);
      const auto dry = static_cast<float>(1.0 - m);
      mixed = Frame{y.left * wet + d.left * dry, y.right * wet + d.right * dry};
    }
    // Other slots crossfade the finished mix against the delayed dry signal, so their tail is cut
    // off with the fade.
    out = Frame{mixed.left * f + d.left * (1.0f - f), mixed.right * f + d.right * (1.0f - f)};
  }
  if (f == 0.0f && !s.on) {
    if (s.sends) {
      // Counts frames after the fade has ended and finishes once the count exceeds the tail. A
      // tail of the largest value can never be exceeded, so such a slot keeps running.
      if (++s.tail_count > tail) s.done = true;
    } else {
      s.done = true;
    }
  }
  return out;
}

ChainResult<std::size_t> key_order(std::span<const std::uint32_t> order, std::span<const std::uint32_t> track_buses,
                                   std::span<const std::optional<std::uint32_t>> bus_keys,
                                   std::span<std::uint32_t> out) noexcept {
  VORN_INVARIANT(out.size() >= order.size(), "key_order has room for every bus");
  std::uint32_t present = 0;
  for (std::uint32_t b : order)
    if (b < 32) present |= std::uint32_t{1} << b;
  auto key_of = [&](std::uint32_t b) -> std::optional<std::uint32_t> {
    return b < bus_keys.size() ? bus_keys[b] : std::nullopt;
  };
  auto plays = [&](std::uint32_t t) -> std::uint32_t { return t < track_buses.size() ? track_buses[t] & present : 0; };
  std::size_t count = 0;
  auto placed = [&](std::uint32_t b) { return std::find(out.begin(), out.begin() + count, b) != out.begin() + count; };

  for (std::uint32_t b : order)
    if (!key_of(b)) out[count++] = b;
  while (count < order.size()) {
    const std::size_t before = count;
    for (std::uint32_t b : order) {
      if (placed(b)) continue;
      // Dereferencing is allowed because every bus without a key was placed above.
      const std::uint32_t t = *key_of(b);
      const std::uint32_t s = plays(t);
      // A bus keyed by a track that plays into that same bus would wait for itself, so it is
      // refused at once.
      if (b < 32 && (s >> b & 1u)) return std::unexpected(ChainError::key_cycle(b, t));
      bool waits = false;
      for (std::uint32_t other = 0; other < 32 && !waits; ++other)
        waits = (s >> other & 1u) && !placed(other);
      if (!waits) out[count++] = b;
    }
    // A round that places nothing means the remaining buses wait for each other; the first one in
    // order is named in the error. Each other round places at least one bus, so the loop ends.
    if (count == before) {
      for (std::uint32_t b : order)
        if (!placed(b)) return std::unexpected(ChainError::key_cycle(b, *key_of(b)));
      break;  // a bus listed twice: every bus is placed
    }
  }
  // Can be smaller than the length of `order`, as a keyed bus listed twice is placed once; only
  // this many entries of `out` are valid.
  return count;
}

}  // namespace vorn_dsp::chain
