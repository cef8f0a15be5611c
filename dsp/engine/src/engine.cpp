/*
 * Keeps the engine's voices in a fixed array of slots, from admission through pedal and damper
 * changes to the end of a block. A voice is built in a staging slot, checked there, and copied
 * into a free slot once nothing can refuse it. An ended voice leaves the start order when a block
 * finishes, but its slot stays marked occupied until another admission takes it. Admission, the
 * pedal and sample attachment require that no frames are rendered past the clock, and finishing a
 * block restores that state even after a partial one. Damper moves are queued by leader id and
 * applied to the followers together.
 */
#include "dsp/engine/src/engine.h"

#include <cmath>
#include <new>
#include <variant>

#include "base/src/frame_of.h"
#include "base/src/invariant.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp {

InstrumentEngine::InstrumentEngine(const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate), max_frames_(spec.max_frames), live_block_(std::make_unique<track_render::TrackBlockCache>()) {
  for (Slot& s : slots_) s.voice = ModalVoice::idle(spec);
  staging_.voice = ModalVoice::idle(spec);
}

// Defaulted here because the header only forward-declares TrackBlockCache, and destroying the
// unique_ptr to it needs the complete type.
InstrumentEngine::~InstrumentEngine() = default;

void InstrumentEngine::expect_between_blocks() const noexcept {
  // With the clock at 1000 and frames rendered up to 1064, a change now would miss 64 frames
  // already computed from the old state.
  VORN_INVARIANT(rendered_until_ <= clock_, "a voice changed inside a block already rendered ahead");
}

Result<std::unique_ptr<InstrumentEngine>> InstrumentEngine::boxed(const vorn_base::ProcessSpec& spec) {
  // The rate is refused as an ordinary error before anything is allocated, while a bad block size
  // is treated as a broken precondition.
  if (!usable_rate(spec.rate)) return std::unexpected(Error::InvalidSampleRate);
  VORN_INVARIANT(spec.max_frames >= 1 && spec.max_frames <= vorn_base::ProcessSpec::engine_block,
                 "an engine block fits the engine's buffers");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<InstrumentEngine>(new InstrumentEngine(spec));
}

std::size_t InstrumentEngine::slot_bytes() noexcept { return sizeof(Slot); }

Result<std::size_t> InstrumentEngine::slot_of(std::uint32_t id) const noexcept {
  for (std::size_t i = 0; i < topology::slots; ++i) {
    // A slot never used still has the default id 0, so without the occupied test a lookup of id 0
    // would match it.
    if (slots_[i].occupied && slots_[i].id == id) return i;
  }
  return std::unexpected(Error::UnknownVoice);
}

// Compacts the order in place and then appends. With order 4, 7, 2 and slot 7 the result is 4, 2,
// 7. A reused slot may still be listed from its ended voice; removing it first keeps every slot
// listed at most once, so the length cannot pass the array's size.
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
    // The flag makes the drum sample go back only once, since an ended voice stays in its slot and
    // is met again on later passes. Admission clears it for the next voice.
    if (s.voice.percussion && s.voice.percussion->drum_sample && !s.samples_returned) {
      piano_bank_->release_one(*s.voice.percussion->drum_sample);
      s.samples_returned = true;
    }
  }
}

const blocks::NoiseBurst* InstrumentEngine::reference_burst(std::size_t bus,
                                                             const blocks::NoiseBurst* fallback) const noexcept {
  if (bursts_ready_ && bursts_[bus]) return &bursts_[bus]->burst;
  return fallback;
}

void InstrumentEngine::set_bus_scope(std::size_t bus, std::uint8_t kind, const scope::ScopeProfile& profile) noexcept {
  VORN_INVARIANT(scopes_, "bus scopes prepared for a tine or strings voice");
  std::optional<BusScope>& entry = (*scopes_)[bus];
  // The first voice on a bus fixes the scope; later calls leave it and its start block as they
  // are.
  if (entry) return;
  entry.emplace(BusScope{kind, scope::Scope(profile)});
  // Bit b stands for bus b, so bus 3 sets the value 8. It must be set together with the entry,
  // because frames walk only the marked buses.
  scope_buses_ |= std::uint32_t{1} << bus;
  entry->scope.start_block = clock_ / scope::ring_frames;
}

Result<std::size_t> InstrumentEngine::admit(std::uint32_t id, const VoiceParams& params, vorn_base::TrackIndex track,
                                            std::uint64_t bus, const instrument::InstrumentProfile& profile,
                                            std::optional<PianoStart> piano, const FamilyPart& family,
                                            std::optional<std::uint32_t> destination) noexcept {
  expect_between_blocks();
  for (const Slot& s : slots_) {
    // Only a voice that has not ended blocks its id, so an id can be used again as soon as its
    // voice has ended.
    if (s.occupied && !s.voice.ended() && s.id == id) return std::unexpected(Error::DuplicateVoice);
  }
  // The starts check the bus first; a stray one must not index the bus tables.
  if (bus >= topology::buses) return std::unexpected(Error::InvalidParameter);
  const std::size_t b = static_cast<std::size_t>(bus);

  staging_.id = id;
  // The large family states are built in the staged entries, so a refusal further down leaves the
  // slots' own states alone.
  const PartEntries entries{&staged_.tine, &staged_.strings, &staged_.organ};
  const std::uint8_t status = ModalVoice::construct_into(staging_.voice, params, static_cast<std::uint8_t>(bus),
                                                         profile, family, spec(), now(), entries);
  if (status != status_success) {
    const std::optional<Error> e = error_of_status(status);
    // A status with no matching Error is still a refusal and is reported as InvalidParameter.
    return std::unexpected(e ? *e : Error::InvalidParameter);
  }
  ModalVoice& v = staging_.voice;
  v.track = track.value;
  v.organ_destination.reset();

  if (piano) {
    if (piano->profile == nullptr) return std::unexpected(Error::InvalidParameter);
    // A pending start needs no sample bank yet, as its samples come later through
    // attach_piano_sources. Any other start needs the bank now.
    Result<piano::State> state = [&]() -> Result<piano::State> {
      if (piano->pending) return piano::State::pending_profile(*piano->profile, spec(), params.onset);
      if (!piano_bank_) return std::unexpected(Error::NotPrepared);
      return piano::State::with_profile(*piano_bank_, clock_, *piano->profile, spec(), params.onset);
    }();
    if (!state) return std::unexpected(state.error());
    v.piano = &staged_.piano.emplace(std::move(*state));
  }

  // A voice renders as its first family, but every family it holds state of
  // checks and places that state.
  const family::Kind kind = family::of(v);
  for (const family::Row& row : family::table) {
    if (row.admits == nullptr || !row.holds(v)) continue;
    if (Result<> r = row.admits(*this, v, b); !r) return std::unexpected(r.error());
  }

  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < topology::slots; ++i) {
    // The lowest index wins: with slots 0 and 1 sounding and slot 2 ended, slot 2 is taken even if
    // slot 3 was never used.
    if (!slots_[i].occupied || slots_[i].voice.ended()) {
      chosen = i;
      break;
    }
  }
  if (!chosen) return std::unexpected(Error::Capacity);

  // Activated only after a slot is found, so a full engine does not switch a destination on for a
  // voice it refuses.
  if (destination) {
    if (!destinations_) return std::unexpected(Error::NotPrepared);
    if (Result<> r = destinations_->activate(*destination, clock_); !r) return std::unexpected(r.error());
    v.organ_destination = *destination;
  }

  // The last step that can fail. Samples are retained only when a slot is certain, and no return
  // after this point could leave them held without a voice.
  if (v.piano && v.piano->attached() && !v.piano->retained()) {
    if (!piano_bank_) return std::unexpected(Error::NotPrepared);
    if (Result<> r = v.piano->retain(*piano_bank_); !r) return std::unexpected(r.error());
  }

  Slot& slot = slots_[*chosen];
  slot.occupied = true;
  slot.id = id;
  slot.samples_returned = false;
  slot.family = kind;
  slot.voice = v;
  move_to_end_of_order(*chosen);
  // The copied voice still refers to the staged states. Placing must happen before the next
  // admission, which builds over them.
  for (const family::Row& row : family::table) {
    if (row.place != nullptr && row.holds(slot.voice)) row.place(*this, *chosen);
  }
  return *chosen;
}

bool InstrumentEngine::any_live() const noexcept {
  for (const Slot& s : slots_) {
    if (s.occupied && !s.voice.ended()) return true;
  }
  return false;
}

void InstrumentEngine::set_sustain(bool down) noexcept {
  expect_between_blocks();
  // Only the change from up to down lifts dampers; a repeated down message does nothing here. That
  // is why sustain_ is written at the very end.
  if (down && !sustain_ && resonator_) {
    for (std::size_t i = 0; i < topology::slots; ++i) {
      Slot& s = slots_[i];
      if (!s.occupied || s.voice.ended() || !s.voice.resonator) continue;
      ResonatorPart& part = *s.voice.resonator;
      if (part.landed && !part.absorbed && resonator_->is_active(i)) {
        resonator_->relift(i);
        // Clearing this lets the next release event from the leader land again, since
        // land_followers skips a part that has already landed.
        part.landed = false;
      } else if (part.damper_owner != 0 && !part.absorbed) {
        // A key-up still waiting for a strike scheduled ahead: the pedal
        // holds its damper off.
        resonator_->relift(i);
      }
    }
  }
  const double t = now();
  for (Slot& s : slots_) {
    if (!s.occupied || s.voice.ended() || !s.voice.tine) continue;
    ModalVoice& v = s.voice;
    if (!v.tine->state.set_sustain(down, t)) continue;
    const double ring = v.tine->state.ring_end(t, v.release);
    const double later = ring + 0.1;
    for (std::size_t i = 0; i < v.modes.size(); ++i) {
      Mode& m = v.modes[i];
      // Ends only ever move later. If the ring ends at 2.0 s, later is 2.1 s: a mode ending at 1.5
      // s moves to 2.1 s, and one ending at 3.0 s or never is left alone.
      if (!std::isfinite(m.end_time) || !(later > m.end_time)) continue;
      m.end_time = later;
      m.end_frame = vorn_base::frame_of(later, v.rate);
      // The tine renderer stops its sources at their own copy of the end.
      if (i < rhodes::source_count) v.tine->sources[i].stop_frame = m.end_frame;
    }
  }
  sustain_ = down;
}

void InstrumentEngine::finish_routed_block() noexcept {
  // A block left partway (a failed frame) gives up what it rendered ahead:
  // its voices stay that far ahead, and changes are welcome again.
  rendered_until_ = std::min(rendered_until_, clock_);
  // Also pulled back to the clock, so that a mark left from an abandoned block does not announce
  // frames that were never reached.
  block_end_mark_ = std::min(block_end_mark_, clock_);
  live_block_->block_length = 0;
  for (std::size_t i = 0; i < topology::slots; ++i) {
    Slot& s = slots_[i];
    if (!s.occupied || s.voice.ended()) continue;
    const bool resonator = s.voice.resonator && resonator_;
    // True while a voice that has not ended names this one as its damper owner. Slots are visited
    // in index order, so a follower in a higher slot that ends in this same pass still counts for
    // its leader until the next call.
    bool followed = false;
    if (resonator)
      for (const Slot& o : slots_)
        followed = followed || (o.occupied && !o.voice.ended() && o.voice.resonator &&
                                o.voice.resonator->damper_owner == s.id);
    s.voice.end_if_spent(resonator ? &resonator_->slot(i) : nullptr, followed);
  }
  // An ended voice hands on no frame, raises no damper event and takes no
  // fold, whatever its family: the order keeps only voices that can, so the
  // ones left keep their relative order and a spent engine is quiet.
  std::size_t w = 0;
  for (std::size_t r = 0; r < order_len_; ++r) {
    if (!slots_[order_[r]].voice.ended()) order_[w++] = order_[r];
  }
  order_len_ = w;
}

std::optional<piano::resources::PreparedSample> InstrumentEngine::take_retired_piano_sample() noexcept {
  reclaim_ended();
  if (!piano_bank_) return std::nullopt;
  return piano_bank_->take_retired();
}

Result<bool> InstrumentEngine::attach_piano_sources(
    std::uint32_t id, std::array<std::optional<piano::resources::SampleToken>, 2> sources) noexcept {
  expect_between_blocks();
  const Result<std::size_t> found = slot_of(id);
  if (!found) return std::unexpected(found.error());
  ModalVoice& v = slots_[*found].voice;
  // Samples can arrive after the voice has been released or has ended. That is reported as false,
  // not as an error.
  if (v.state != VoiceState::Sounding) return false;
  if (!piano_bank_) return std::unexpected(Error::NotPrepared);
  if (!v.piano) return std::unexpected(Error::InvalidParameter);
  // The piano state keeps no readable bend, so the voice's own bend stands in.
  Result<piano::State> attached = v.piano->attach(*piano_bank_, clock_, sources, spec(), v.bend);
  if (!attached) return std::unexpected(attached.error());
  // Retained on the new state before it replaces the old one, so a failure leaves the voice
  // without a half-attached state.
  if (Result<> r = attached->retain(*piano_bank_); !r) return std::unexpected(r.error());
  *v.piano = std::move(*attached);
  return true;
}

bool InstrumentEngine::queue_damper(std::uint32_t leader, std::uint8_t value) noexcept {
  // A full queue is left unchanged and the event is refused, so the caller must look at the
  // result.
  if (damper_len_ >= damper_queue_capacity) return false;
  dampers_[damper_len_++] = DamperQueueEvent{leader, value};
  return true;
}

std::size_t InstrumentEngine::land_followers() noexcept {
  const std::size_t n = damper_len_;
  // Emptied before the resonator check, so events do not pile up when there is no pool. The
  // returned number counts events taken, not followers changed.
  damper_len_ = 0;
  if (!resonator_) return n;
  for (std::size_t k = 0; k < n; ++k) {
    const DamperQueueEvent ev = dampers_[k];
    for (std::size_t i = 0; i < topology::slots; ++i) {
      Slot& s = slots_[i];
      // Owner 0 means no leader: an event for id 0 must not land on every
      // voice that follows nobody.
      if (!s.occupied || !s.voice.resonator || s.voice.resonator->damper_owner == 0 ||
          s.voice.resonator->damper_owner != ev.leader) {
        continue;
      }
      ResonatorPart& part = *s.voice.resonator;
      resonator_voice::Slot& entry = resonator_->slot(i);
      if (ev.value == 0) {
        // A second release does nothing until the pedal clears landed, so the follower's decay is
        // not started twice.
        if (!part.landed) {
          entry.release(part.release_t60, part.release_lift);
          part.landed = true;
          part.pending = true;
        }
      } else {
        // A cut applies whether or not the release has landed. Events run in queue order, so a
        // release followed by a cut from one leader ends with the follower stopped. Marking it
        // absorbed keeps set_sustain from lifting it again.
        entry.stop();
        part.absorbed = true;
        part.kind = 1;
      }
    }
  }
  return n;
}

}  // namespace vorn_dsp
