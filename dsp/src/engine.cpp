/*
 * Keeps the voice slots, their start order and the optional banks and pools that voices draw on.
 * Except for the piano store, these are first built while the clock is still 0;
 * anchor_initial_frame may itself move the clock, so it comes after them. admit builds a voice in
 * staging_ and copies it into a slot once nothing can refuse any more. A slot stays occupied after
 * its voice ends, so code looking for sounding voices also tests ended(). Damper events are
 * collected by queue_damper and applied together by land_followers.
 */
#include "dsp/src/engine.h"

#include <cmath>

#include "base/src/frames.h"
#include <new>
#include <variant>

namespace vorn_dsp {

InstrumentEngine::InstrumentEngine(double rate) : rate_(rate) {
  for (Slot& s : slots_) s.voice = ModalVoice::idle(rate);
  staging_.voice = ModalVoice::idle(rate);
}

Result<std::unique_ptr<InstrumentEngine>> InstrumentEngine::boxed(double rate) {
  if (!std::isfinite(rate) || !(rate > 0.0)) return std::unexpected(Error::InvalidSampleRate);
  return std::unique_ptr<InstrumentEngine>(new InstrumentEngine(rate));
}

Result<std::size_t> InstrumentEngine::slot_of(std::uint32_t id) const noexcept {
  for (std::size_t i = 0; i < engine_slots; ++i) {
    if (slots_[i].occupied && slots_[i].id == id) return i;
  }
  return std::unexpected(Error::UnknownVoice);
}

// Removes the slot if present and then appends it, so a slot appears at most once and the length
// never passes engine_slots. With order 2, 0, 5, moving 0 gives 2, 5, 0, and moving 7 gives 2, 0,
// 5, 7.
void InstrumentEngine::move_to_end_of_order(std::size_t slot) noexcept {
  std::size_t w = 0;
  for (std::size_t r = 0; r < order_len_; ++r) {
    if (order_[r] != slot) order_[w++] = order_[r];
  }
  order_len_ = w;
  order_[order_len_++] = slot;
}

void InstrumentEngine::reclaim_ended() noexcept {
  if (!piano_bank_) return;
  for (Slot& s : slots_) {
    if (!s.occupied || !s.voice.ended()) continue;
    if (s.voice.piano) s.voice.piano->release(*piano_bank_);
    // An ended voice stays in its slot and is met again on each pass, so this flag keeps its drum
    // sample from being released twice; admit clears it for the next voice.
    if (s.voice.percussion && s.voice.percussion->drum_sample && !s.samples_returned) {
      piano_bank_->release_one(*s.voice.percussion->drum_sample);
      s.samples_returned = true;
    }
  }
}

Result<std::size_t> InstrumentEngine::admit(std::uint32_t id, const VoiceParams& params, std::uint64_t track,
                                            std::uint64_t bus, const instrument::InstrumentProfile& profile,
                                            std::optional<PianoStart> piano, const FamilyPart& family,
                                            std::optional<std::uint32_t> destination) noexcept {
  (void)destination;
  // Only sounding voices block an id; one whose voice has ended may be used again at once.
  for (const Slot& s : slots_) {
    if (s.occupied && !s.voice.ended() && s.id == id) return std::unexpected(Error::DuplicateVoice);
  }
  // Tested before the cast to one byte below, which would turn bus 256 into bus 0.
  if (bus >= engine_buses) return std::unexpected(Error::InvalidParameter);

  staging_.id = id;
  const std::uint8_t status = ModalVoice::construct_into(staging_.voice, params, static_cast<std::uint8_t>(bus),
                                                         profile, family, rate_, now());
  if (status != status_success) {
    const std::optional<Error> e = error_of_status(status);
    return std::unexpected(e ? *e : Error::InvalidParameter);
  }
  staging_.voice.track = track;

  if (piano) {
    if (piano->profile == nullptr) return std::unexpected(Error::InvalidParameter);
    Result<piano::State> state = [&]() -> Result<piano::State> {
      if (piano->pending) return piano::State::pending_profile(*piano->profile, rate_, params.onset());
      if (!piano_bank_) return std::unexpected(Error::NotPrepared);
      return piano::State::with_profile(*piano_bank_, clock_, *piano->profile, rate_, params.onset());
    }();
    if (!state) return std::unexpected(state.error());
    staging_.voice.piano = *state;
  } else {
    staging_.voice.piano.reset();
  }

  if (staging_.voice.ice && !strings_) return std::unexpected(Error::NotPrepared);
  if (staging_.voice.tine && !tine_) return std::unexpected(Error::NotPrepared);

  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < engine_slots; ++i) {
    if (!slots_[i].occupied || slots_[i].voice.ended()) {
      chosen = i;
      break;
    }
  }
  if (!chosen) return std::unexpected(Error::Capacity);

  // Retaining waits until a free slot is certain, so a Capacity refusal leaves no samples held for
  // a voice that never started. After this step nothing can refuse.
  if (staging_.voice.piano && staging_.voice.piano->attached() && !staging_.voice.piano->retained()) {
    if (!piano_bank_) return std::unexpected(Error::NotPrepared);
    if (Result<> r = staging_.voice.piano->retain(*piano_bank_); !r) return std::unexpected(r.error());
  }

  Slot& slot = slots_[*chosen];
  slot.occupied = true;
  slot.id = id;
  slot.samples_returned = false;
  slot.voice = staging_.voice;
  move_to_end_of_order(*chosen);
  return *chosen;
}

namespace {
constexpr std::uint8_t ok = status_success;
std::uint8_t status(Error e) noexcept { return to_status(e); }
}  // namespace

bool InstrumentEngine::any_live() const noexcept {
  for (const Slot& s : slots_) {
    if (s.occupied && !s.voice.ended()) return true;
  }
  return false;
}

// Repeating the call with the same burst succeeds even after the clock has moved, because the
// existing bank is tested first; a different burst is refused, never swapped in. The noise is not
// compared on a repeat.
std::uint8_t InstrumentEngine::prepare_tine(std::span<const double> noise, const blocks::NoiseBurst& burst) {
  if (tine_) return tine_->hammer() == burst ? ok : status(Error::InvalidParameter);
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  auto bank = rhodes::Bank::create(engine_slots, noise, burst, rate_);
  if (!bank) return status(bank.error());
  tine_.emplace(std::move(*bank));
  bursts_ready_ = true;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_strings(const blocks::NoiseBurst& burst) {
  if (strings_) return strings_->thump() == burst ? ok : status(Error::InvalidParameter);
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  // The wave bank is shared with the organ, and whichever is prepared first builds it. Here it is
  // kept even if the ice bank then fails, and a later call reuses it.
  if (!waves_) {
    auto w = WaveBank::create(rate_);
    if (!w) return status(w.error());
    waves_.emplace(std::move(*w));
  }
  auto bank = ice::Bank::create(burst, rate_);
  if (!bank) return status(bank.error());
  strings_.emplace(std::move(*bank));
  bursts_ready_ = true;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_organ_with(const std::optional<blocks::NoiseBurst>& burst) {
  if (organ_) return organ_->burst() == burst ? ok : status(Error::InvalidParameter);
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  auto bank = organ::Bank::with_burst(burst, rate_);
  if (!bank) return status(bank.error());
  // A wave bank built here is kept only when the organ succeeds.
  std::optional<WaveBank> waves;
  if (!waves_) {
    auto w = WaveBank::create(rate_);
    if (!w) return status(w.error());
    waves.emplace(std::move(*w));
  }
  organ_.emplace(std::move(*bank));
  if (waves) waves_.emplace(std::move(*waves));
  drawbars_.emplace();
  wheels_.emplace(organ::Wheels::create(rate_));
  bursts_ready_ = true;
  return ok;
}

std::uint8_t InstrumentEngine::set_track_drawbars(
    std::uint64_t track, const std::optional<std::array<float, drawbar_count>>& levels) noexcept {
  if (track > 5) return status(Error::InvalidParameter);
  if (levels) {
    for (float l : *levels) {
      if (!std::isfinite(l) || l < 0.0f) return status(Error::InvalidParameter);
    }
  }
  if (!drawbars_) return status(Error::NotPrepared);
  // Track 2 uses entry 23; the highest track, 5, uses 26, the last of the 27 entries.
  BusDrawbars& entry = (*drawbars_)[21 + track];
  if (!levels) {
    entry = BusDrawbars{};
    return ok;
  }
  bool routed_live = false;
  for (const Slot& s : slots_) {
    if (s.occupied && !s.voice.ended() && s.voice.track == track) routed_live = true;
  }
  entry.target = *levels;
  // current jumps to the new levels unless an active override already has a sounding voice on the
  // track. In that case only target changes, and current keeps the values it had.
  if (!(entry.active && routed_live)) entry.current = *levels;
  entry.active = true;
  return ok;
}

std::uint8_t InstrumentEngine::prepare_routing(std::uint64_t tracks) noexcept {
  if (clock_ != 0 || any_live()) return status(Error::PreparationAfterStart);
  if (tracks == 0) return status(Error::InvalidParameter);
  routes_ = tracks;
  return ok;
}

// An existing pool counts as success before running is looked at, so repeated calls succeed at any
// time; make is called only when there is no pool yet.
template <typename P, typename Make>
static std::uint8_t prepare_pool(std::optional<P>& pool, bool running, Make make) {
  if (pool) return ok;
  if (running) return status(Error::PreparationAfterStart);
  auto p = make();
  if (!p) return status(p.error());
  pool.emplace(std::move(*p));
  return ok;
}

std::uint8_t InstrumentEngine::prepare_bowed_voices() {
  return prepare_pool(bowed_, clock_ != 0 || any_live(), [&] { return bowed::Pool::create(engine_slots, rate_); });
}
std::uint8_t InstrumentEngine::prepare_partial_voices() {
  return prepare_pool(partials_, clock_ != 0 || any_live(),
                      [&] { return partials::Pool::create(engine_slots, rate_); });
}
std::uint8_t InstrumentEngine::prepare_percussion_voices() {
  return prepare_pool(percussion_, clock_ != 0 || any_live(),
                      [&] { return percussion_voice::Pool::create(engine_slots, rate_); });
}
std::uint8_t InstrumentEngine::prepare_resonator_voices() {
  return prepare_pool(resonator_, clock_ != 0 || any_live(),
                      [&] { return resonator_voice::Pool::make(engine_slots, rate_); });
}

// Refuses even when every voice has ended, since occupied is never cleared: voices are built with
// the time from now(), and moving the clock under them would put those times out of step. A
// non-zero frame also closes the preparations that require clock 0.
std::uint8_t InstrumentEngine::anchor_initial_frame(std::uint64_t frame) noexcept {
  if (clock_ != 0) return status(Error::PreparationAfterStart);
  for (const Slot& s : slots_) {
    if (s.occupied) return status(Error::PreparationAfterStart);
  }
  // Above 2^53 a double cannot hold every whole number, so now() could give two neighbouring
  // frames the same time.
  if (frame >= (std::uint64_t{1} << 53)) return status(Error::InvalidParameter);
  clock_ = frame;
  return ok;
}

void InstrumentEngine::prepare_piano_samples() {
  if (!piano_bank_) piano_bank_.emplace(piano::resources::Bank::create());
}

// The resonator part runs only on the press, judged against the old sustain_, which is why the new
// value is stored last. The tine part runs on every call, press or release.
void InstrumentEngine::set_sustain(bool down) noexcept {
  if (down && !sustain_ && resonator_) {
    for (std::size_t i = 0; i < engine_slots; ++i) {
      Slot& s = slots_[i];
      if (!s.occupied || s.voice.ended() || !s.voice.resonator) continue;
      ResonatorPart& part = *s.voice.resonator;
      if (part.landed && !part.absorbed && resonator_->is_active(i)) {
        resonator_->relift(i);
        part.landed = false;
      }
    }
  }
  const double t = now();
  for (Slot& s : slots_) {
    if (!s.occupied || s.voice.ended() || !s.voice.tine) continue;
    ModalVoice& v = s.voice;
    if (!v.tine->state.set_sustain(down, t)) continue;
    const double ring = v.tine->state.ring_end(t, v.release);
    for (Mode& m : v.modes) {
      if (!std::isfinite(m.end_time)) continue;
      const double later = ring + 0.1;
      // End times only grow. With ring at 2.0 s, a mode ending at 1.5 s is moved to 2.1 s and one
      // ending at 3.0 s is left alone; end_frame has to follow end_time.
      if (later > m.end_time) {
        m.end_time = later;
        m.end_frame = vorn_base::frame_of(later, v.rate);
      }
    }
  }
  sustain_ = down;
}

void InstrumentEngine::finish_routed_block() noexcept {
  std::size_t w = 0;
  for (std::size_t r = 0; r < order_len_; ++r) {
    const Slot& s = slots_[order_[r]];
    if (!s.voice.ended() || s.voice.resonator) order_[w++] = order_[r];
  }
  order_len_ = w;
}

std::optional<piano::resources::PreparedSample> InstrumentEngine::take_retired_piano_sample() noexcept {
  // Reclaiming first offers up the samples of voices that have just ended. At most one sample is
  // returned, so a caller wanting them all calls until it gets none.
  reclaim_ended();
  if (!piano_bank_) return std::nullopt;
  return piano_bank_->take_retired();
}

Result<bool> InstrumentEngine::attach_piano_sources(
    std::uint32_t id, std::array<std::optional<piano::resources::SampleToken>, 2> sources) noexcept {
  const Result<std::size_t> found = slot_of(id);
  if (!found) return std::unexpected(found.error());
  ModalVoice& v = slots_[*found].voice;
  if (v.state != 0) return false;
  if (!piano_bank_) return std::unexpected(Error::NotPrepared);
  if (!v.piano) return std::unexpected(Error::InvalidParameter);
  // The piano state keeps no readable bend, so the voice's own bend stands in.
  Result<piano::State> attached = v.piano->attach(*piano_bank_, clock_, sources, rate_, v.bend);
  if (!attached) return std::unexpected(attached.error());
  // The new state is kept apart until its samples are retained; v.piano is replaced only when both
  // steps have succeeded.
  if (Result<> r = attached->retain(*piano_bank_); !r) return std::unexpected(r.error());
  v.piano = *attached;
  return true;
}

bool InstrumentEngine::has_routed_voice(std::uint64_t track) const noexcept {
  for (const Slot& s : slots_) {
    if (s.occupied && s.voice.track == track) return true;
  }
  return false;
}

bool InstrumentEngine::queue_damper(std::uint32_t leader, std::uint8_t value) noexcept {
  if (damper_len_ >= damper_queue_capacity) return false;
  dampers_[damper_len_++] = DamperQueueEvent{leader, value};
  return true;
}

// Applies events in the order queued and empties the queue up front. The result counts events, not
// followers: one event reaching three followers adds 1, and events with no follower or no
// resonator pool still count.
std::size_t InstrumentEngine::land_followers() noexcept {
  const std::size_t n = damper_len_;
  damper_len_ = 0;
  if (!resonator_) return n;
  for (std::size_t k = 0; k < n; ++k) {
    const DamperQueueEvent ev = dampers_[k];
    for (std::size_t i = 0; i < engine_slots; ++i) {
      Slot& s = slots_[i];
      if (!s.occupied || !s.voice.resonator || s.voice.resonator->damper_owner != ev.leader) continue;
      ResonatorPart& part = *s.voice.resonator;
      resonator_voice::Slot& entry = resonator_->slot(i);
      if (ev.value == 0) {
        // A second release on a follower already down does nothing, so its release is not
        // restarted, until set_sustain lifts it and clears landed.
        if (!part.landed) {
          entry.release(part.release_t60, part.release_lift);
          part.landed = true;
          part.pending = true;
        }
      } else {
        // A cut has no such test: it stops the pool entry outright, and absorbed keeps set_sustain
        // from lifting it later.
        entry.stop();
        part.absorbed = true;
        part.kind = 1;
      }
    }
  }
  return n;
}

}  // namespace vorn_dsp

namespace vorn_dsp {

std::uint8_t InstrumentEngine::prepare_organ_destinations_with(std::size_t, const organ_cabinet::Profile&,
                                                               std::uint64_t) {
  return to_status(Error::InvalidParameter);
}
std::expected<std::optional<blocks::PreparedBurst>, RebindRefusal> InstrumentEngine::rebind_bus(
    std::uint64_t, std::optional<blocks::PreparedBurst> burst) noexcept {
  return std::unexpected(RebindRefusal{Error::InvalidParameter, std::move(burst)});
}
void InstrumentEngine::advance_voice_clocks() noexcept {}

}  // namespace vorn_dsp
