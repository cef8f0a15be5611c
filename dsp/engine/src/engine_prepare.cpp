// Preparation of the engine's shared resources and the per-bus settings that
// stay changeable while running. Preparation allocates and runs before
// rendering; rebind_bus, set_track_drawbars and has_routed_voice run on the
// audio thread and never allocate.
#include <cmath>
#include <utility>

#include "base/src/process_spec.h"
#include "dsp/engine/src/engine.h"

namespace vorn_dsp {
namespace {

// Fills the engine's optional banks and pools, which stay empty until their prepare call succeeds.
// Apart from the piano bank, a resource can first be built only while the clock stands at 0;
// asking again for one that exists builds nothing. The organ must come before its destinations,
// and routing is checked against the destinations present at that moment. The later functions
// change or query per-bus and per-track state by scanning the voice slots, so that sounding voices
// are not cut off from what they use.
constexpr std::uint8_t ok = status_success;
std::uint8_t status(Error e) noexcept { return to_status(e); }

// An existing pool answers ok even while running, because that test comes first. The make call
// runs only when a pool is really needed, and its failure leaves the optional empty, so the call
// can be tried again.
template <typename P, typename Make>
std::uint8_t prepare_pool(std::optional<P>& pool, bool running, Make make) {
  if (pool) return ok;
  if (running) return status(Error::PreparationAfterStart);
  auto p = make();
  if (!p) return status(p.error());
  pool.emplace(std::move(*p));
  return ok;
}

}  // namespace

std::uint8_t InstrumentEngine::prepare_tine(std::span<const double> noise, const blocks::NoiseBurst& burst) {
  // A repeat is judged by the burst alone; the noise span is not compared.
  if (tine_) return tine_->hammer() == burst ? ok : status(Error::InvalidParameter);
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  auto bank = rhodes::Bank::create(topology::slots, noise, burst, spec());
  if (!bank) return status(bank.error());
  tine_.emplace(std::move(*bank));
  tine_parts_.emplace(topology::slots);
  if (!scopes_) scopes_.emplace();
  bursts_ready_ = true;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_strings(const blocks::NoiseBurst& burst) {
  if (strings_) return strings_->thump() == burst ? ok : status(Error::InvalidParameter);
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  // The wave tables stay even when the strings bank fails.
  if (!waves_) {
    auto w = WaveBank::create(spec());
    if (!w) return status(w.error());
    waves_.emplace(std::move(*w));
  }
  auto bank = ice::Bank::create(burst, spec());
  if (!bank) return status(bank.error());
  strings_.emplace(std::move(*bank));
  strings_parts_.emplace(topology::slots);
  if (!scopes_) scopes_.emplace();
  bursts_ready_ = true;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_organ_with(const std::optional<blocks::NoiseBurst>& burst) {
  // Two empty optionals compare equal, so repeating a preparation without a burst succeeds too.
  if (organ_) return organ_->burst() == burst ? ok : status(Error::InvalidParameter);
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  auto bank = organ::Bank::with_burst(burst, spec());
  if (!bank) return status(bank.error());
  // A wave bank built here is kept only when the organ succeeds.
  std::optional<WaveBank> waves;
  if (!waves_) {
    auto w = WaveBank::create(spec());
    if (!w) return status(w.error());
    waves.emplace(std::move(*w));
  }
  // Everything that can return an error has run by here, so a refused call leaves no organ,
  // drawbars or wheels half prepared.
  organ_.emplace(std::move(*bank));
  if (waves) waves_.emplace(std::move(*waves));
  drawbars_.emplace();
  wheels_.emplace(organ::Wheels::create(spec()));
  bursts_ready_ = true;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_organ_destinations_with(std::size_t count,
                                                               const organ_cabinet::Profile& profile,
                                                               std::uint64_t bus) {
  if (destinations_) {
    // Field by field with float equality: a NaN setting never repeats.
    const bool same = destinations_->destinations().size() == count && destinations_->profile() == profile &&
                      destinations_bus_ == bus;
    return same ? ok : status(Error::PreparationAfterStart);
  }
  if (clock_ != 0 || any_live()) return status(Error::PreparationAfterStart);
  if (bus >= topology::buses) return status(Error::InvalidParameter);
  if (!organ_) return status(Error::NotPrepared);
  auto d = organ::Destinations::with_profile(count, profile, spec());
  if (!d) return status(d.error());
  destinations_.emplace(std::move(*d));
  destinations_bus_ = bus;
  return ok;
}

// May be repeated before the start; the last accepted count stands. With 4 destinations, 3 tracks
// are refused and 4 accepted.
std::uint8_t InstrumentEngine::prepare_routing(std::uint64_t tracks) noexcept {
  if (clock_ != 0 || any_live()) return status(Error::PreparationAfterStart);
  if (tracks == 0) return status(Error::InvalidParameter);
  // Destination i plays into track i, so every destination needs its track.
  if (destinations_ && tracks < destinations_->destinations().size()) return status(Error::InvalidParameter);
  routes_ = tracks;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_bowed_voices() {
  return prepare_pool(bowed_, clock_ != 0 || any_live(), [&] { return bowed::Pool::create(topology::slots, spec()); });
}
std::uint8_t InstrumentEngine::prepare_partial_voices() {
  return prepare_pool(partials_, clock_ != 0 || any_live(),
                      [&] { return partials::Pool::create(topology::slots, spec()); });
}
std::uint8_t InstrumentEngine::prepare_percussion_voices() {
  return prepare_pool(percussion_, clock_ != 0 || any_live(),
                      [&] { return percussion_voice::Pool::create(topology::slots, spec()); });
}
std::uint8_t InstrumentEngine::prepare_resonator_voices() {
  // Needed besides the same test in prepare_pool: without it a repeat call would get ok from there
  // and go on to replace the open string banks, losing their state.
  if (resonator_) return ok;
  const std::uint8_t s = prepare_pool(resonator_, clock_ != 0 || any_live(),
                                      [&] { return resonator_voice::Pool::make(topology::slots, spec()); });
  if (s != ok) return s;
  std::vector<open_strings::Bank> banks;
  banks.reserve(open_strings_banks);
  for (std::size_t i = 0; i < open_strings_banks; ++i) banks.emplace_back(spec());
  open_strings_ = std::move(banks);
  return ok;
}

// A nonzero anchor moves the clock off 0, so the preparations that test the clock must be done
// first, and a second anchor is refused. Occupied slots block it even when their voice has ended.
std::uint8_t InstrumentEngine::anchor_initial_frame(std::uint64_t frame) noexcept {
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  for (const Slot& s : slots_) {
    if (s.occupied) return status(Error::PreparationAfterStart);
  }
  // Below 2^53 a double holds every whole number exactly, so a frame count converts without
  // rounding.
  if (frame >= (std::uint64_t{1} << 53)) return status(Error::InvalidParameter);
  clock_ = frame;
  return ok;
}

void InstrumentEngine::prepare_piano_samples() {
  if (!piano_bank_) piano_bank_.emplace(piano::resources::Bank::create());
}

// Sets or clears the drawbar levels of one track's bus. All levels are checked before anything is
// written, so a refused call leaves the entry as it was. Empty levels put the entry back to its
// default state.
std::uint8_t InstrumentEngine::set_track_drawbars(
    std::uint64_t track, const std::optional<std::array<float, organ::drawbar_count>>& levels) noexcept {
  if (track >= topology::tracks) return status(Error::InvalidParameter);
  if (levels) {
    for (float l : *levels) {
      if (!std::isfinite(l) || l < 0.0f) return status(Error::InvalidParameter);
    }
  }
  if (!drawbars_) return status(Error::NotPrepared);
  BusDrawbars& entry = (*drawbars_)[topology::first_track_bus + track];
  if (!levels) {
    entry = BusDrawbars{};
    return ok;
  }
  bool routed_live = false;
  for (const Slot& s : slots_) {
    if (s.occupied && !s.voice.ended() && s.voice.track == track) routed_live = true;
  }
  entry.target = *levels;
  // Levels glide only when the entry was already active and a live voice plays on the track;
  // otherwise they jump. Going from 4 to 8 under a held note keeps current at 4 for the frame
  // clock to move, while with no live voice both become 8 at once.
  if (!(entry.active && routed_live)) entry.current = *levels;
  entry.active = true;
  return ok;
}

// Swaps the burst bound to a bus. Ownership returns to the caller either way: the previous burst
// on success, the offered one inside the refusal. An empty burst unbinds the bus and needs no
// prepared bank.
std::expected<std::optional<blocks::PreparedBurst>, RebindRefusal> InstrumentEngine::rebind_bus(
    std::uint64_t bus, std::optional<blocks::PreparedBurst> burst) noexcept {
  // Moves the burst out, so the caller of this lambda must return at once and not read the burst
  // again.
  const auto refuse = [&](Error e) { return std::unexpected(RebindRefusal{e, std::move(burst)}); };
  if (bus >= topology::buses || (destinations_ && bus == destinations_bus_)) return refuse(Error::InvalidParameter);
  if (burst && burst->rate != rate_) return refuse(Error::InvalidSampleRate);
  // Only live voices hold the bus; an ended one still in its slot does not block the change.
  for (const Slot& s : slots_) {
    if (s.occupied && !s.voice.ended() && s.voice.bus == bus) return refuse(Error::PreparationAfterStart);
  }
  if (burst && !bursts_ready_) return refuse(Error::NotPrepared);
  const std::size_t b = static_cast<std::size_t>(bus);
  if (scopes_) (*scopes_)[b].reset();
  // The bit must go together with the scope: the frame clock dereferences the scope of any due bus
  // whose bit is set. Bus 3 clears the mask value 8.
  scope_buses_ &= ~(std::uint32_t{1} << b);
  if (drawbars_) (*drawbars_)[b] = BusDrawbars{};
  std::optional<blocks::PreparedBurst> previous = std::exchange(bursts_[b], std::move(burst));
  return previous;
}

// True while a voice slot, an active destination or an assigned open string bank still belongs to
// the track. Unlike the scans above, this counts ended voices until their slot is freed.
bool InstrumentEngine::has_routed_voice(std::uint64_t track) const noexcept {
  for (const Slot& s : slots_) {
    if (s.occupied && s.voice.track == track) return true;
  }
  if (destinations_) {
    const auto d = destinations_->destinations();
    // Destination i plays into track i, so the track number serves as the index; tracks beyond the
    // destinations have none.
    if (track < d.size() && d[static_cast<std::size_t>(track)].active) return true;
  }
  for (const open_strings::Bank& bank : open_strings_) {
    if (bank.assignment && bank.assignment->track == track) return true;
  }
  return false;
}

}  // namespace vorn_dsp
