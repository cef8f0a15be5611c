/*
 * Sums track frames into buses, runs each through its head, chain, rack and delay pad, and takes
 * the total through the environment chain or room, the master strip and an output stage. Frames
 * pass one at a time through `run_head`, or as a block: `begin_mix_block`, `add_block`,
 * `prepare_mix_block`, then `queue_block`, with `take_frames` giving the results. Both ways share
 * `clock_`, which moves on after the frames are worked out, so settings made between calls act
 * from the next frame. Replaced chains fade out in drain slots, and `busy_until_` records how long
 * sound may still be under way.
 */
#include "dsp/mixer/src/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::mixer {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// NaN fails both comparisons, so it is refused together with values outside 0 to 1.
bool unit(double v) noexcept { return v >= 0.0 && v <= 1.0; }

// The clamp comes before the cast because converting a double beyond the 32-bit range is
// undefined. The result is at least 1 since the crossfade length is used as a divisor, in
// `running_fade` for one. At 48000 Hz, 0.02 * rate gives 960 frames.
std::uint32_t frames_u32(double frames) noexcept {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(std::min(frames, 4294967295.0))));
}

// A bus whose chain has an Environment slot sends its output to the direct sum, past the shared
// environment, so this decides both its routing and whether `path_latency` counts the environment.
bool has_switchable(const chain::Chain& c) noexcept {
  for (const chain::Slot& s : c.slots())
    if (s.field == chain::Field::Environment) return true;
  return false;
}

std::uint64_t chain_latency(const ChainPtr& c) noexcept { return c ? c->latency() : 0; }

// The coefficients are computed before the bus is touched, so a refused lowpass leaves it as it
// was. Callers also run this on a throwaway Bus as a pure check. With `fresh_filter` false the
// filter memory is kept, so a changed lowpass carries on from the running signal.
Result<void> head_from_profile(Bus& bus, const BusProfile& p, double rate, bool fresh_filter) noexcept {
  if (p.lowpass) {
    auto k = biquad::Coefficients::make(biquad::FilterType::Lowpass, rate, *p.lowpass, 1.0, 0.0);
    if (!k) return std::unexpected(k.error());
    bus.lowpass = *k;
    bus.lowpass_on = true;
  } else {
    bus.lowpass_on = false;
  }
  if (fresh_filter) bus.filter_state = {};
  bus.wake_filter();
  return {};
}

}  // namespace

// The rate is narrowed to float first, as `with_mix` does, so both work from the same number. With
// a device at 44100 Hz, 44.1 rounds up to 45 and 15 more give 60 frames; without a device the
// answer is fixed.
std::uint64_t output_latency_frames(bool device, double rate) noexcept {
  if (!device) return 192;
  const double r = static_cast<double>(static_cast<float>(rate));
  return std::max<std::uint64_t>(vorn_base::to_u64(std::ceil(r * 0.001)), 1) + 15;
}

// Everything is built into a local Mixer that is returned once all fallible steps have passed, so
// an error leaves nothing half made. The room must not have run yet (frame 0) and its rate is
// compared exactly with the float-narrowed one. A solo index equal to the number of strips is
// accepted, since that index means a bus's direct input rather than a track.
Result<Mixer> Mixer::with_mix(const Mix& mix, convolver::Convolver room, const std::array<BusProfile, 9>& profiles,
                              bool align, bool limiter, const MixOptions& options) {
  const double rate = static_cast<double>(static_cast<float>(mix.spec.rate));
  const vorn_base::ProcessSpec spec{rate, mix.spec.max_frames};
  if (mix.strips.empty() || !unit(mix.reverb) || !unit(mix.volume) || room.frame() != 0 || room.rate() != rate ||
      (options.solo_track && *options.solo_track > mix.strips.size()))
    return std::unexpected(Error::InvalidParameter);
  Mixer m;
  m.spec_ = spec;
  m.clock_ = mix.clock;
  m.align_ = align;
  m.options_ = options;
  m.layout_.bands = mix.bands;
  m.layout_.pan_allowed = true;
  const std::size_t n = mix.strips.size();
  m.tracks_.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    m.tracks_[t].params = mix.strips[t];
    // This strip is thrown away: building it checks the track's parameters here, before `activate`
    // has to build real ones from them.
    auto s = strip::Strip::new_at(m.layout_, mix.strips[t], 0, spec);
    if (!s) return std::unexpected(s.error());
  }
  m.buses_.resize(bus_count);
  for (std::size_t b = 0; b < bus_count; ++b) {
    // Buses from 9 up start on profile 0 and keep it until `configure_bus` or `set_sound` gives
    // them their own; both refuse the lower buses, whose profiles stay as given here.
    const BusProfile& p = profiles[b < 9 ? b : 0];
    Bus& bus = m.buses_[b];
    if (auto r = head_from_profile(bus, p, rate, true); !r) return std::unexpected(r.error());
    auto c = compressor::Compressor::make(p.compressor, spec);
    if (!c) return std::unexpected(c.error());
    bus.compressor.emplace(std::move(*c));
    bus.profile = p;
    // Room for every track plus the direct input. `activate` adds a source to a bus at most once,
    // so its push_back stays within this capacity and does not allocate.
    bus.sources.reserve(n + 1);
  }
  if (limiter) {
    const std::array<double, 4> values{-1.0, 0.2, 0.0, 1.0};
    m.limiter_ = std::make_unique<chain::limiter::Limiter>(
        chain::limiter::Limiter::with_lookahead(values, spec, 0.001));
    m.stage_latency_ = m.limiter_->latency();
    m.stage_reserve_ = m.stage_latency_;
  } else {
    // `stage_latency_` is the delay other paths are lined up with, while `stage_reserve_` extends
    // the busy time. They are equal with the limiter and differ here, so one can't stand in for
    // the other.
    m.stage_latency_ = waveshaper::latency_4x;
    m.stage_reserve_ = 2 * waveshaper::latency_4x;
  }
  for (const Bus& b : m.buses_) m.base_latency_ = std::max<std::uint64_t>(m.base_latency_, b.compressor->lookahead());
  // The room convolver adds no latency of its own.
  m.tail_latency_ = m.stage_reserve_;
  // Alignment adds at most 50 ms, 2400 frames at 48000 Hz. A pad's longest delay is its capacity
  // minus 1, so the extra frame in the capacity lets a pad hold the full cap plus the output
  // stage's latency.
  m.latency_cap_ = vorn_base::to_u64(std::floor(0.05 * rate));
  m.pad_capacity_ = static_cast<std::size_t>(m.latency_cap_ + m.stage_latency_ + 1);
  if (align)
    for (Bus& b : m.buses_) b.compressor_neutral = b.profile.compressor.ratio == 1.0f;
  m.meters_.resize(n + 1);
  m.analyser_ = std::make_unique<spectrum::Analyser>(spectrum::Analyser::create(spec));
  strip::Layout master_layout = m.layout_;
  master_layout.pan_allowed = false;
  auto ms = strip::Strip::new_at(master_layout, mix.master, mix.clock, spec);
  if (!ms) return std::unexpected(ms.error());
  m.master_.emplace(*ms);
  m.master_params_ = mix.master;
  m.guard_curve_ = std::make_unique<waveshaper::Curve>(waveshaper::Curve::output_guard());
  m.guard_kernel_ = std::make_unique<waveshaper::Kernel2x>(waveshaper::Kernel2x::create());
  m.guard_shaper_ = std::make_unique<std::array<waveshaper::Shaper4x, 2>>();
  // The per-frame step of an exponential approach with a time constant of 80 ms: at 48000 Hz it is
  // 1 - exp(-1/3840), about 0.00026.
  m.guard_.recovery = 1.0 - std::exp(-1.0 / (0.08 * rate));
  m.queue_ = std::make_unique<GuardQueue>();
  m.volume_ = mix.volume;
  m.muted_ = mix.muted;
  m.reverb_ = mix.reverb;
  m.dry_ = Target::at_rest(static_cast<float>(1.0 - mix.reverb));
  m.wet_ = Target::at_rest(static_cast<float>(mix.reverb));
  m.gain_ = Target::at_rest(mix.muted ? 0.0f : static_cast<float>(mix.volume));
  m.drive_ = limiter ? drive_gain : 1.0f;
  m.crossfade_frames_ = frames_u32(0.02 * rate);
  m.release_frames_ = frames_u32(0.05 * rate);
  m.minute_frames_ = vorn_base::to_u64(std::floor(60.0 * rate));
  m.idle_limit_ = vorn_base::to_u64(std::floor(4.0 * rate));
  if (align) {
    m.bus_pads_.reserve(bus_count);
    for (std::size_t b = 0; b < bus_count; ++b) m.bus_pads_.push_back(Pad::create(m.pad_capacity_));
    m.drain_pads_.reserve(drain_count);
    for (std::size_t d = 0; d < drain_count; ++d) m.drain_pads_.push_back(Pad::create(m.pad_capacity_));
    m.output_pad_ = Pad::create(m.pad_capacity_);
    m.monitor_pad_ = Pad::create(m.pad_capacity_);
  } else {
    // Without alignment the pads get no storage from here, but the vectors keep their full size,
    // because indexing by bus and drain slot goes on and `run_drains` is handed `drain_pads_`
    // either way.
    m.bus_pads_.resize(bus_count);
    m.drain_pads_.resize(drain_count);
  }
  if (!options.master_processing) {
    // With master processing off, `master_out` runs this plain delay in the limiter's place. It
    // delays by `stage_latency_`, so the output keeps its timing; the capacity is one more because
    // a delay must stay below it.
    m.limiter_pad_ = Pad::create(static_cast<std::size_t>(m.stage_latency_ + 1));
    m.limiter_pad_.snap(m.stage_latency_);
  }
  m.fader_ = std::make_unique<BusFader>();
  m.busy_until_ = mix.clock;
  m.aligned_latency_ = m.base_latency_;
  m.total_latency_ = m.base_latency_ + m.tail_latency_;
  m.room_.emplace(std::move(room));
  // No clock value reaches infinity, so no beat tick fires until this is set to something else.
  m.next_tick_ = std::numeric_limits<double>::infinity();
  m.realign();
  return m;
}

// ---- inputs ----

Result<void> Mixer::add(std::size_t track, std::size_t bus, Frame x) noexcept {
  // A track index equal to the number of tracks is the bus's direct input. Here and in
  // `add_block`, it must first have been activated on the bus, just as a track needs a strip
  // there.
  if (track > tracks_.size() || bus >= bus_count || !std::isfinite(x[0]) || !std::isfinite(x[1]))
    return std::unexpected(Error::InvalidParameter);
  Bus& b = buses_[bus];
  if (!b.active) {
    // Silence sent to an inactive bus from 9 up is accepted and dropped, so a sender may go on
    // feeding zeros after `deactivate`. Sound gets NotPrepared, and the lower buses answer
    // NotPrepared even to silence.
    if (bus >= 9 && x[0] == 0.0f && x[1] == 0.0f) return {};
    return std::unexpected(Error::NotPrepared);
  }
  Frame* target;
  if (track == tracks_.size()) {
    if (std::find(b.sources.begin(), b.sources.end(), track) == b.sources.end())
      return std::unexpected(Error::NotPrepared);
    target = &b.direct;
  } else {
    if (!tracks_[track].strips[bus]) return std::unexpected(Error::NotPrepared);
    target = &tracks_[track].sums[bus];
  }
  // While a block is being captured the frame goes into the block's records and no mark is set.
  // The marks follow from the recorded masks when the frame itself is processed, so that they
  // carry that frame's clock.
  if (block_mix_ && block_mix_->capturing) return block_mix_->add(track, bus, x);
  // The sum is formed apart and stored after its check, so a frame that would overflow the sum is
  // refused and what was gathered so far stays.
  const Frame y = mixer::add(*target, x);
  if (!std::isfinite(y[0]) || !std::isfinite(y[1])) return std::unexpected(Error::InvalidParameter);
  *target = y;
  if (non_zero(x)) {
    mark_input(track, bus);
    fed_ = true;
  }
  return {};
}

Result<void> Mixer::add_block(std::size_t track, std::size_t bus, std::size_t first,
                             std::span<const Frame> x) noexcept {
  if (track > tracks_.size() || bus >= bus_count) return std::unexpected(Error::InvalidParameter);
  // `first` is tested before it is subtracted, so the unsigned difference can't wrap. In a block
  // of 128 frames with `first` at 100, at most 28 frames fit.
  if (!block_mix_ || !block_mix_->capturing || first > block_mix_->length || x.size() > block_mix_->length - first)
    return std::unexpected(Error::InvalidParameter);
  // The input is tested whole before anything is added, so an infinity or NaN in `x` is refused
  // before a single record changes.
  if (!block::finite(x)) return std::unexpected(Error::InvalidParameter);
  Bus& b = buses_[bus];
  if (!b.active) {
    if (bus >= 9 && all_zero(x)) return {};
    return std::unexpected(Error::NotPrepared);
  }
  if (track == tracks_.size()) {
    if (std::find(b.sources.begin(), b.sources.end(), track) == b.sources.end())
      return std::unexpected(Error::NotPrepared);
  } else if (!tracks_[track].strips[bus]) {
    return std::unexpected(Error::NotPrepared);
  }
  return block_mix_->add_block(track, bus, first, x);
}

// Puts the bus at the end of the activation order. The early return keeps a bus in `order_` at
// most once. The processing order is not rebuilt here but at the next frame that finds
// `order_dirty_` set.
void Mixer::warm(std::size_t bus) noexcept {
  VORN_INVARIANT(bus < bus_count, "a warmed bus exists");
  Bus& b = buses_[bus];
  if (b.active) return;
  b.active = true;
  order_[order_len_++] = static_cast<std::uint32_t>(bus);
  order_dirty_ = true;
  realign();
}

// Repeating a call for the same track and bus changes nothing. The bus is warmed first and stays
// active even if the strip is then refused. A new strip starts at the current clock with the
// track's latest parameters, so it needs no glide to catch up.
Result<void> Mixer::activate(std::size_t track, std::size_t bus) noexcept {
  if (bus >= bus_count || track > tracks_.size()) return std::unexpected(Error::InvalidParameter);
  warm(bus);
  Bus& b = buses_[bus];
  const auto id = static_cast<std::uint32_t>(track);
  if (track == tracks_.size()) {
    if (std::find(b.sources.begin(), b.sources.end(), id) == b.sources.end()) b.sources.push_back(id);
    return {};
  }
  Track& t = tracks_[track];
  if (t.strips[bus]) return {};
  auto s = strip::Strip::new_at(layout_, t.params, clock_, spec_);
  if (!s) return std::unexpected(s.error());
  t.strips[bus].emplace(*s);
  b.sources.push_back(id);
  return {};
}

// Takes the bus out of the order and drops its drains without a fade. Its strips, sources and
// chain stay in place, so warming it again brings them back; the direct sum, note hints and pad
// contents are cleared so that no old sound returns with them.
Result<void> Mixer::deactivate(std::size_t bus) noexcept {
  if (bus < 9 || bus >= bus_count) return std::unexpected(Error::InvalidParameter);
  Bus& b = buses_[bus];
  if (!b.active) return {};
  auto end = order_.begin() + static_cast<std::ptrdiff_t>(order_len_);
  auto it = std::find(order_.begin(), end, static_cast<std::uint32_t>(bus));
  if (it == end) return std::unexpected(Error::InvalidParameter);
  std::copy(it + 1, end, it);
  --order_len_;
  order_dirty_ = true;
  const std::optional<std::size_t> rack = rack_of_bus(bus);
  for (Drain& d : drains_) {
    if (d.state != DrainState::Draining) continue;
    const bool mine = (d.place.kind == DrainKind::Bus && d.place.index == bus) ||
                      (rack && d.place.kind == DrainKind::Rack && d.place.index == *rack);
    // A drain that still owns a chain becomes Finished, so that `take_drained` can pass the chain
    // on; one without a chain has nothing to give back and its slot is free at once.
    if (mine) d.state = d.chain ? DrainState::Finished : DrainState::Free;
  }
  refresh_drain_mask();
  b.active = false;
  b.direct = {};
  b.notes.reset();
  if (align_) bus_pads_[bus].clear();
  realign();
  return {};
}

// ---- latency ----

std::optional<std::size_t> Mixer::rack_of_bus(std::size_t bus) const noexcept {
  // Buses 21 to 26 own racks 0 to 5, so bus 23 has rack 2. Rack 6 follows the fader's bus and rack
  // 7 is the master's, which no bus maps to. The fixed range is tested first and wins if the fader
  // sits on one of those buses.
  if (bus >= 21 && bus <= 26) return bus - 21;
  if (fader_bus_ && *fader_bus_ == bus) return 6;
  return std::nullopt;
}

std::uint64_t Mixer::rack_latency(std::size_t bus) const noexcept {
  const auto r = rack_of_bus(bus);
  return r ? chain_latency(racks_[*r].chain) : 0;
}

std::uint64_t Mixer::environment_latency() const noexcept { return chain_latency(environment_); }

// The frames a bus's sound takes up to the environment's output. A bus with switches skips the
// environment, as `run_head` adds its output to the direct sum.
std::uint64_t Mixer::path_latency(std::size_t bus) const noexcept {
  VORN_INVARIANT(bus < bus_count, "a bus asked for its latency exists");
  const Bus& b = buses_[bus];
  std::uint64_t l = b.own_latency() + chain_latency(b.chain) + rack_latency(bus);
  if (!b.has_switches) l += environment_latency();
  return l;
}

// Delays each path to meet the slowest one. With active paths of 100 and 340 frames, a base
// latency no higher than 340 and a cap above it, the aligned latency is 340 and the first bus is
// padded by 240. A path longer than the cap gets no padding and arrives late. Anything that
// changes a chain, a head or the set of active buses has to call this afterwards.
void Mixer::realign() noexcept {
  if (!align_) return;
  std::uint64_t largest = base_latency_;
  for (std::size_t i = 0; i < order_len_; ++i) largest = std::max(largest, path_latency(order_[i]));
  aligned_latency_ = std::min(latency_cap_, largest);
  // Gives 0 for a path that is already as late as the target, which also keeps the unsigned
  // subtraction from wrapping, and limits the delay to what the pad's ring can hold.
  auto need = [&](std::uint64_t latency, const Pad& p) -> std::uint64_t {
    if (p.capacity() == 0) return 0;
    const std::uint64_t n = aligned_latency_ > latency ? aligned_latency_ - latency : 0;
    return std::min<std::uint64_t>(p.capacity() - 1, n);
  };
  for (std::size_t b = 0; b < bus_count; ++b) {
    Pad& p = bus_pads_[b];
    const std::uint64_t target = need(path_latency(b), p);
    // An active bus crossfades to its new delay, as a jump in the middle of sound would click. An
    // inactive one has nothing playing and takes the delay at once.
    if (buses_[b].active)
      p.retarget(target, crossfade_frames_);
    else
      p.snap(target);
  }
  for (std::size_t i = 0; i < drain_count; ++i) {
    const Drain& d = drains_[i];
    if (d.state != DrainState::Draining || d.place.kind != DrainKind::Bus) continue;
    const Bus& b = buses_[d.place.index];
    // A drained chain may differ in latency from the one that replaced it, so its slot has its own
    // pad. The sum mirrors `path_latency`, but with the drain's chain and the flags noted when it
    // was replaced instead of the bus's present ones.
    std::uint64_t l = (d.uncompressed ? 0 : b.compressor->lookahead()) + chain_latency(d.chain) +
                      rack_latency(d.place.index);
    if (!d.bypass) l += environment_latency();
    drain_pads_[i].retarget(need(l, drain_pads_[i]), crossfade_frames_);
  }
  // The click joins after the output stage, so its pad covers the aligned latency, the stage and
  // the master rack. The monitor joins ahead of the master strip and waits for the aligned latency
  // alone.
  const std::uint64_t master = chain_latency(racks_[7].chain);
  output_pad_.retarget(std::min<std::uint64_t>(output_pad_.capacity() - 1, aligned_latency_ + stage_latency_ + master),
                       crossfade_frames_);
  monitor_pad_.retarget(std::min<std::uint64_t>(monitor_pad_.capacity() - 1, aligned_latency_), crossfade_frames_);
  total_latency_ = aligned_latency_ + tail_latency_;
}

// Orders the buses so that those feeding a chain's key run before it. When keys form a cycle, the
// bus named in the error loses its key and the ordering is tried again; each retry has one key
// less. `dropped_keys_` makes `run_head` hand such a bus an empty key span. On any other error the
// buses run in activation order.
void Mixer::reorder() noexcept {
  order_dirty_ = false;
  dropped_keys_ = 0;
  std::array<std::optional<std::uint32_t>, bus_count> keys{};
  for (std::size_t i = 0; i < order_len_; ++i) {
    const std::size_t b = order_[i];
    if (buses_[b].chain) keys[b] = buses_[b].chain->key();
  }
  const std::span<const std::uint32_t> order{order_.data(), order_len_};
  for (int attempt = 0; attempt < 28; ++attempt) {
    auto r = chain::key_order(order, track_masks_, keys, process_order_);
    if (r) {
      process_len_ = *r;
      return;
    }
    if (r.error().code != chain::ChainError::Code::KeyCycle) break;
    const std::size_t bus = r.error().bus;
    if (bus >= bus_count || !keys[bus]) break;
    keys[bus].reset();
    dropped_keys_ |= std::uint32_t{1} << bus;
  }
  std::copy(order.begin(), order.end(), process_order_.begin());
  process_len_ = order_len_;
}

std::uint64_t Mixer::monitor_latency() const noexcept {
  return (align_ ? aligned_latency_ : base_latency_) + stage_latency_ + chain_latency(racks_[7].chain);
}

// ---- settings ----

void Mixer::glide(Target& t, double goal, double seconds) noexcept { t.set(clock_, goal, seconds, spec_.rate); }

// Queued frames still need their gain, which `finish_frame` reads at their own clocks, so they are
// settled before the target moves. While muted the value is just stored, and `set_muted` glides to
// it later.
Result<void> Mixer::set_volume(double volume) noexcept {
  if (!unit(volume)) return std::unexpected(Error::InvalidParameter);
  settle_queue();
  volume_ = volume;
  if (!muted_) glide(gain_, volume, 0.05);
  return {};
}

void Mixer::set_muted(bool muted) noexcept {
  settle_queue();
  muted_ = muted;
  glide(gain_, muted ? 0.0 : volume_, 0.01);
}

// No settling is needed here, unlike for the volume: the dry and wet ramps are read in the frame
// head, which has already run for the queued frames.
Result<void> Mixer::set_reverb(double amount) noexcept {
  if (!unit(amount)) return std::unexpected(Error::InvalidParameter);
  glide(dry_, 1.0 - amount, 0.05);
  glide(wet_, amount, 0.05);
  reverb_ = amount;
  return {};
}

// Parameter 0 is the level, 1 the pan and 2 to 4 the band gains; an index equal to the number of
// tracks means the master. The checks come before any strip is touched, so a refusal changes
// nothing. Values must fit a float as well as be finite.
Result<void> Mixer::set_strip(std::size_t index, std::size_t parameter, double value, double seconds) noexcept {
  constexpr double f32_max = static_cast<double>(std::numeric_limits<float>::max());
  if (index > tracks_.size() || parameter >= strip::Strip::parameter_count || !std::isfinite(value) ||
      std::fabs(value) > f32_max || !std::isfinite(seconds) || seconds > f32_max || !(seconds > 7.006e-46))
    return std::unexpected(Error::InvalidParameter);
  const bool master = index == tracks_.size();
  if (parameter >= 2) {
    const strip::Band& band = layout_.bands[parameter - 2];
    // A trial computation of the band's filter: a gain that gives no valid coefficients is refused
    // here, before it could become a strip's target.
    auto k = biquad::Coefficients::web_audio_eq(band.type, spec_.rate, band.frequency, band.q, value);
    if (!k) return std::unexpected(k.error());
  } else if (parameter == 0) {
    // The level has its own ceiling and the pan runs from -1 to 1. The master's layout has no pan,
    // so parameter 1 is refused there whatever its value.
    if (value < 0.0 || value > strip::max_level) return std::unexpected(Error::InvalidParameter);
  } else if (std::fabs(value) > 1.0 || master) {
    return std::unexpected(Error::InvalidParameter);
  }
  auto field = [parameter](strip::Parameters& p) -> double& {
    switch (parameter) {
      case 0: return p.level;
      case 1: return p.pan;
      case 2: return p.band1_db;
      case 3: return p.band2_db;
      default: return p.band3_db;
    }
  };
  if (master) {
    if (field(master_params_) != value) master_->apply_target(parameter, value, seconds);
    field(master_params_) = value;
    return {};
  }
  Track& t = tracks_[index];
  // An equal value leaves the strips alone, so a repeated setting does not restart a glide. The
  // value is stored even when no bus has a strip for this track yet, because `activate` builds
  // later strips from it.
  if (field(t.params) != value)
    for (auto& s : t.strips)
      if (s) s->apply_target(parameter, value, seconds);
  field(t.params) = value;
  return {};
}

// `sets` holds one entry per track, in order, then the master's. With `rebuild` the values replace
// the old ones at once, which is refused once input has sounded or a bus has a source; otherwise
// each parameter glides through `set_strip`.
Result<void> Mixer::set_strips(std::span<const strip::Parameters> sets, bool rebuild, double seconds) noexcept {
  if (sets.size() != tracks_.size() + 1 || !(seconds > 0.0) || !std::isfinite(seconds))
    return std::unexpected(Error::InvalidParameter);
  if (rebuild) {
    bool sourced = false;
    for (const Bus& b : buses_) sourced = sourced || !b.sources.empty();
    if (started_ || sourced) return std::unexpected(Error::PreparationAfterStart);
  }
  strip::Layout master_layout = layout_;
  master_layout.pan_allowed = false;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Trial strips for all the sets come first, so one bad set refuses the call before any other
    // has been applied. The master set is tried with the layout that has no pan.
    auto s = strip::Strip::new_at(i == tracks_.size() ? master_layout : layout_, sets[i], clock_, spec_);
    if (!s) return std::unexpected(s.error());
  }
  if (rebuild) {
    for (std::size_t t = 0; t < tracks_.size(); ++t) tracks_[t].params = sets[t];
    // The result is dereferenced unchecked because the loop above built the same strip from the
    // same values, clock and spec.
    master_.emplace(*strip::Strip::new_at(master_layout, sets.back(), clock_, spec_));
    master_params_ = sets.back();
    return {};
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto values = sets[i].to_array();
    for (std::size_t p = 0; p < values.size(); ++p) {
      // `set_strip` refuses a pan for the master, so the master's pan entry is skipped rather than
      // failing the whole call.
      if (p == 1 && i == tracks_.size()) continue;
      if (auto r = set_strip(i, p, values[p], seconds); !r) return r;
    }
  }
  return {};
}

void Mixer::settle_switches(chain::Chain& c) const noexcept {
  for (std::size_t k = 0; k < c.slots().size(); ++k)
    if (c.slots()[k].field == chain::Field::Environment) c.silence_now(k);
  c.wake();
}

// Keeps a bit per bus in step with the bus's chain, which lets the frame head test one word
// instead of visiting the buses. It must follow every change of `b.chain`, and come before
// `realign`, since `path_latency` reads `has_switches`.
void Mixer::recompute_masks(std::size_t bus) noexcept {
  Bus& b = buses_[bus];
  b.has_switches = b.chain && has_switchable(*b.chain);
  const std::uint32_t bit = std::uint32_t{1} << bus;
  chain_mask_ = b.chain ? chain_mask_ | bit : chain_mask_ & ~bit;
  switch_mask_ = b.has_switches ? switch_mask_ | bit : switch_mask_ & ~bit;
}

// Replaces a bus's sound outright, with no fade and with its strips and filter memory started
// afresh; `set_sound` is the way to change a bus that is playing. The returned pointer is the new
// chain when the call is refused and the old one when it succeeds, so the chain not in use goes
// back to the caller.
std::pair<Result<void>, ChainPtr> Mixer::configure_bus(std::size_t bus, const BusProfile& profile,
                                                       ChainPtr chain) noexcept {
  auto refuse = [&](Error e) { return std::pair<Result<void>, ChainPtr>{std::unexpected(e), std::move(chain)}; };
  if (bus < 9 || bus >= bus_count || (chain && chain->rate() != spec_.rate) || !profile.compressor.valid())
    return refuse(Error::InvalidParameter);
  // The strips are rebuilt further down without a check, so each is tried here with the same
  // parameters and clock while a refusal can still leave the bus as it was.
  for (const Track& t : tracks_)
    if (t.strips[bus])
      if (auto s = strip::Strip::new_at(layout_, t.params, clock_, spec_); !s) return refuse(s.error());
  Bus& b = buses_[bus];
  {
    // A throwaway bus takes the profile first. After that the same call on the real bus has the
    // same inputs and can't fail, which is why its result is dropped below.
    Bus probe;
    if (auto r = head_from_profile(probe, profile, spec_.rate, true); !r) return refuse(r.error());
  }
  if (chain && !options_.as_heard) settle_switches(*chain);
  (void)b.compressor->configure(profile.compressor);
  (void)head_from_profile(b, profile, spec_.rate, true);
  b.profile = profile;
  b.direct = {};
  b.notes.reset();
  b.idle_frames = 0;
  b.compressor_neutral = align_ && profile.compressor.ratio == 1.0f;
  std::swap(b.chain, chain);
  recompute_masks(bus);
  if (align_) bus_pads_[bus].clear();
  // The bus's old sound is gone, so no track counts as feeding it any more. The key order depends
  // on these masks, hence the reorder.
  for (auto& m : track_masks_) m &= ~(std::uint32_t{1} << bus);
  order_dirty_ = true;
  for (Track& t : tracks_) {
    t.sums[bus] = {};
    if (t.strips[bus]) t.strips[bus].emplace(*strip::Strip::new_at(layout_, t.params, clock_, spec_));
  }
  realign();
  return {Result<void>{}, std::move(chain)};
}

// The share of the signal that older drains at this place still hold. With a crossfade of 960
// frames, a drain at level 1 with 480 frames left counts 0.5; a drain whose input fade is over
// counts 0.
float Mixer::running_fade(DrainPlace place) const noexcept {
  float f = 0.0f;
  for (const Drain& d : drains_)
    if (d.state == DrainState::Draining && d.place == place)
      f += static_cast<float>(d.input_left) * d.level / static_cast<float>(crossfade_frames_);
  return f;
}

// Changes a bus while it plays: the compressor moves to new targets, the lowpass is updated in
// place and the old chain fades out in a drain. An inactive bus is set afresh instead. Refusals
// come before any change to the bus and return the caller's chain.
std::pair<Result<void>, ChainPtr> Mixer::set_sound(std::size_t bus, const BusProfile& profile,
                                                   ChainPtr chain) noexcept {
  auto refuse = [&](Error e) { return std::pair<Result<void>, ChainPtr>{std::unexpected(e), std::move(chain)}; };
  if (bus < 9 || bus >= bus_count || (chain && chain->rate() != spec_.rate) || !profile.compressor.valid())
    return refuse(Error::InvalidParameter);
  {
    Bus probe;
    if (auto r = head_from_profile(probe, profile, spec_.rate, true); !r) return refuse(r.error());
  }
  if (chain && !options_.as_heard) settle_switches(*chain);
  Bus& b = buses_[bus];
  if (b.active) {
    if (!(profile.compressor == b.profile.compressor)) (void)b.compressor->set_targets(profile.compressor);
    if (profile.lowpass) {
      // An unchanged lowpass is left running. One that was already on keeps its memory while the
      // coefficients change, and one that was off starts from cleared memory, because its old
      // state belongs to earlier sound.
      if (!(b.lowpass_on && b.profile.lowpass && *b.profile.lowpass == *profile.lowpass))
        (void)head_from_profile(b, profile, spec_.rate, !b.lowpass_on);
    } else {
      b.lowpass_on = false;
    }
    b.profile = profile;
  } else {
    (void)b.compressor->configure(profile.compressor);
    (void)head_from_profile(b, profile, spec_.rate, true);
    b.profile = profile;
    b.direct = {};
    b.notes.reset();
    b.idle_frames = 0;
  }
  const bool old_neutral = b.compressor_neutral;
  const bool old_switches = b.has_switches;
  b.compressor_neutral = align_ && profile.compressor.ratio == 1.0f;
  const bool had = static_cast<bool>(b.chain);
  std::swap(b.chain, chain);
  recompute_masks(bus);
  order_dirty_ = true;
  const DrainPlace place{DrainKind::Bus, static_cast<std::uint32_t>(bus)};
  // With the bus inactive, or the clock past `busy_until_` and no drain at this place, there is
  // nothing to fade, so the old chain goes straight back to the caller.
  if (!b.active || (clock_ >= busy_until_ && !(drain_mask_ & place.bit()))) {
    realign();
    return {Result<void>{}, std::move(chain)};
  }
  // A change of `compressor_neutral` takes a drain even without chains, as it changes which path
  // the head's signal comes by.
  if (had || b.chain || old_neutral != b.compressor_neutral) {
    // The new drain starts at the weight the outgoing chain had. If an earlier fade still holds
    // 0.5, the chain being replaced was playing at 0.5, and so the weights go on adding up to 1.
    // What `push_drain` returns is not the replaced chain but one evicted from the slot, if any.
    const float level = std::max(0.0f, 1.0f - running_fade(place));
    ChainPtr back = push_drain(place, std::move(chain), old_switches, old_neutral, level);
    realign();
    return {Result<void>{}, std::move(back)};
  }
  realign();
  return {Result<void>{}, nullptr};
}

// Removes the chain at once, without a drain, and gives it to the caller; nothing fades, so sound
// still in the chain stops here.
ChainPtr Mixer::take_chain(std::size_t bus) noexcept {
  if (bus >= bus_count) return nullptr;
  ChainPtr c = std::move(buses_[bus].chain);
  recompute_masks(bus);
  order_dirty_ = true;
  realign();
  return c;
}

Result<void> Mixer::set_bus_fader(bool on, std::size_t bus, double level, double pan, double seconds) noexcept {
  if (!(level >= 0.0) || !(level <= strip::max_level) ||
      std::isnan(pan) || std::fabs(pan) > 1.0 || !(seconds > 0.0) || !std::isfinite(seconds) ||
      (on && bus >= bus_count))
    return std::unexpected(Error::InvalidParameter);
  const bool stays = (!on && !fader_bus_) || (on && fader_bus_ && *fader_bus_ == bus);
  // With the fader staying where it is, level and pan glide. When it moves to another bus, or is
  // switched on or off, there is no earlier value on that bus to glide from, so they start at rest
  // on the new ones.
  if (stays) {
    glide(fader_->level, level, seconds);
    glide(fader_->pan, pan, seconds);
    return {};
  }
  fader_->level = Target::at_rest(static_cast<float>(level));
  fader_->pan = Target::at_rest(static_cast<float>(pan));
  fader_bus_ = on ? std::optional<std::size_t>{bus} : std::nullopt;
  // Rack 6 follows the fader, so the mask of buses with a rack changes even though no drain did.
  // Latencies change just when that rack has a chain, hence the condition on `realign`.
  refresh_drain_mask();
  if (racks_[6].chain) realign();
  return {};
}

// An empty `chain` means the room convolver plays instead. A replaced chain fades in a drain,
// while a replaced room fades through `room_fade_`, because the convolver is a single object that
// can't be moved into a slot. When nothing sounds the change is immediate.
std::pair<Result<void>, ChainPtr> Mixer::set_environment(ChainPtr chain) noexcept {
  if (chain && chain->rate() != spec_.rate)
    return {std::unexpected(Error::InvalidParameter), std::move(chain)};
  if (chain && !options_.as_heard) settle_switches(*chain);
  const DrainPlace place{DrainKind::Environment, 0};
  ChainPtr back;
  if (clock_ < busy_until_ || (drain_mask_ & place.bit())) {
    float fade = running_fade(place);
    // The room's own fade counts like a drain's, so a switch made during an earlier one starts
    // from the weight that is left and the parts still add up to 1.
    if (room_fade_.active)
      fade += static_cast<float>(room_fade_.left) * room_fade_.level / static_cast<float>(crossfade_frames_);
    const float level = std::max(0.0f, 1.0f - fade);
    if (environment_) {
      back = push_drain(place, std::move(environment_), false, false, level);
      // Going back to the room ends any fade of it, since the room now takes the full share that
      // the drains leave.
      if (!chain) room_fade_ = {};
    } else if (chain) {
      // There was no environment chain, so the room was playing and now fades under the new one.
      // The busy time covers the crossfade and then the room's tail, or the ring-out could be cut
      // short.
      room_fade_ = RoomFade{true, 0, level, crossfade_frames_};
      raise(sat_add(sat_add(sat_add(clock_, total_latency_), crossfade_frames_), sat_add(tail_latency_, 1)));
    }
  } else {
    room_fade_ = {};
    room_->reset();
    back = std::move(environment_);
  }
  environment_ = std::move(chain);
  realign();
  return {Result<void>{}, std::move(back)};
}

std::optional<std::size_t> Mixer::rack_index(RackPlace place) const noexcept {
  switch (place.kind) {
    case RackPlace::Kind::Track: return place.track <= 5 ? std::optional<std::size_t>{place.track} : std::nullopt;
    case RackPlace::Kind::Fader: return 6;
    case RackPlace::Kind::Master: return 7;
  }
  return std::nullopt;
}

// In `drain_mask_` a bus has the bit of its own number, racks start at bit 27 and the environment
// has bit 63. The master's rack, number 7, is therefore bit 34, which `run_head` tests directly.
bool Mixer::rack_draining(std::size_t rack) const noexcept {
  return (drain_mask_ >> (27 + rack)) & 1u;
}

std::pair<Result<void>, ChainPtr> Mixer::set_rack(RackPlace place, ChainPtr chain) noexcept {
  const auto r = rack_index(place);
  if (!r || (chain && chain->rate() != spec_.rate)) return {std::unexpected(Error::InvalidParameter), std::move(chain)};
  if (chain && place.kind == RackPlace::Kind::Master && !options_.master_processing) settle_switches(*chain);
  Rack& rack = racks_[*r];
  const bool had = static_cast<bool>(rack.chain);
  std::swap(rack.chain, chain);
  // Restarts the rack's count of silent frames, so that a new chain does not inherit the rest of
  // the old one.
  rack.silent = 0;
  bool inactive = false;
  if (*r < 6) inactive = !buses_[21 + *r].active;
  if (*r == 6) inactive = !fader_bus_;
  const bool idle = clock_ >= busy_until_ && !rack_draining(*r);
  // Swaps directly when the rack's bus is off, when nothing sounds, or when there was no chain
  // before and there is none now. Otherwise the old state fades out in a drain, even if it was an
  // empty rack, so that a new chain comes in gradually.
  if (inactive || idle || (!had && !rack.chain)) {
    refresh_drain_mask();
    realign();
    return {Result<void>{}, std::move(chain)};
  }
  const DrainPlace dp{DrainKind::Rack, static_cast<std::uint32_t>(*r)};
  const float level = std::max(0.0f, 1.0f - running_fade(dp));
  ChainPtr back = push_drain(dp, std::move(chain), false, false, level);
  realign();
  return {Result<void>{}, std::move(back)};
}

Result<void> Mixer::apply_batch(chain::Chain& c, const Batch& batch) noexcept {
  // A count past the entries is a malformed batch, refused whole rather than
  // applied in part.
  if (batch.count > batch_capacity) return std::unexpected(Error::InvalidParameter);
  // Entries are applied one by one and a bad one is passed over, so the good ones around it take
  // effect even though the call then reports an error. The chain is woken in both cases.
  bool failed = false;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const auto [index, value] = batch.entries[i];
    if (!std::isfinite(value) || !c.set(index, static_cast<double>(value))) failed = true;
  }
  c.wake();
  if (failed) return std::unexpected(Error::InvalidParameter);
  return {};
}

Result<void> Mixer::set_rack_params(RackPlace place, const Batch& batch) noexcept {
  const auto r = rack_index(place);
  if (!r) return std::unexpected(Error::InvalidParameter);
  if (!racks_[*r].chain) return std::unexpected(Error::NotPrepared);
  racks_[*r].silent = 0;
  return apply_batch(*racks_[*r].chain, batch);
}

Result<void> Mixer::set_chain_params(std::size_t bus, const Batch& batch) noexcept {
  if (bus >= bus_count || !buses_[bus].chain) return std::unexpected(Error::NotPrepared);
  // A bus that has been silent past its chain's tail no longer runs the chain. Clearing the count
  // lets it run again, so that the new values can act.
  buses_[bus].idle_frames = 0;
  return apply_batch(*buses_[bus].chain, batch);
}

Result<void> Mixer::set_environment_params(const Batch& batch) noexcept {
  if (!environment_) return std::unexpected(Error::NotPrepared);
  return apply_batch(*environment_, batch);
}

Result<void> Mixer::set_rack_enabled(RackPlace place, std::size_t block, bool on) noexcept {
  const auto r = rack_index(place);
  if (!r) return std::unexpected(Error::InvalidParameter);
  racks_[*r].silent = 0;
  if (!racks_[*r].chain) return std::unexpected(Error::NotPrepared);
  chain::Chain& c = *racks_[*r].chain;
  if (block >= c.slots().size()) return std::unexpected(Error::InvalidParameter);
  // With master processing off, a master block can't be switched on: the request turns into off
  // and the call still succeeds.
  c.set_on(block, on && (place.kind != RackPlace::Kind::Master || options_.master_processing));
  return {};
}

// All values are checked before a lane changes, and NaN fails the test. A lane already heading for
// its value is left alone, so repeating a setting does not stretch its glide.
Result<void> Mixer::set_volume_lanes(const std::array<float, lane_count>& values) noexcept {
  for (const float v : values)
    if (!(v >= 0.0f && v <= 1.0f)) return std::unexpected(Error::InvalidParameter);
  const std::uint64_t span = vorn_base::to_u64(std::ceil(spec_.rate * 0.008));
  for (std::size_t k = 0; k < lane_count; ++k) {
    Lane& l = volumes_.lanes[k];
    if (values[k] == l.target) continue;
    // The current value is read before the glide's ends are overwritten, so a glide redirected
    // halfway carries on from where it is. It lasts 8 ms, 384 frames at 48000 Hz; at clock 0 it
    // has no length, so a first setting applies at once.
    l.start_value = l.at(clock_);
    l.start = clock_;
    l.end = clock_ == 0 ? 0 : sat_add(clock_, span);
    l.target = values[k];
  }
  return {};
}

std::unique_ptr<VolumeProgram> Mixer::set_volume_program(std::unique_ptr<VolumeProgram> program) noexcept {
  // Each lane's automation value is taken before the swap, while it can still be read from the old
  // program; the 8 ms fade then starts from it. The old program is returned, so it is not
  // destroyed in here.
  for (std::size_t k = 0; k < lane_count; ++k) volumes_.held[k] = volumes_.automation(k, clock_);
  volumes_.fade_start = clock_;
  volumes_.fade_end = clock_ == 0 ? 0 : sat_add(clock_, vorn_base::to_u64(std::ceil(spec_.rate * 0.008)));
  volumes_.weights = {0.0f, 1.0f};
  std::swap(volumes_.program, program);
  return program;
}

void Mixer::note_on(std::size_t bus, std::uint64_t frame, float velocity) noexcept {
  // A note hint matters to a chain alone, which reads it through `collect` at the given frame, so
  // one for a bus without a chain is dropped without an error.
  if (!std::isfinite(velocity) || bus >= bus_count || !buses_[bus].chain) return;
  buses_[bus].notes.record(frame, velocity);
}

// Racks that are empty or resting, blocks that are off and blocks of other kinds read 0. A
// limiter's gain of 0.5 gives about 6.02: it is capped at 0 dB and then negated, and the floor of
// 1e-12 keeps the logarithm away from zero.
std::array<std::array<double, 8>, rack_count> Mixer::rack_reductions_db() const noexcept {
  std::array<std::array<double, 8>, rack_count> out{};
  for (std::size_t r = 0; r < rack_count; ++r) {
    const ChainPtr& c = racks_[r].chain;
    if (!c || c->resting()) continue;
    const auto slots = c->slots();
    for (std::size_t k = 0; k < std::min<std::size_t>(8, slots.size()); ++k) {
      if (!slots[k].on) continue;
      double v = 0.0;
      const auto& state = slots[k].block.state();
      if (const auto* comp = std::get_if<chain::dynamics::Compressor>(&state)) {
        v = -comp->reduction_db();
      } else if (const auto* lim = std::get_if<chain::limiter::Limiter>(&state)) {
        v = -std::min(0.0, 20.0 * std::log10(std::max(lim->smoothed(), 1e-12)));
      }
      out[r][k] = std::isfinite(v) ? v : 0.0;
    }
  }
  return out;
}

// ---- drains ----

ChainPtr Mixer::push_drain(DrainPlace place, ChainPtr chain, bool bypass, bool uncompressed, float level) noexcept {
  VORN_INVARIANT(place.kind != DrainKind::Bus || place.index < bus_count, "a drained bus exists");
  VORN_INVARIANT(place.kind != DrainKind::Rack || place.index < rack_count, "a drained rack exists");
  // How long the drain may sound after its fade: the chain's tail, limited to a minute so that an
  // endless one can't hold the mixer busy for good, plus one frame.
  std::uint64_t tail = 1;
  if (chain) {
    chain->release_sources();
    tail = sat_add(std::min(minute_frames_, chain->tail()), 1);
  }
  // Prefers a free slot, then a finished one whose chain nobody has collected, and last the drain
  // with the lowest serial, the oldest, even if it still sounds. The chain found there is
  // returned, so that its owner is the caller and not the audio path.
  std::size_t slot = drain_count;
  for (std::size_t i = 0; i < drain_count && slot == drain_count; ++i)
    if (drains_[i].state == DrainState::Free) slot = i;
  for (std::size_t i = 0; i < drain_count && slot == drain_count; ++i)
    if (drains_[i].state == DrainState::Finished) slot = i;
  if (slot == drain_count) {
    slot = 0;
    for (std::size_t i = 1; i < drain_count; ++i)
      if (drains_[i].serial < drains_[slot].serial) slot = i;
  }
  Drain& d = drains_[slot];
  ChainPtr evicted = std::move(d.chain);
  ++drain_serial_;
  d.place = place;
  d.chain = std::move(chain);
  d.after = 0;
  d.serial = drain_serial_;
  d.level = level;
  d.input_left = crossfade_frames_;
  d.output_left = 0;
  d.bypass = bypass;
  d.uncompressed = uncompressed;
  d.state = DrainState::Draining;
  if (place.kind == DrainKind::Bus && align_) {
    // The bus's pad still holds the old chain's delayed sound, so it moves into the drain slot
    // with the chain. The bus takes over the slot's former pad, cleared. The caller's `realign`
    // then gives both their delays, so it has to follow.
    std::swap(bus_pads_[place.index], drain_pads_[slot]);
    bus_pads_[place.index].clear();
  }
  drain_mask_ |= place.bit();
  refresh_drain_mask();
  // Keeps at most five drains without an end in sight. Of those whose input fade is over, the
  // oldest is given an output fade of `release_frames_`, 2400 frames at 48000 Hz, and no longer
  // counts; this repeats until few enough are left or none qualifies.
  for (;;) {
    std::size_t free_running = 0;
    for (const Drain& s : drains_)
      if (s.state == DrainState::Draining && s.output_left == 0) ++free_running;
    if (free_running < 6) break;
    std::size_t pick = drain_count;
    for (std::size_t i = 0; i < drain_count; ++i) {
      const Drain& s = drains_[i];
      if (s.state == DrainState::Draining && s.input_left == 0 && s.output_left == 0 &&
          (pick == drain_count || s.serial < drains_[pick].serial))
        pick = i;
    }
    if (pick == drain_count) break;
    drains_[pick].output_left = release_frames_;
  }
  const std::uint64_t until = sat_add(sat_add(sat_add(clock_, total_latency_), crossfade_frames_), tail);
  raise(until);
  // Tracks that fed this bus keep their marks until the drain can have ended. Otherwise
  // `expire_marks` might drop the bus from their keys while its old chain still sounds.
  if (place.kind == DrainKind::Bus)
    for (std::size_t t = 0; t < 8; ++t)
      if ((track_masks_[t] >> place.index) & 1u)
        track_marks_[t][place.index] = std::max(track_marks_[t][place.index], until);
  return evicted;
}

void Mixer::refresh_drain_mask() noexcept {
  std::uint64_t mask = 0;
  for (const Drain& d : drains_)
    if (d.state == DrainState::Draining) mask |= d.place.bit();
  // Stored before the loop over the buses, because `rack_draining` reads this member and would
  // otherwise see the old mask.
  drain_mask_ = mask;
  std::uint32_t racks = 0;
  for (std::size_t i = 0; i < bus_count; ++i) {
    const auto r = rack_of_bus(i);
    if (!r) continue;
    if (racks_[*r].chain || rack_draining(*r)) racks |= std::uint32_t{1} << i;
  }
  rack_mask_ = racks;
}

std::size_t Mixer::draining() const noexcept {
  std::size_t n = room_fade_.active ? 1 : 0;
  for (const Drain& d : drains_)
    if (d.state == DrainState::Draining && d.chain) ++n;
  return n;
}

// Gives up one finished chain a call and frees its slot; from then on the caller owns the chain.
ChainPtr Mixer::take_drained() noexcept {
  for (Drain& d : drains_)
    if (d.state == DrainState::Finished) {
      d.state = DrainState::Free;
      return std::move(d.chain);
    }
  return nullptr;
}

std::optional<meter::Reading> Mixer::meter(std::size_t index) const noexcept {
  // Indexes below the track count are the tracks' meters, and the last one reads the mix after the
  // master strip, rack, volume lane and drive.
  if (index >= meters_.size()) return std::nullopt;
  return meters_[index].reading();
}

// A source past the tracks counts as off, while one equal to their number reads the mix. Asking
// again for what already runs changes nothing, so energy gathered so far is kept; a real change
// clears the filters, as their memory belongs to the old source.
void Mixer::set_spectrum(bool on, std::size_t source) noexcept {
  const bool want = on && source <= tracks_.size();
  if (want && spectrum_on_ && spectrum_source_ == source) return;
  if (!want && !spectrum_on_) return;
  spectrum_on_ = want;
  spectrum_source_ = source;
  analyser_->frames = 0;
  for (auto& b : analyser_->bands) b.s1 = b.s2 = b.energy = 0.0;
}

// Averages each band's energy over the frames since the last call and restarts the sums. The
// filters keep their memory so the next reading goes on without a gap, and states that have
// decayed to almost nothing are set to zero. A mean energy of 0.01 reads as -20 dB.
std::optional<Spectrum> Mixer::take_spectrum() noexcept {
  if (!spectrum_on_ || analyser_->frames == 0) return std::nullopt;
  Spectrum s;
  s.source = spectrum_source_;
  for (std::size_t i = 0; i < spectrum::band_count; ++i) {
    auto& b = analyser_->bands[i];
    const double e = b.energy / static_cast<double>(analyser_->frames);
    b.energy = 0.0;
    if (std::fabs(b.s1) < 1e-30 && std::fabs(b.s2) < 1e-30) b.s1 = b.s2 = 0.0;
    s.bands[i] = e > 1e-13 && b.active ? static_cast<float>(10.0 * std::log10(e)) : -120.0f;
  }
  analyser_->frames = 0;
  return s;
}

// ---- block mixing ----

void Mixer::enable_block_mix() {
  // A MixJob holds six strips, and the direct input takes the slot after the last track, so six
  // tracks fill the seven input slots. The records are allocated here once and reused by every
  // block.
  if (tracks_.size() <= 6 && !block_mix_) block_mix_ = block::BlockMix::create();
}

// Returning false is no error: the caller goes on frame by frame. A block needs a length within
// the limits and enough active buses, and apart from the lone-chain case also input that has
// sounded, a busy time still ahead and enough buses with sources.
bool Mixer::begin_mix_block(std::uint64_t frames) noexcept {
  const std::size_t least = block_mix_lone_bus_ ? 1 : 2;
  if (frames < block::min_frames || frames > vorn_base::ProcessSpec::engine_block || order_len_ < least ||
      !block_mix_)
    return false;
  std::size_t sourced = 0;
  bool chain_awake = false;
  for (std::size_t i = 0; i < order_len_; ++i) {
    const Bus& b = buses_[order_[i]];
    if (!b.sources.empty()) ++sourced;
    chain_awake = chain_awake || (b.chain && b.idle_frames <= sat_add(idle_limit_, b.chain->tail()));
  }
  // Offline, a chain still running on a silent bus is worth a block on its
  // own: before any source sounds (a render's pre-roll) the frame head would
  // run it frame by frame, and nothing else in such a frame would rest.
  const bool lone_chain = block_mix_lone_bus_ && (chain_awake || started_);
  if (!lone_chain && (!started_ || busy_until_ <= clock_ || sourced < least)) return false;
  block::BlockMix& bm = *block_mix_;
  bm.start = clock_;
  bm.length = frames;
  bm.capturing = true;
  bm.planned = false;
  bm.captured = 0;
  const auto n = static_cast<std::size_t>(frames);
  // Deliveries add to what the records hold, so the masks and pads must start at zero. Just the
  // block's frames, and for the pads the sources of active buses, are cleared, as the records are
  // far larger than that.
  for (auto& slot : bm.frame_masks) std::fill_n(slot.begin(), n, 0u);
  for (std::size_t i = 0; i < order_len_; ++i) {
    const std::size_t b = order_[i];
    for (const std::uint32_t s : buses_[b].sources)
      std::fill_n(bm.records[b].pads[s].begin(), n, Frame{});
  }
  return true;
}

// Decides which chains and racks may run inside the jobs and in which wave. A chain without a key
// needs no more than the absence of drains on its bus. A keyed one also needs the buses feeding
// its key finished earlier, and an order that holds for the whole block.
block::BlockPlan Mixer::block_plan() noexcept {
  block::BlockPlan plan;
  const block::BlockMix& bm = *block_mix_;
  std::uint32_t active = 0;
  bool any_key = false;
  for (std::size_t i = 0; i < order_len_; ++i) {
    const std::size_t b = order_[i];
    active |= std::uint32_t{1} << b;
    if (buses_[b].chain && buses_[b].chain->key()) any_key = true;
  }
  bool usable = false;
  if (any_key) {
    usable = true;
    const auto n = static_cast<std::size_t>(bm.length);
    const std::uint64_t last = bm.start + bm.length - 1;
    // The last clock in the block that is a multiple of 128, where marks expire. With a start of
    // 1000 and 256 frames, the last clock is 1255 and this is 1152. A mark below it would expire
    // during the block and change the order; earlier steps need no test, since a mark that fails
    // them fails this one.
    const std::uint64_t f = last - last % 128;
    for (std::size_t j = 0; j < std::min<std::size_t>(tracks_.size(), 8) && usable; ++j) {
      // Input on a bus the track had no mark on would set the mark, and with it a new order, in
      // the middle of the block.
      for (std::size_t k = 0; k < std::min<std::size_t>(n, static_cast<std::size_t>(bm.captured)); ++k)
        if (j < block::input_slots && (bm.frame_masks[j][k] & ~track_masks_[j])) usable = false;
      if (f >= bm.start) {
        std::uint32_t mask = track_masks_[j];
        while (mask) {
          const int b = std::countr_zero(mask);
          mask &= mask - 1;
          if (track_marks_[j][static_cast<std::size_t>(b)] < f) usable = false;
        }
      }
    }
    // Tracks beyond the first 8 have no marks, so their keys cannot be trusted.
    if (usable && order_dirty_) reorder();
  }
  const std::span<const std::uint32_t> buses = usable
                                                   ? std::span<const std::uint32_t>{process_order_.data(), process_len_}
                                                   : std::span<const std::uint32_t>{order_.data(), order_len_};
  // Collects the buses whose finished output the jobs will hold. A bus with the fader is left out,
  // because the fader runs later in the frame head and the record would lack it.
  std::uint32_t ready = 0;
  for (const std::uint32_t b : buses) {
    const Bus& bus = buses_[b];
    block::BusPlan& p = plan.buses[b];
    const bool draining = (drain_mask_ >> b) & 1u;
    const bool chain_ok = bus.chain && !draining;
    const std::optional<std::uint32_t> key = bus.chain ? bus.chain->key() : std::nullopt;
    if (!key) {
      p.chain_in_job = chain_ok;
    } else if (usable) {
      // The active buses that carry the key's track. It is empty for a dropped key or a track
      // without marks, and the chain then runs in its job with silent keys.
      const std::uint32_t w = ((dropped_keys_ >> b) & 1u) || *key >= 8 ? 0 : track_masks_[*key] & active;
      p.chain_in_job = chain_ok && (w & ~ready) == 0;
      if (p.chain_in_job && w != 0) {
        p.has_key = true;
        p.key_track = *key;
        p.key_buses = w;
        // One wave after the latest bus it listens to. If bus B is keyed from bus A and bus C from
        // B, their levels are 0, 1 and 2, and the block runs in three waves.
        std::uint32_t lv = 0;
        std::uint32_t m = w;
        while (m) {
          const int c = std::countr_zero(m);
          m &= m - 1;
          lv = std::max(lv, plan.buses[static_cast<std::size_t>(c)].level);
        }
        p.level = lv + 1;
      }
    } else {
      p.chain_in_job = false;
    }
    const bool ok = !draining && (!bus.chain || p.chain_in_job);
    const bool in_rack = (rack_mask_ >> b) & 1u;
    const bool fader = fader_bus_ && *fader_bus_ == b;
    if (in_rack) {
      const std::optional<std::size_t> r = rack_of_bus(b);
      // A rack's job runs without drains, so a rack that is still fading one out is left to the
      // frame head, as is one whose bus could not be finished in the job.
      p.rack_in_job = ok && r && !rack_draining(*r);
    }
    if (ok && (!in_rack || p.rack_in_job) && !fader) ready |= std::uint32_t{1} << b;
    plan.levels = std::max(plan.levels, p.level);
  }
  return plan;
}

void Mixer::prepare_mix_block(block::JobRunner& workers, std::uint64_t& statistics) noexcept {
  block::BlockMix& bm = *block_mix_;
  const block::BlockPlan plan = block_plan();
  // From here on `add` goes to the per-frame sums again, and `add_block` is refused until the next
  // block begins.
  bm.capturing = false;
  block::JobContext& ctx = job_context_;
  ctx.ticks.fill(0.0f);
  if (beat_grid_) {
    // Walks ahead on a copy of the next tick. `next_tick_` itself must stay where it is, because
    // the frames of this block advance it again when they are processed.
    double tick = next_tick_;
    for (std::size_t n = 0; n < bm.length; ++n) {
      const double t = static_cast<double>(clock_ + n);
      if (t >= tick) {
        ctx.ticks[n] = 1.0f;
        tick = beat_grid_->next_tick_after(tick, t);
      }
    }
  }
  ctx.solo_track = options_.solo_track;
  ctx.volumes = &volumes_;
  ctx.start = bm.start;
  ctx.length = bm.length;
  ctx.tracks = tracks_.size();
  ctx.align = align_;
  ctx.idle_limit = idle_limit_;
  std::array<block::MixJob, bus_count> jobs{};
  std::array<std::int32_t, bus_count> job_of{};
  job_of.fill(-1);
  std::size_t count = 0;
  for (std::size_t b = 0; b < bus_count; ++b) {
    bm.records[b].silent = false;
    if (!buses_[b].active) continue;
    block::MixJob& j = jobs[count];
    j.plan = plan.buses[b];
    j.bus = &buses_[b];
    j.record = &bm.records[b];
    j.record->chain_in_job = j.plan.chain_in_job;
    j.record->rack_in_job = j.plan.rack_in_job;
    j.context = &ctx;
    for (std::size_t t = 0; t < std::min<std::size_t>(6, tracks_.size()); ++t)
      j.strips[t] = tracks_[t].strips[b] ? &*tracks_[t].strips[b] : nullptr;
    if (j.plan.rack_in_job) {
      if (b >= 21) j.rack = &racks_[b - 21];
      else if (fader_bus_ && *fader_bus_ == b) j.rack = &racks_[6];
    }
    j.done = false;
    job_of[b] = static_cast<std::int32_t>(count);
    ++count;
  }
  if (plan.levels == 0) {
    statistics += workers.run({jobs.data(), count});
    // Jobs the workers completed are marked done and return at once, so this runs on the calling
    // thread whatever they left over.
    for (std::size_t i = 0; i < count; ++i) jobs[i].render();
  } else {
    std::array<block::MixJob, bus_count> wave{};
    std::array<std::size_t, bus_count> wave_of{};
    const auto n = static_cast<std::size_t>(bm.length);
    // A wave starts when the one before it is complete, since its key inputs are summed from the
    // earlier records. Its jobs are copied side by side because the runner takes a contiguous
    // span.
    for (std::uint32_t l = 0; l <= plan.levels; ++l) {
      std::size_t w = 0;
      for (std::size_t i = 0; i < process_len_; ++i) {
        const std::size_t b = process_order_[i];
        if (job_of[b] < 0 || jobs[static_cast<std::size_t>(job_of[b])].plan.level != l) continue;
        block::MixJob& j = jobs[static_cast<std::size_t>(job_of[b])];
        if (j.plan.key_buses != 0) {
          auto& key = j.record->key_input;
          std::fill_n(key.begin(), n, Frame{});
          for (std::size_t k = 0; k < process_len_; ++k) {
            const std::size_t c = process_order_[k];
            if (!((j.plan.key_buses >> c) & 1u)) continue;
            const block::BusBlock& src = bm.records[c];
            for (std::size_t f = 0; f < n; ++f) {
              const block::BlockEntry& e = src.entries[f];
              // Takes the bus's output after the last stage its job ran, which is what the frame
              // head would feed to the key. The buses are added in process order, so that the
              // float sums round the same way.
              key[f] = mixer::add(key[f], src.rack_in_job ? e.rack_out : src.chain_in_job ? e.chain_out : e.head0);
            }
          }
        }
        wave[w] = j;
        wave_of[w] = static_cast<std::size_t>(job_of[b]);
        ++w;
      }
      statistics += workers.run({wave.data(), w});
      for (std::size_t i = 0; i < w; ++i) {
        // Finishes what the workers left before the next wave reads the records.
        wave[i].render();
        jobs[wave_of[i]].done = true;
      }
    }
  }
  bm.planned = true;
}

// ---- processing ----

void Mixer::mark_input_at(std::size_t track, std::size_t bus, std::uint64_t clock) noexcept {
  // Marks a track as present on a bus until its sound must have left it. At clock 1000 with a
  // total latency of 500 and a chain tail of 200, the mark is 1701. A bus the track was not yet
  // marked on changes who feeds which key, so the order is rebuilt. Tracks past the eighth have no
  // marks and just raise the busy time.
  if (track < std::min<std::size_t>(tracks_.size(), 8)) {
    const Bus& b = buses_[bus];
    const std::uint64_t lat = b.chain ? sat_add(std::min(minute_frames_, b.chain->tail()), 1) : 1;
    auto& mark = track_marks_[track][bus];
    mark = std::max(mark, sat_add(sat_add(clock, total_latency_), lat));
    const std::uint32_t bit = std::uint32_t{1} << bus;
    if (!(track_masks_[track] & bit)) {
      track_masks_[track] |= bit;
      order_dirty_ = true;
    }
  }
  started_ = true;
  raise(sat_add(sat_add(clock, total_latency_), 1));
}

void Mixer::mark_block_frame(std::size_t bn, std::uint64_t clock) noexcept {
  for (std::size_t s = 0; s < block::input_slots; ++s) {
    // Visits the set bits from the lowest: for 0b1010 that is bus 1, then bus 3, as `mask & (mask
    // - 1)` clears the lowest one each time.
    std::uint32_t mask = block_mix_->frame_masks[s][bn];
    while (mask) {
      const int b = std::countr_zero(mask);
      mask &= mask - 1;
      mark_input_at(s, static_cast<std::size_t>(b), clock);
    }
  }
}

// Called at clocks that are multiples of 128, so a bus may keep its place in a track's key for up
// to 127 frames longer than its mark. A mark equal to the clock is still alive.
void Mixer::expire_marks(std::uint64_t clock) noexcept {
  for (std::size_t t = 0; t < 8; ++t) {
    std::uint32_t mask = track_masks_[t];
    while (mask) {
      const int b = std::countr_zero(mask);
      mask &= mask - 1;
      if (track_marks_[t][static_cast<std::size_t>(b)] < clock) {
        track_masks_[t] &= ~(std::uint32_t{1} << b);
        order_dirty_ = true;
      }
    }
  }
}

Frame Mixer::room_run(Frame e, float dry, float wet) noexcept {
  // At a wet gain of exactly 0 the convolver is cleared instead of run, so no old tail comes back
  // when the send is raised again. `room_resting_` records this, and `head_passes` relies on it to
  // skip the room.
  if (wet == 0.0f) {
    room_->reset();
    room_resting_ = true;
    return {e[0] * dry, e[1] * dry};
  }
  room_resting_ = false;
  const Frame r = room_->process(e);
  return {e[0] * dry + r[0] * wet, e[1] * dry + r[1] * wet};
}

bool Mixer::quiet_frame(Frame monitor, Frame click, Frame post) const noexcept {
  // Only the strips, bus heads, chains, pads, room, master and output stages
  // have work in such a frame; each of them rests on its own (a chain as in
  // any frame, once its bus has been silent past its tail).
  const std::uint64_t in = std::bit_cast<std::uint64_t>(monitor) | std::bit_cast<std::uint64_t>(click) |
                           std::bit_cast<std::uint64_t>(post);
  // Each condition answers for a step that `run_head<true>` leaves out, such as expiring marks,
  // reordering, ticks, drains, racks and meters. A step newly skipped there needs its condition
  // here, or quiet frames would lose it. The inputs are compared by their bits, so a -0 makes a
  // frame not quiet.
  return in == 0 && !fed_ && clock_ % 128 != 0 && !order_dirty_ && static_cast<double>(clock_) < next_tick_ &&
         (drain_mask_ | rack_mask_ | meters_on_) == 0 && !room_fade_.active &&
         !environment_ && !racks_[7].chain && !fader_bus_ && !spectrum_on_ && !options_.solo_track &&
         !in_mix_block();
}

Result<Mixer::Head> Mixer::head(Frame monitor, Frame click, Frame post) noexcept {
  if (quiet_frame(monitor, click, post)) {
    ++quiet_frames_;
    return run_head<true>(monitor, click, post);
  }
  return run_head<false>(monitor, click, post);
}

Result<Processed> Mixer::process_with_monitor(Frame monitor, Frame click, Frame post) noexcept {
  // Queued frames go through the output stage first, because its filters carry state from frame to
  // frame and must see the frames in order.
  settle_queue();
  // Kept from before the head, which moves `clock_` on; the gain has to be read at this frame's
  // clock and not at the next one's.
  const std::uint64_t clock = clock_;
  const auto h = head(monitor, click, post);
  if (!h) return std::unexpected(h.error());
  const Frame out = guards_output()
                        ? waveshaper::Shaper4x::process_pair(*guard_shaper_, *guard_curve_, *guard_kernel_, h->drive)
                        : master_out(h->drive);
  return finish_frame(out, post, h->click, clock);
}

Result<void> Mixer::queue_frame(Frame monitor, Frame click, Frame post) noexcept {
  GuardQueue& q = *queue_;
  // Refused before the head runs, so a full queue loses nothing: the same frame can be offered
  // again after `take_frames`.
  if (q.queued == queue_capacity) return std::unexpected(Error::Capacity);
  const std::uint64_t clock = clock_;
  // A quiet frame feeds the guard a resting input, which its frame form
  // hands back without filtering: cheaper than a place in the block.
  const bool quiet = quiet_frame(monitor, click, post);
  if (quiet) ++quiet_frames_;
  const auto h = quiet ? run_head<true>(monitor, click, post) : run_head<false>(monitor, click, post);
  if (!h) return std::unexpected(h.error());
  const std::size_t i = q.queued;
  if (i == 0) q.first_clock = clock;
  // The head has run, but the output stage is put off until a whole run of frames can go through
  // it together. `settle_run` finds each frame's clock from `first_clock` and its place in the
  // queue.
  if (guard_block_ && !quiet && guards_output()) {
    q.drive[i] = h->drive;
    q.click[i] = h->click;
    q.post[i] = post;
    ++q.queued;
    return {};
  }
  // This frame is finished at once, so any waiting before it must be finished first. Afterwards
  // every place up to this one is settled.
  settle_queue();
  const Frame out = guards_output()
                        ? waveshaper::Shaper4x::process_pair(*guard_shaper_, *guard_curve_, *guard_kernel_, h->drive)
                        : master_out(h->drive);
  q.done[i] = finish_frame(out, post, h->click, clock);
  q.settled = ++q.queued;
  return {};
}

// The span points into the queue's own storage: resetting the counters leaves the frames there,
// but the next ones queued overwrite them. Read or copy them before that.
std::span<const Processed> Mixer::take_frames() noexcept {
  settle_queue();
  GuardQueue& q = *queue_;
  const std::size_t n = q.queued;
  q.queued = 0;
  q.settled = 0;
  return {q.done.data(), n};
}

namespace {

Frame frame_of(std::span<const Frame> s, std::size_t i) noexcept { return s.empty() ? Frame{} : s[i]; }

constexpr std::size_t no_frame = std::numeric_limits<std::size_t>::max();

// Every sample +0, the sign included.
bool plus_zero(std::span<const Frame> x) noexcept {
  std::uint64_t bits = 0;
  for (const Frame f : x) bits |= std::bit_cast<std::uint64_t>(f);
  return bits == 0;
}

// +0 into a ring of +0 with no crossfade gives +0 and only moves the write
// position.
bool pad_rests(const Pad& pad) noexcept { return pad.zeros == pad.capacity() && pad.ramp_left == 0; }

void skip_pad(Pad& pad, std::size_t n) noexcept {
  // Reducing `n` first keeps the sum small. With a capacity of 100, a write position of 90 and 250
  // frames, it becomes (90 + 50) % 100 = 40.
  if (const std::size_t cap = pad.capacity(); cap != 0) pad.write = (pad.write + n % cap) % cap;
}

// Frames through a pad in place, as its steps would.
void pad_block(Pad& pad, std::span<Frame> io, std::uint32_t crossfade) noexcept {
  const std::size_t cap = pad.capacity();
  if (cap == 0) return;
  std::uint64_t bits = 0;
  for (const Frame f : io) bits |= std::bit_cast<std::uint64_t>(f);
  if (bits == 0 && pad_rests(pad)) {
    skip_pad(pad, io.size());
    return;
  }
  const std::size_t n = io.size();
  // A steady delay that leaves the frames it still reads unwritten: the
  // block goes into the ring whole, then every output is read `delay` back,
  // as frame by frame each write precedes its read.
  if (n != 0 && pad.ramp_left == 0 && pad.delay + n <= cap) {
    // For a capacity of 100, a delay of 60 and 40 frames, the block writes places w to w+39 and
    // reads w-60 to w-21, which in the ring are w+40 to w+79. One frame more would overwrite the
    // first place to be read.
    Frame* ring = pad.buffer.data();
    const std::size_t w = pad.write;
    const std::size_t head = std::min(n, cap - w);
    std::copy_n(io.data(), head, ring + w);
    std::copy_n(io.data() + head, n - head, ring);
    // `zeros` counts the +0 frames last written in a row, which `pad_rests` compares with the
    // capacity. A block ending in sound restarts the count at its silent end, while a wholly
    // silent one adds its length, up to the capacity.
    std::size_t trailing = 0;
    while (trailing < n && std::bit_cast<std::uint64_t>(io[n - 1 - trailing]) == 0) ++trailing;
    pad.zeros = trailing == n ? std::min(pad.zeros + n, cap) : trailing;
    // With a delay of 0 the output is the input already in `io`, so nothing is read back.
    if (const auto d = static_cast<std::size_t>(pad.delay); d != 0) {
      const std::size_t r = w >= d ? w - d : w + cap - d;
      const std::size_t part = std::min(n, cap - r);
      std::copy_n(ring + r, part, io.data());
      std::copy_n(ring, n - part, io.data() + part);
    }
    pad.write = w + n >= cap ? w + n - cap : w + n;
    return;
  }
  // A running crossfade, or a delay too long for the block, makes reads and writes interleave, so
  // each frame takes its own step.
  for (Frame& f : io) f = pad.step(f, crossfade);
}

}  // namespace

Result<void> Mixer::queue_block(std::size_t n, std::span<const Frame> monitor, std::span<const Frame> click,
                                std::span<const Frame> post) noexcept {
  const auto fits = [n](std::span<const Frame> s) { return s.empty() || s.size() == n; };
  if (!fits(monitor) || !fits(click) || !fits(post)) return std::unexpected(Error::InvalidParameter);
  // Whatever the block form does not cover runs frame by frame with the same result. That path
  // stops at the first refused frame, and the ones before it stay queued.
  if (!head_block_ready(n, monitor, click, post)) {
    for (std::size_t i = 0; i < n; ++i)
      if (auto r = queue_frame(frame_of(monitor, i), frame_of(click, i), frame_of(post, i)); !r) return r;
    return {};
  }
  // The bookkeeping runs ahead of the passes: nothing in them reads the
  // marks, masks or order, and what they raise only grows. A reorder ends
  // the frames one order serves, as it lands between two frames.
  const std::uint64_t c0 = clock_;
  const auto bn0 = static_cast<std::size_t>(c0 - block_mix_->start);
  std::size_t first = 0;  // frames [first, k) wait for their passes under the current order
  // Steps through the block in runs that end on a multiple of 128. From clock 1000 with 256 frames
  // the runs are frames 0 to 24 (clock 1024), 25 to 152 (clock 1152) and 153 to 255.
  for (std::size_t k = 0; k < n;) {
    // Up to and with the next 128-frame step, where marks expire.
    const std::size_t e = std::min(n - 1, k + static_cast<std::size_t>((128 - (c0 + k) % 128) % 128));
    // `mark_block_run` refuses before it has marked anything, so the frame-by-frame branch can
    // start the same run from a clean state.
    if (!order_dirty_ && mark_block_run(bn0 + k, bn0 + e, c0 - bn0)) {
      if ((c0 + e) % 128 == 0) expire_marks(c0 + e);
      if (order_dirty_) {
        // The frames before `e` run under the old order and `e` itself under the new one, as the
        // frame head expires marks and reorders before it processes a frame. `head_passes` moves
        // `clock_`, which is why `c0` was kept.
        if (e > first) head_passes(first, e, monitor, click, post);
        first = e;
        reorder();
      }
    } else {
      for (std::size_t j = k; j <= e; ++j) {
        const std::uint64_t c = c0 + j;
        mark_block_frame(bn0 + j, c);
        if (c % 128 == 0) expire_marks(c);
        if (order_dirty_) {
          if (j > first) head_passes(first, j, monitor, click, post);
          first = j;
          reorder();
        }
      }
    }
    k = e + 1;
  }
  // The jobs have already used this block's ticks from their own copy, so here `next_tick_` is
  // just brought past the block.
  if (static_cast<double>(c0 + n - 1) >= next_tick_ && beat_grid_)
    for (std::size_t j = 0; j < n; ++j)
      if (const auto c = static_cast<double>(c0 + j); c >= next_tick_) next_tick_ = beat_grid_->next_tick_after(next_tick_, c);
  head_passes(first, n, monitor, click, post);
  return {};
}

// Marks only grow, by the frame's clock: over a run that gives no track a
// bus it had no mark on (so no reorder), the last frame each bus sounds in
// sets the marks and raises that frame by frame would.
bool Mixer::mark_block_run(std::size_t from, std::size_t to, std::uint64_t clock_of_0) noexcept {
  const auto& masks = block_mix_->frame_masks;
  std::array<std::uint32_t, block::input_slots> sounding{};
  const std::size_t marked = std::min<std::size_t>(tracks_.size(), 8);
  // All slots are checked before the first mark is set, so returning false means that nothing has
  // changed.
  for (std::size_t s = 0; s < block::input_slots; ++s) {
    std::uint32_t u = 0;
    for (std::size_t j = from; j <= to; ++j) u |= masks[s][j];
    if (s < marked && (u & ~track_masks_[s]) != 0) return false;
    sounding[s] = u;
  }
  for (std::size_t s = 0; s < block::input_slots; ++s) {
    std::uint32_t u = sounding[s];
    while (u) {
      const int b = std::countr_zero(u);
      u &= u - 1;
      // Searches back from the end for the last frame with this bit. It stops within the run
      // because the bit came from or-ing these same frames.
      std::size_t j = to;
      while (!((masks[s][j] >> b) & 1u)) --j;
      mark_input_at(s, static_cast<std::size_t>(b), clock_of_0 + j);
    }
  }
  return true;
}

bool Mixer::head_block_ready(std::size_t n, std::span<const Frame> monitor, std::span<const Frame> click,
                             std::span<const Frame> post) const noexcept {
  if (!head_block_ || !guard_block_ || !guards_output() || n == 0 || !in_mix_block() ||
      clock_ - block_mix_->start + n > block_mix_->length || queue_->queued + n > queue_capacity)
    return false;
  // These are the features `head_passes` has no steps for. One added to `run_head` needs either a
  // test here or a pass there, or blocks would play without it.
  if (options_.solo_track || drain_mask_ != 0 || rack_mask_ != 0 || fader_bus_ || environment_ || racks_[7].chain ||
      room_fade_.active || spectrum_on_)
    return false;
  for (std::size_t i = 0; i < order_len_; ++i) {
    const std::size_t b = order_[i];
    // The passes take a chain's output from the records alone, so one chain left out of its job
    // sends the whole block down the frame path.
    if (buses_[b].chain && !block_mix_->records[b].chain_in_job) return false;
  }
  // A frame that is not finite is refused at its own frame, by the frame head.
  return block::finite(monitor) && block::finite(click) && block::finite(post);
}

// The frame head's steps for frames without drains, racks, fader, solo,
// environment chain or spectrum, stage by stage over the frames: each
// stage keeps its frame order, and each frame's sums add the buses in the
// same order, so the bits and the state are the frame head's.
void Mixer::head_passes(std::size_t first, std::size_t end, std::span<const Frame> monitor,
                        std::span<const Frame> click, std::span<const Frame> post) noexcept {
  GuardQueue& q = *queue_;
  const std::size_t len = end - first;
  const std::uint64_t c0 = clock_;
  const auto bn0 = static_cast<std::size_t>(c0 - block_mix_->start);
  // A queue's first frame fixes the clock the later ones are counted from, so frames in one queue
  // must follow each other without a gap.
  if (q.queued == 0) q.first_clock = c0;
  const std::size_t i0 = q.queued;
  std::array<Frame, queue_capacity> mon;
  std::array<Frame, queue_capacity> env;
  std::array<Frame, queue_capacity> direct;
  std::array<Frame, queue_capacity> bus_out;

  std::size_t last = no_frame;
  // An input not given reads +0 at every frame.
  const auto take = [&](std::span<const Frame> from, Frame* to) {
    if (from.empty())
      std::fill_n(to, len, Frame{});
    else
      std::copy_n(from.data() + first, len, to);
  };
  take(monitor, mon.data());
  take(click, q.click.data() + i0);
  take(post, q.post.data() + i0);
  // Just the last sounding frame matters: the busy time only grows, and later frames ask for later
  // times, so one raise stands for them all.
  for (std::size_t f = 0; f < len && !monitor.empty(); ++f)
    if (non_zero(mon[f])) last = f;
  if (last != no_frame) {
    started_ = true;
    if (align_) raise(sat_add(sat_add(c0 + last, aligned_latency_), sat_add(stage_reserve_, 1)));
  }
  if (align_) {
    pad_block(monitor_pad_, {mon.data(), len}, crossfade_frames_);
    pad_block(output_pad_, {q.click.data() + i0, len}, crossfade_frames_);
  }

  std::fill_n(env.begin(), len, Frame{});
  std::fill_n(direct.begin(), len, Frame{});
  bool sums_silent = true;  // env and direct hold +0 at every frame
  for (std::size_t i = 0; i < process_len_; ++i) {
    const std::size_t b = process_order_[i];
    Bus& bus = buses_[b];
    const block::BusBlock& rec = block_mix_->records[b];
    // A silent bus through a pad of silence gives +0 at every frame, which
    // adds nothing to sums that are never -0: only the pad's position moves.
    if (rec.silent && (!align_ || pad_rests(bus_pads_[b]))) {
      if (align_) skip_pad(bus_pads_[b], len);
      continue;
    }
    sums_silent = false;
    const block::BlockEntry* e = rec.entries.data() + bn0;
    const bool chained = bus.chain != nullptr;
    // A bus with switches goes past the room through `direct`; the others pass through the dry and
    // wet paths in `env`.
    Frame* sum = chained && bus.has_switches ? direct.data() : env.data();
    std::size_t sounding = no_frame;
    for (std::size_t f = 0; f < len; ++f)
      if (non_zero(e[f].input)) sounding = f;
    // Unaligned, the bus's frames go into the sum straight from its record.
    if (align_) {
      for (std::size_t f = 0; f < len; ++f) bus_out[f] = chained ? e[f].chain_out : e[f].head0;
      pad_block(bus_pads_[b], {bus_out.data(), len}, crossfade_frames_);
      for (std::size_t f = 0; f < len; ++f) sum[f] = mixer::add(sum[f], bus_out[f]);
    } else if (chained) {
      for (std::size_t f = 0; f < len; ++f) sum[f] = mixer::add(sum[f], e[f].chain_out);
    } else {
      for (std::size_t f = 0; f < len; ++f) sum[f] = mixer::add(sum[f], e[f].head0);
    }
    if (sounding != no_frame) {
      const std::uint64_t until = sat_add(sat_add(c0 + sounding, total_latency_), 1);
      raise(until);
      if (chained) raise(sat_add(until, std::min(minute_frames_, bus.chain->tail())));
    }
  }
  // The track totals the meters and spectrum would read: the last frame's.
  const std::size_t ntracks = tracks_.size();
  for (Track& t : tracks_) t.total = {};
  for (std::size_t i = 0; i < process_len_; ++i) {
    const std::size_t b = process_order_[i];
    for (const std::uint32_t s : buses_[b].sources)
      if (s < ntracks) tracks_[s].total = mixer::add(tracks_[s].total, block_mix_->records[b].pads[s][bn0 + len - 1]);
  }
  // A strip meter reads its track's total at every frame, summed over the
  // buses in process order as the frame head sums it.
  const std::size_t nmeters = std::min(ntracks, meters_.size());
  for (std::size_t t = 0; meters_on_ != 0 && t < nmeters; ++t) {
    if (!meters_[t].on) continue;
    std::fill_n(bus_out.begin(), len, Frame{});
    for (std::size_t i = 0; i < process_len_; ++i) {
      const std::size_t b = process_order_[i];
      const auto& sources = buses_[b].sources;
      if (std::find(sources.begin(), sources.end(), static_cast<std::uint32_t>(t)) == sources.end()) continue;
      const Frame* pad = block_mix_->records[b].pads[t].data() + bn0;
      for (std::size_t f = 0; f < len; ++f) bus_out[f] = mixer::add(bus_out[f], pad[f]);
    }
    for (std::size_t f = 0; f < len; ++f) meters_[t].write((bus_out[f][0] + bus_out[f][1]) * 0.5f);
  }

  last = no_frame;
  const bool direct_in = switch_mask_ != 0;
  // Resting ramps read the same value at every frame and keep only the last
  // frame read; a resting room at send 0 only scales the dry path.
  const bool still = !dry_.moving && !dry_.pending && !wet_.moving && !wet_.pending;
  if (still && options_.as_heard && wet_.value == 0.0f && room_resting_) {
    const float dry = dry_.value_moving(c0 + len - 1, spec_.rate);
    (void)wet_.value_moving(c0 + len - 1, spec_.rate);
    // Silent sums and monitor give every frame the one value the loop below would.
    const bool silent = sums_silent && plus_zero({mon.data(), len});
    // Written as the same scale and sum as in the loop, so that even the sign of a zero comes out
    // alike.
    if (silent) std::fill_n(q.drive.data() + i0, len, mixer::add(Frame{0.0f * dry, 0.0f * dry}, Frame{}));
    for (std::size_t f = 0; f < len && !silent; ++f) {
      if (non_zero(env[f])) last = f;
      Frame main = mixer::add(Frame{env[f][0] * dry, env[f][1] * dry}, mon[f]);
      if (direct_in) main = mixer::add(main, direct[f]);
      q.drive[i0 + f] = main;
    }
  } else {
    for (std::size_t f = 0; f < len; ++f) {
      const std::uint64_t c = c0 + f;
      const float dry = dry_.value_moving(c, spec_.rate);
      const float wet = wet_.value_moving(c, spec_.rate);
      if (non_zero(env[f])) last = f;
      Frame main = mixer::add(room_step(env[f], dry, wet), mon[f]);
      if (direct_in) main = mixer::add(main, direct[f]);
      q.drive[i0 + f] = main;
    }
  }
  if (last != no_frame) raise(sat_add(sat_add(c0 + last, tail_latency_), 1));

  const std::span<Frame> io(q.drive.data() + i0, len);
  master_->process_block(io);
  // A lane past its glide with no program reads its target on every frame.
  const Lane& lane = volumes_.lanes[7];
  const bool steady = c0 >= lane.end && (!volumes_.program || volumes_.program->lanes[7].empty());
  const float g0 = volumes_.factor(7, c0);
  last = no_frame;
  if (steady && plus_zero(io) && plus_zero({mon.data(), len})) {
    // Frames of +0 through one gain and no monitor: every frame the loop
    // below would give, taken once.
    const Frame pre = scale(Frame{}, g0);
    if (std::fabs(pre[0]) > 1e-10f || std::fabs(pre[1]) > 1e-10f) last = len - 1;
    std::fill(io.begin(), io.end(), drive_ == 1.0f ? pre : scale(pre, drive_));
  } else {
    for (std::size_t f = 0; f < len; ++f) {
      // The master's volume lane is read at each frame's own clock unless it is steady. Levels up
      // to 1e-10 don't count as sounding, so a fading filter in the master strip can't keep the
      // mixer busy forever.
      const Frame pre = scale(io[f], steady ? g0 : volumes_.factor(7, c0 + f));
      if (std::fabs(pre[0]) > 1e-10f || std::fabs(pre[1]) > 1e-10f || non_zero(mon[f])) last = f;
      io[f] = drive_ == 1.0f ? pre : scale(pre, drive_);
    }
  }
  if (meter::Meter& master = meters_.back(); master.on)
    for (std::size_t f = 0; f < len; ++f) master.write((io[f][0] + io[f][1]) * 0.5f);
  if (last != no_frame) raise(sat_add(sat_add(c0 + last, stage_reserve_), 1));

  fed_ = false;
  // Moved at the end, since the passes work from `c0`. The next call takes its offset into the
  // block from this clock, so it must advance by exactly the frames queued.
  clock_ += len;
  q.queued += len;
  head_block_frames_ += len;
}

std::unique_ptr<GuardQueue> Mixer::hand_out(std::unique_ptr<GuardQueue> empty) noexcept {
  // Trades the filled queue for an empty one, so that the head can go on queuing while the caller
  // holds the other. `guard_away_` records that the guard is out.
  VORN_INVARIANT(can_hand_out() && empty && empty->queued == 0, "the guard is handed a queue the head has run alone");
  empty->settled = 0;
  std::swap(queue_, empty);
  guard_away_ = true;
  return empty;
}

void Mixer::settle_run(GuardQueue& q) noexcept {
  // Just the frames from `settled` to `queued` are shaped, in place. Shaping one twice would
  // corrupt the filters' history, so `settled` must move up before this returns.
  const std::span<Frame> run(q.drive.data() + q.settled, q.queued - q.settled);
  waveshaper::Shaper4x::process_pair(*guard_shaper_, *guard_curve_, *guard_kernel_, run, run);
  // With the gain at rest, the monitor guard unmoved and no click, each
  // frame is finish_frame's plain sum: one pass with no branch to predict.
  std::uint64_t click_bits = 0;
  for (std::size_t i = q.settled; i < q.queued; ++i) click_bits |= std::bit_cast<std::uint64_t>(q.click[i]);
  // Signs dropped: a -0 click is no click, as non_zero reads it.
  if (!gain_.moving && !gain_.pending && guard_.scale == 1.0 && (click_bits & 0x7fffffff7fffffffu) == 0) {
    const float g = gain_.value_moving(q.first_clock + q.queued - 1, spec_.rate);
    std::uint64_t bad = 0;
    std::size_t i = q.settled;
    // Two frames a vector, each lane the scalar steps below.
    using F4 = float __attribute__((vector_size(16)));
    using U4 = std::uint32_t __attribute__((vector_size(16)));
    using I4 = std::int32_t __attribute__((vector_size(16)));
    I4 bad_lanes{};
    const F4 gv{g, g, g, g};
    const F4 half{0.5f, 0.5f, 0.5f, 0.5f};
    const U4 exponent{0x7f800000u, 0x7f800000u, 0x7f800000u, 0x7f800000u};
    static_assert(sizeof(Processed) == sizeof(F4));
    for (; i + 2 <= q.queued; i += 2) {
      F4 out, c, p;
      std::memcpy(&out, &q.drive[i], sizeof out);
      std::memcpy(&c, &q.click[i], sizeof c);
      std::memcpy(&p, &q.post[i], sizeof p);
      const U4 ob = std::bit_cast<U4>(out);
      // A sample with all exponent bits set is an infinity or NaN. The comparison gives -1 in such
      // a lane, which as a mask clears the sample to +0 below without a branch.
      const I4 out_bad = (ob & exponent) == exponent;
      out = std::bit_cast<F4>(ob & ~std::bit_cast<U4>(out_bad));
      // The terms are added in the same order as in the scalar loop, so both round alike and a
      // frame's result does not depend on which loop took it.
      const F4 v = (half * c + out + p) * gv;
      const U4 vb = std::bit_cast<U4>(v);
      const I4 v_bad = (vb & exponent) == exponent;
      const F4 o = std::bit_cast<F4>(vb & ~std::bit_cast<U4>(v_bad));
      // Bad lanes count as -1 each, so two bad samples leave a sum of -2, and the negation after
      // the loop adds 2 to the total.
      bad_lanes += out_bad + v_bad;
      // `out` and `o` each hold left and right of two frames. Lanes 0, 1, 4 and 5 are the first
      // frame's pair from both, which is the layout of one Processed; the rest make the second.
      const F4 first = __builtin_shufflevector(out, o, 0, 1, 4, 5);
      const F4 second = __builtin_shufflevector(out, o, 2, 3, 6, 7);
      q.done[i] = std::bit_cast<Processed>(first);
      q.done[i + 1] = std::bit_cast<Processed>(second);
    }
    bad += static_cast<std::uint64_t>(-(bad_lanes[0] + bad_lanes[1] + bad_lanes[2] + bad_lanes[3]));
    // Takes the last frame of an odd run, with the same replacement of bad samples and the same
    // count.
    for (; i < q.queued; ++i) {
      Frame out = q.drive[i];
      const Frame c = q.click[i];
      const Frame p = q.post[i];
      Frame o;
      for (std::size_t k = 0; k < 2; ++k) {
        const bool finite = std::isfinite(out[k]);
        bad += finite ? 0u : 1u;
        out[k] = finite ? out[k] : 0.0f;
        const float v = (0.5f * c[k] + out[k] + p[k]) * g;
        const bool fine = std::isfinite(v);
        bad += fine ? 0u : 1u;
        o[k] = fine ? v : 0.0f;
      }
      q.done[i] = Processed{out, o};
    }
    nonfinite_ += bad;
    q.settled = q.queued;
    return;
  }
  // A moving gain, an engaged guard or a click needs `finish_frame` for each frame, in order,
  // because the gain and the guard's scale carry over from one to the next.
  for (std::size_t i = q.settled; i < q.queued; ++i)
    q.done[i] = finish_frame(q.drive[i], q.post[i], q.click[i], q.first_clock + i);
  q.settled = q.queued;
}

Frame Mixer::master_out(Frame drive) noexcept {
  if (!options_.master_processing) return limiter_pad_.step(drive, crossfade_frames_);
  Frame out = drive;
  limiter_->process(out[0], out[1]);
  // Keeps the lowest gain the limiter has reached; a NaN is left out so that it can't count as a
  // reading.
  const double g = limiter_->smoothed();
  if (!std::isnan(g)) limiter_floor_ = std::min(limiter_floor_, g);
  return out;
}

Processed Mixer::finish_frame(Frame out, Frame post, Frame click, std::uint64_t clock) noexcept {
  // Chains may produce non-finite audio; it must never reach the device.
  for (std::size_t c = 0; c < 2; ++c)
    if (float& v = out[c]; !std::isfinite(v)) {
      // Counted by sample, not by frame: one frame can add up to four, two before the guard and
      // two after it.
      v = 0.0f;
      ++nonfinite_;
    }
  const float g = gain_.value_moving(clock, spec_.rate);
  Frame output = guard_.process(out, post, click, g);
  for (std::size_t c = 0; c < 2; ++c)
    if (float& v = output[c]; !std::isfinite(v)) {
      v = 0.0f;
      ++nonfinite_;
    }
  // The scale lives on into the next frame, so a single bad value would spoil all that follow. It
  // goes back to 1, the value at which `settle_run` treats the guard as unmoved.
  if (!std::isfinite(guard_.scale)) guard_.scale = 1.0;
  return Processed{out, output};
}

// A quiet frame (Quiet) is this frame with the steps left out that such a
// frame proves idle, so both give the same bits.
template <bool Quiet>
Result<Mixer::Head> Mixer::run_head(Frame monitor, Frame click, Frame post) noexcept {
  // Tested before any pad, mark or clock moves, so a refused frame leaves no trace. A quiet
  // frame's inputs are known to be +0 and need no test.
  if constexpr (!Quiet)
    for (const float v : {monitor[0], monitor[1], click[0], click[1], post[0], post[1]})
      if (!std::isfinite(v)) return std::unexpected(Error::InvalidParameter);
  const std::size_t ntracks = tracks_.size();
  const std::size_t nkeys = std::min<std::size_t>(ntracks, 8);
  // With a track soloed the monitor is replaced by silence, but the pad below still steps, so its
  // delay line keeps time.
  Frame m = options_.solo_track ? Frame{} : monitor;
  if (!Quiet && non_zero(m)) started_ = true;
  if (align_) {
    if (!Quiet && non_zero(m)) raise(sat_add(sat_add(clock_, aligned_latency_), sat_add(stage_reserve_, 1)));
    m = monitor_pad_.step(m, crossfade_frames_);
    click = output_pad_.step(click, crossfade_frames_);
  }
  const bool in_block = !Quiet && in_mix_block();
  const std::size_t bn = in_block ? static_cast<std::size_t>(clock_ - block_mix_->start) : 0;
  // Input captured for a block is marked now, with this frame's clock. It comes before the expiry
  // and the reorder, so a bus that starts to sound here is already in the order this frame uses.
  if (in_block) mark_block_frame(bn, clock_);
  if constexpr (!Quiet) for (Track& t : tracks_) t.total = {};
  if (!Quiet && clock_ % 128 == 0) expire_marks(clock_);
  if (!Quiet && order_dirty_) reorder();
  float tick = 0.0f;
  // The tick is a pulse of one frame: chains see 1 on the first frame at or after the tick's time
  // and 0 elsewhere.
  if (!Quiet && static_cast<double>(clock_) >= next_tick_) {
    tick = 1.0f;
    if (beat_grid_)
      next_tick_ = beat_grid_->next_tick_after(next_tick_, static_cast<double>(clock_));
  }
  // Key signals build up as the buses run, so a chain hears just the buses processed before it.
  // That is why `process_order_` puts the buses feeding a key first.
  std::array<vorn_base::Frame, 8> keys{};
  std::array<std::optional<Frame>, 6> taps{};
  Frame sum_env{};
  Frame sum_direct{};
  bool drain_finished = false;
  const std::span<const vorn_base::Frame> key_span{keys.data(), nkeys};
  const std::uint64_t base_until = sat_add(sat_add(clock_, total_latency_), 1);
  auto feed_keys = [&](std::size_t b, Frame y) {
    // A bus's output counts toward every track marked on it: one fed by tracks 0 and 2 adds the
    // same frame to both keys.
    for (std::size_t j = 0; j < nkeys; ++j)
      if ((track_masks_[j] >> b) & 1u) keys[j] = {keys[j].left + y[0], keys[j].right + y[1]};
  };

  for (std::size_t i = 0; i < process_len_; ++i) {
    const std::size_t b = process_order_[i];
    Bus& bus = buses_[b];
    const bool dropped = (dropped_keys_ >> b) & 1u;
    const std::span<const vorn_base::Frame> ctx_keys = dropped ? std::span<const vorn_base::Frame>{} : key_span;
    bool heard = !options_.solo_track;
    if (options_.solo_track)
      heard = std::find(bus.sources.begin(), bus.sources.end(), *options_.solo_track) != bus.sources.end();
    Frame o{};
    HeadPair h;
    // Inside a block the strips, lanes and head have already run in the jobs, so their results are
    // read; running them again would advance their state twice.
    const block::BusBlock* rec = in_block ? &block_mix_->records[b] : nullptr;
    if (rec) {
      const block::BlockEntry& e = rec->entries[bn];
      o = e.input;
      h = {e.head0, e.head1};
      for (const std::uint32_t s : bus.sources)
        if (s < ntracks) tracks_[s].total = mixer::add(tracks_[s].total, rec->pads[s][bn]);
    } else {
    for (const std::uint32_t s : bus.sources) {
      Frame x;
      if (s == ntracks) {
        // Inputs are taken once and cleared, so a source that sends nothing for the next frame is
        // silent there.
        x = bus.direct;
        bus.direct = {};
      } else {
        Track& t = tracks_[s];
        x = t.strips[b]->process(t.sums[b]);
        t.sums[b] = {};
        if (s <= 7) x = scale(x, volumes_.factor(s, clock_));
        if constexpr (!Quiet) t.total = mixer::add(t.total, x);
      }
      // On a bus that has the soloed track, the other sources are left out of the sum, but their
      // strips have already run, so their filters and glides are up to date when the solo ends.
      if (!(options_.solo_track && heard && s != *options_.solo_track)) o = mixer::add(o, x);
    }
    h = bus.render_head(o, align_);
    }
    if (non_zero(o)) raise(base_until);
    Frame x = h.compressed_path;
    const bool draining_bus = !Quiet && ((drain_mask_ >> b) & 1u);
    if (draining_bus) {
      const bool swap = bus.compressor_neutral && align_;
      const DrainOutput d = run_drains(drains_, drain_pads_, DrainPlace{DrainKind::Bus, static_cast<std::uint32_t>(b)},
                                       swap ? h.other : h.compressed_path, swap ? h.compressed_path : h.other,
                                       chain::dynamics::KeyInputs{ctx_keys, 0.0f, tick}, crossfade_frames_,
                                       release_frames_, minute_frames_);
      if (d.remaining > 0) raise(sat_add(base_until, d.remaining));
      // Replaced chains still sound, so they count toward the keys too. Of their two outputs `a`
      // goes through the environment and `b` past it.
      feed_keys(b, mixer::add(d.a, d.b));
      if (heard) {
        sum_env = mixer::add(sum_env, d.a);
        sum_direct = mixer::add(sum_direct, d.b);
      }
      drain_finished = drain_finished || d.finished;
      // The present chain gets the share of the input that the fading ones leave, so the weights
      // add up to 1 during a replacement.
      x = scale(h.compressed_path, d.weight);
    }
    Frame y;
    auto rack_and_fader = [&](Frame in) {
      Frame z = in;
      if (!Quiet && ((rack_mask_ >> b) & 1u)) {
        const std::uint32_t r = b >= 21 && b <= 26 ? static_cast<std::uint32_t>(b - 21) : 6u;
        RackOutput ro;
        // A rack that ran in its job is read from the record, as a second run would advance its
        // state twice.
        if (rec && rec->rack_in_job)
          ro.frame = rec->entries[bn].rack_out;
        else
          ro = run_rack(racks_[r], drains_, drain_mask_, r, in, crossfade_frames_, release_frames_, minute_frames_,
                        idle_limit_);
        drain_finished = drain_finished || ro.finished;
        // The busy time reaches past the rack's tail for as long as its input or one of its drains
        // sounds; without this the mixer could count as idle while a rack rings out.
        if (non_zero(in) || ro.remaining > 0) {
          const std::uint64_t t = racks_[r].chain ? std::min(minute_frames_, racks_[r].chain->tail()) : 0;
          raise(sat_add(base_until, std::max(ro.remaining, t)));
        }
        // Taken ahead of the fader, so the meter and spectrum of these tracks show the rack's
        // output before the fader changes it.
        if (r < 6) taps[r] = ro.frame;
        z = ro.frame;
      }
      if (!Quiet && fader_bus_ && *fader_bus_ == b)
        z = scale(fader_->process(z, clock_, spec_.rate), volumes_.factor(6, clock_));
      return z;
    };
    bool to_direct = false;
    if (Quiet && !bus.chain) {
      // No rack, fader or drain plays in a quiet frame: the last branch below.
      y = x;
      if (chain_mask_ != 0) feed_keys(b, y);
    } else if (bus.chain && rec && rec->chain_in_job) {
      y = rack_and_fader(rec->entries[bn].chain_out);
      if (non_zero(o)) raise(sat_add(base_until, std::min(minute_frames_, bus.chain->tail())));
      feed_keys(b, y);
      to_direct = bus.has_switches;
    } else if (bus.chain) {
      const float wake = bus.notes.collect(clock_);
      const bool silent = wake == 0.0f && std::fabs(x[0]) < 1e-10f && std::fabs(x[1]) < 1e-10f && !draining_bus;
      bool run = true;
      // A chain keeps running through silence until its tail plus `idle_limit_` have passed,
      // 192000 frames plus the tail at 48000 Hz, and then rests with an output of +0. Sound, a
      // note hint or a drain on the bus restarts the count, which stops at its maximum instead of
      // wrapping.
      if (silent) {
        if (bus.idle_frames != u64_max) ++bus.idle_frames;
        if (bus.idle_frames > sat_add(idle_limit_, bus.chain->tail())) run = false;
      } else {
        bus.idle_frames = 0;
      }
      y = run ? from_chain(bus.chain->process(to_chain(x), chain::dynamics::KeyInputs{ctx_keys, wake, tick}))
              : Frame{};
      y = rack_and_fader(y);
      if (non_zero(o)) raise(sat_add(base_until, std::min(minute_frames_, bus.chain->tail())));
      feed_keys(b, y);
      to_direct = bus.has_switches;
    } else {
      y = rack_and_fader(x);
      if (chain_mask_ != 0 || rack_mask_ != 0) feed_keys(b, y);
    }
    // The pad steps even when the bus is not heard, so its contents are in time when a solo ends.
    if (align_) y = bus_pads_[b].step(y, crossfade_frames_);
    // A bus silenced by solo has still run and fed the keys; it is just left out of the sums.
    if (heard) {
      if (to_direct)
        sum_direct = mixer::add(sum_direct, y);
      else
        sum_env = mixer::add(sum_env, y);
    }
  }

  // Environment.
  const float dry = dry_.value_moving(clock_, spec_.rate);
  const float wet = wet_.value_moving(clock_, spec_.rate);
  const chain::dynamics::KeyInputs env_ctx{key_span, 0.0f, tick};
  // Runs either the environment chain or the room, never both, and extends the busy time by the
  // tail of the one that ran.
  auto environment_step = [&](Frame e) {
    if (!Quiet && environment_) {
      if (non_zero(e))
        raise(sat_add(sat_add(clock_, stage_reserve_), sat_add(1, std::min(minute_frames_, environment_->tail()))));
      return from_chain(environment_->process(to_chain(e), env_ctx));
    }
    if (non_zero(e)) raise(sat_add(sat_add(clock_, tail_latency_), 1));
    return room_step(e, dry, wet);
  };
  Frame main;
  if (!Quiet && (((drain_mask_ >> 63) & 1u) || room_fade_.active)) {
    const DrainOutput d = run_drains(drains_, {}, DrainPlace{DrainKind::Environment, 0}, sum_env, sum_env, env_ctx,
                                     crossfade_frames_, release_frames_, minute_frames_);
    drain_finished = drain_finished || d.finished;
    Frame dsum = mixer::add(d.a, d.b);
    float w = d.weight;
    if (d.remaining > 0) raise(sat_add(sat_add(clock_, stage_reserve_), sat_add(1, d.remaining)));
    if (room_fade_.active) {
      // The room gets the fading share and the new chain what is left. With 480 of 960 frames to
      // go at level 1, both get 0.5.
      const float f = static_cast<float>(room_fade_.left) * room_fade_.level / static_cast<float>(crossfade_frames_);
      const Frame e = scale(sum_env, f);
      if (non_zero(e)) raise(sat_add(sat_add(clock_, tail_latency_), 1));
      dsum = mixer::add(dsum, room_step(e, dry, wet));
      w -= f;
      // The fade has three stages: its share falls to 0, then the room rings out on silence for
      // `tail_latency_` frames, and then it is switched off and cleared. Clearing it earlier would
      // cut the tail.
      if (room_fade_.left > 0) {
        --room_fade_.left;
      } else if (room_fade_.frames < tail_latency_) {
        ++room_fade_.frames;
      } else {
        room_fade_.active = false;
        room_->reset();
      }
    }
    // Rounding in the summed fades can leave a weight just below 0, which would play the new chain
    // inverted, so it is held at 0.
    main = mixer::add(mixer::add(environment_step(scale(sum_env, std::max(w, 0.0f))), dsum), m);
  } else {
    main = mixer::add(environment_step(sum_env), m);
  }
  // A quiet frame drains nothing, but a switched chain's frames still go past the room.
  if (switch_mask_ != 0 || drain_mask_ != 0) main = mixer::add(main, sum_direct);
  if (!Quiet && drain_finished) refresh_drain_mask();

  // Master.
  Frame s = master_->process(main);
  if (!Quiet && (((drain_mask_ >> 34) & 1u) || racks_[7].chain)) {
    const RackOutput ro = run_rack(racks_[7], drains_, drain_mask_, 7, s, crossfade_frames_, release_frames_,
                                   minute_frames_, idle_limit_);
    if (ro.finished) refresh_drain_mask();
    if (non_zero(s) || ro.remaining > 0) {
      const std::uint64_t t = racks_[7].chain ? std::min(minute_frames_, racks_[7].chain->tail()) : 0;
      raise(sat_add(sat_add(clock_, stage_reserve_), sat_add(1, std::max(ro.remaining, t))));
    }
    s = ro.frame;
  }
  const Frame pre = scale(s, volumes_.factor(7, clock_));
  const Frame post_drive = drive_ == 1.0f ? pre : scale(pre, drive_);
  const std::size_t nmeters = std::min(ntracks, meters_.size());
  auto tap_of = [&](std::size_t i) -> Frame {
    // A track below 6 whose rack ran in this frame is read after the rack, the others as the sum
    // of their strips over the buses.
    if (i < 6 && taps[i]) return *taps[i];
    return tracks_[i].total;
  };
  for (std::size_t i = 0; !Quiet && meters_on_ != 0 && i < nmeters; ++i)
    if (meters_[i].on) {
      const Frame f = tap_of(i);
      meters_[i].write((f[0] + f[1]) * 0.5f);
    }
  meters_.back().write((post_drive[0] + post_drive[1]) * 0.5f);
  if (!Quiet && spectrum_on_) {
    const Frame f = spectrum_source_ < ntracks ? tap_of(spectrum_source_) : post_drive;
    const double v = static_cast<double>((f[0] + f[1]) * 0.5f);
    for (auto& band : analyser_->bands) {
      const double yv = band.b0 * v + band.s1;
      // `s1` needs the previous `s2`, so it is updated first; swapping the two lines would change
      // the filter. There is no middle feedforward term.
      band.s1 = band.s2 - band.a1 * yv;
      band.s2 = band.b2 * v - band.a2 * yv;
      band.energy += yv * yv;
    }
    // The count stops at its maximum instead of wrapping to 0, which `take_spectrum` would read as
    // no frames at all.
    if (analyser_->frames < 0xFFFFFFFFu) ++analyser_->frames;
  }
  if (std::fabs(pre[0]) > 1e-10f || std::fabs(pre[1]) > 1e-10f || non_zero(m))
    raise(sat_add(sat_add(clock_, stage_reserve_), 1));

  fed_ = false;
  // Last, because everything above reads this frame's clock. Callers that need it afterwards save
  // it before the head runs.
  ++clock_;
  return Head{post_drive, click};
}

}  // namespace vorn_dsp::mixer
