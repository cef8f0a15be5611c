// The seven family starts: each checks its arguments, builds the modal
// profile, admits the voice and then attaches the family's extra state (pool
// entry, followers, open strings, pedal). Nothing runs after a refused
// admission, so a refusal leaves every slot and pool entry as it was. Audio
// thread only; nothing here allocates.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/process_spec.h"
#include "base/src/pitch.h"
#include "base/src/frame_of.h"
#include "base/src/invariant.h"
#include "base/src/seed.h"
#include "dsp/engine/src/engine.h"

namespace vorn_dsp {

namespace {

// Stored in a voice's eight-bit open_strings field when no bank was taken; real bank indices are
// cast to the same type, so they must stay below 255.
constexpr std::uint8_t no_open_strings = 255;
// Stands for a note that ResonatorProfile::key maps to no key; follow_resonator_key never makes
// voices follow on this value.
constexpr std::uint8_t no_key = 255;
// The multiplier is odd, so distinct keys give distinct 64-bit terms, and two drums hit on the
// same frame still feed different values to the seed. Key 0 contributes nothing but the frame.
constexpr std::uint64_t percussion_seed_multiplier = 0xD1B54A32D192ED03ull;


// The low half of the SplitMix64 finaliser of x.
std::uint32_t voice_noise_seed(std::uint64_t x) noexcept {
  return static_cast<std::uint32_t>(vorn_base::splitmix64(x) & 0xFFFFFFFFull);
}

// Clamps where a plain cast would wrap: 4294967301 becomes 4294967295, not 5, so an oversized bus
// cannot pass for a small one.
std::uint32_t saturate_u32(std::uint64_t x) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max()));
}

// When a released tine voice let go of its key: the start of its ring or of
// its release segment.
double tine_release_time(const rhodes::State& tine) noexcept {
  // The order matters: a ring start wins over a release segment, and a tine with neither falls
  // back to its onset.
  if (tine.ring_mode != rhodes::RingMode::None) return tine.ring_start;
  if (tine.release_segment) return tine.release_segment->start;
  return tine.onset;
}

}  // namespace

bool InstrumentEngine::routable(vorn_base::TrackIndex track, std::uint64_t bus) const noexcept {
  return bus < topology::buses && track.value < routes_;
}

std::uint64_t InstrumentEngine::frame_at(double seconds) const noexcept { return vorn_base::frame_of(seconds, rate_); }

// The tine bank, hammer burst and bus scope are not checked here; those checks are in the tine row
// of the family table, which can refuse with NotPrepared or InvalidParameter.
Result<> InstrumentEngine::start_tine(std::uint32_t id, const VoiceParams& params,
                                      const rhodes::TineProfile& profile, vorn_base::TrackIndex track,
                                      std::uint64_t bus) noexcept {
  reclaim_ended();
  if (!routable(track, bus) || !profile.valid()) return std::unexpected(Error::InvalidParameter);
  const instrument::InstrumentProfile modal = instrument::InstrumentProfile::tine(profile);
  const Result<std::size_t> slot =
      admit(id, params, track, bus, modal, std::nullopt, TineFamily{&profile, params.velocity});
  if (!slot) return std::unexpected(slot.error());
  ModalVoice& v = slots_[*slot].voice;
  v.note = params.note;
  // A voice that starts while the pedal is already down has to learn of it here, from its onset
  // on.
  v.tine->state.set_sustain(sustain_, params.onset);
  // Runs after the note is stored, because the cut finds older voices by comparing their note with
  // this one's.
  cut_same_key_tines(*slot);
  return {};
}

// Shortens released tines of the same note, track and bus. The cut falls at the later of the new
// onset and the old release: with an onset at 4.0 s, a voice released at 3.2 s is cut at 4.0 s,
// and one released at 4.1 s at 4.1 s.
void InstrumentEngine::cut_same_key_tines(std::size_t slot) noexcept {
  const ModalVoice& fresh = slots_[slot].voice;
  for (std::size_t i = 0; i < topology::slots; ++i) {
    if (i == slot || !slots_[i].occupied) continue;
    ModalVoice& v = slots_[i].voice;
    if (v.ended() || !v.tine || v.bus != fresh.bus || v.track != fresh.track || !(v.note == fresh.note)) continue;
    const rhodes::State& tine = v.tine->state;
    // Only a released voice is cut; a held key keeps sounding beside the new one.
    if (v.state != VoiceState::Released || tine.stopped || tine.rung_out) continue;
    const double cut = std::max(fresh.onset, tine_release_time(tine));
    // A cut only ever moves earlier, so a later strike cannot lengthen a voice that an earlier
    // strike has already shortened.
    if (!(cut < v.tine_cut)) continue;
    v.tine_cut = cut;
    // The tine renderer stops each source at its stop frame.
    const std::uint64_t frame = frame_at(cut);
    for (std::size_t m = 0; m < instrument::mode_count; ++m) {
      Mode& mode = v.modes[m];
      // End time and end frame describe the same instant and change together; a mode that already
      // ends sooner keeps both.
      if (cut < mode.end_time) {
        mode.end_time = cut;
        mode.end_frame = frame;
      }
      // Just the first source_count modes have a tine source. The minimum keeps a stop frame that
      // is already earlier than the cut.
      if (m < rhodes::source_count) {
        rhodes::Source& source = v.tine->sources[m];
        source.stop_frame = std::min(source.stop_frame, frame);
      }
    }
  }
}

// Starts modal, partials and bowed voices. Organ profiles are refused because they need the checks
// in start_organ_profile.
Result<> InstrumentEngine::start_profile(std::uint32_t id, const VoiceParams& params,
                                         const instrument::InstrumentProfile& profile, vorn_base::TrackIndex track,
                                         std::uint64_t bus) noexcept {
  reclaim_ended();
  if (!routable(track, bus) || profile.organ) return std::unexpected(Error::InvalidParameter);
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    const bool enabled = ((profile.mode_mask >> i) & 1u) != 0;
    // Wave tables are demanded only for modes that are switched on: a mask of binary 101 looks at
    // modes 0 and 2, and a table waveform in mode 1 is ignored.
    if (enabled && profile.modes[i].waveform != instrument::computed_sine && !waves_) {
      return std::unexpected(Error::NotPrepared);
    }
  }
  // Partials take precedence: if a profile carries both, its bowed part is neither validated nor
  // started. The pools are checked before admission, since nothing may fail once the slot is
  // taken.
  if (profile.partials) {
    if (!profile.partials->valid()) return std::unexpected(Error::InvalidParameter);
    if (!partials_) return std::unexpected(Error::NotPrepared);
  } else if (profile.bowed) {
    if (!profile.bowed->valid()) return std::unexpected(Error::InvalidParameter);
    if (!bowed_) return std::unexpected(Error::NotPrepared);
  }
  const Result<std::size_t> slot = admit(id, params, track, bus, profile, std::nullopt, std::monostate{});
  if (!slot) return std::unexpected(slot.error());
  ModalVoice& v = slots_[*slot].voice;
  v.note = params.note;
  const double frequency = vorn_base::hz_of_note(params.note);
  if (profile.partials) {
    // Pool entries share the slot's index, so the entry is known only after admission.
    if (*slot < partials_->size()) (*partials_)[*slot].start(*profile.partials, frequency, params.onset);
  } else if (profile.bowed) {
    if (*slot < bowed_->size()) (*bowed_)[*slot].start(*profile.bowed, frequency, params.onset);
  } else if (v.ladder) {
    v.ladder->legato_base = params.note;
  }
  return {};
}

Result<> InstrumentEngine::start_sampled(std::uint32_t id, const VoiceParams& params,
                                         const piano::SampledProfile& profile, bool pending,
                                         vorn_base::TrackIndex track, std::uint64_t bus) noexcept {
  reclaim_ended();
  if (!routable(track, bus) || !profile.valid()) return std::unexpected(Error::InvalidParameter);
  // Without the pending flag admission makes the same check.
  if (pending && !piano_bank_) return std::unexpected(Error::NotPrepared);
  const instrument::InstrumentProfile modal = instrument::InstrumentProfile::sampled(profile);
  // The recording travels in the PianoStart argument, not as a family, which is why the last
  // argument is empty.
  const Result<std::size_t> slot =
      admit(id, params, track, bus, modal, PianoStart{&profile, pending}, std::monostate{});
  if (!slot) return std::unexpected(slot.error());
  slots_[*slot].voice.note = params.note;
  return {};
}

Result<> InstrumentEngine::start_strings(std::uint32_t id, const VoiceParams& params,
                                         const instrument::InstrumentProfile& profile,
                                         const ice::StringProfile& strings, vorn_base::TrackIndex track,
                                         std::uint64_t bus) noexcept {
  reclaim_ended();
  constexpr std::uint32_t string_modes = 0x1FFu;  // eight strings and the thump
  constexpr std::uint8_t last_table = 3;
  // The mask must match exactly; 0x1FE, with one string switched off, is refused as well.
  if (!routable(track, bus) || profile.organ || profile.mode_mask != string_modes) {
    return std::unexpected(Error::InvalidParameter);
  }
  for (std::size_t i = 0; i < thump_mode; ++i) {
    if (profile.modes[i].waveform > last_table) return std::unexpected(Error::InvalidParameter);
  }
  // The thump follows the opposite rule to the strings: it must be the computed sine, where each
  // string must name a table from 0 to 3.
  if (profile.modes[thump_mode].waveform != instrument::computed_sine || !strings.valid()) {
    return std::unexpected(Error::InvalidParameter);
  }
  const Result<std::size_t> slot = admit(id, params, track, bus, profile, std::nullopt, StringsFamily{&strings});
  if (!slot) return std::unexpected(slot.error());
  slots_[*slot].voice.note = params.note;
  return {};
}

Result<> InstrumentEngine::start_resonator(std::uint32_t id, const VoiceParams& params,
                                           const resonator_voice::ResonatorProfile& profile,
                                           const resonator_piano::Tables& tables, vorn_base::TrackIndex track,
                                           std::uint64_t bus) noexcept {
  reclaim_ended();
  if (!routable(track, bus) || !profile.valid()) return std::unexpected(Error::InvalidParameter);
  if (!resonator_) return std::unexpected(Error::NotPrepared);
  // Building the chain can fail, so it is done before admission; a failure here returns with no
  // slot taken.
  const Result<resonator_voice::Chain> chain = resonator_voice::Chain::make(profile, spec());
  if (!chain) return std::unexpected(chain.error());
  const instrument::InstrumentProfile modal = instrument::InstrumentProfile::resonator(profile);
  const ResonatorFamily family{static_cast<float>(profile.damper), static_cast<float>(profile.lift)};
  const Result<std::size_t> slot = admit(id, params, track, bus, modal, std::nullopt, family);
  if (!slot) return std::unexpected(slot.error());

  ModalVoice& v = slots_[*slot].voice;
  v.note = params.note;
  const std::optional<std::uint8_t> key = resonator_voice::ResonatorProfile::key(params.note);
  // The key has to be in place before follow_resonator_key, which reads it from the slot and not
  // from an argument.
  v.resonator->key = key.value_or(no_key);
  follow_resonator_key(*slot, id, frame_at(params.onset));

  // Set first, so that a voice without sympathy, or one that finds every bank busy for others,
  // still holds a defined value and starts without open strings.
  v.resonator->open_strings = no_open_strings;
  if (profile.sympathy > 0.0) {
    if (const std::optional<std::size_t> bank = take_open_strings(track, bus, profile, tables)) {
      v.resonator->open_strings = static_cast<std::uint8_t>(*bank);
    }
  }

  const std::uint64_t onset_frame = frame_at(params.onset);
  // The seed depends only on onset frame and key, so the same note at the same frame gets the same
  // noise on each run. A note without a key uses the frame alone.
  const std::uint64_t key_term = key ? std::uint64_t{*key} * vorn_base::golden_gamma : 0;
  resonator_->start(*slot, tables, key, voice_noise_seed(onset_frame ^ key_term), static_cast<float>(profile.velocity),
                    static_cast<float>(profile.hardness), static_cast<float>(profile.felt),
                    static_cast<float>(profile.centre), *chain);
  return {};
}

// Hands the dampers of earlier voices on the same key, track and bus to the new voice, named by
// id. Each match gets the new owner; what is scheduled on its pool entry first depends on where
// its damper stands.
void InstrumentEngine::follow_resonator_key(std::size_t slot, std::uint32_t id, std::uint64_t onset) noexcept {
  ModalVoice& fresh = slots_[slot].voice;
  const std::uint8_t key = fresh.resonator->key;
  bool followers = false;
  // A strike is started ahead of its onset. Until the key goes down again
  // the earlier note's damper does what it would without it: lifted then,
  // not at the start, or a note struck again rings on undamped between its
  // key-up and the next strike and every strike builds on the last.
  const auto ahead = [this](std::uint64_t frame) {
    // Turns an absolute frame into a delay from the clock: with the clock at 900, frame 1000 gives
    // 100 and frame 800 gives 0. Delays too long for 32 bits are clamped.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(frame > clock_ ? frame - clock_ : 0, UINT32_MAX));
  };
  for (std::size_t i = 0; i < topology::slots; ++i) {
    if (i == slot || !slots_[i].occupied) continue;
    ModalVoice& v = slots_[i].voice;
    if (v.ended() || !v.resonator) continue;
    ResonatorPart& part = *v.resonator;
    // A reused id no longer names the leader this voice followed.
    if (part.damper_owner == id) part.damper_owner = 0;
    // Placed after the owner reset above, so stale ids are cleared even when the new note has no
    // key.
    if (key == no_key) continue;
    if (part.absorbed || v.track != fresh.track || v.bus != fresh.bus || part.key != key) continue;
    if (!resonator_->is_active(i)) continue;
    resonator_voice::Slot& entry = resonator_->slot(i);
    // This damper is already down, so it needs only the lift at the new strike. In the branch
    // below, with the clock at 1000, a damper due at 1200 and an onset at 1500, the release is set
    // 200 frames ahead and the lift 500. With the pedal down, or a damper due at or after the
    // onset, neither is scheduled.
    if (part.landed) {
      entry.relift_after(ahead(onset));
      part.landed = false;
    } else if (!sustain_ && part.damper_frame < onset) {
      // Its key comes up before the new strike: with a damper owner the
      // note would wait for the new note's key-up.
      entry.release_after(ahead(part.damper_frame), part.release_t60, part.release_lift);
      entry.relift_after(ahead(onset));
    }
    part.damper_owner = id;
    followers = true;
  }
  if (followers) fresh.resonator->has_followers = true;
}

// Finds the open-string bank for a track and bus. Voices of the same pair share one bank; the
// result is empty when there are no banks or all are busy for other pairs.
std::optional<std::size_t> InstrumentEngine::take_open_strings(vorn_base::TrackIndex track, std::uint64_t bus,
                                                               const resonator_voice::ResonatorProfile& profile,
                                                               const resonator_piano::Tables& tables) noexcept {
  if (open_strings_.empty()) return std::nullopt;
  const open_strings::Assignment wanted{vorn_base::narrow(track), saturate_u32(bus)};
  std::optional<std::size_t> chosen;
  // Needs its own pass before the search for a spare: if bank 0 is free and bank 1 already serves
  // this pair, bank 1 must win, or the pair would end up with two.
  for (std::size_t i = 0; i < open_strings_.size() && !chosen; ++i) {
    if (open_strings_[i].assignment == wanted) chosen = i;
  }
  for (std::size_t i = 0; i < open_strings_.size() && !chosen; ++i) {
    if (!open_strings_[i].assignment || !open_strings_[i].busy) chosen = i;
  }
  if (!chosen) return std::nullopt;
  open_strings::Bank& bank = open_strings_[*chosen];
  // A bank that changes hands is cleared before it takes the new assignment, so it does not carry
  // over its former pair's state.
  if (bank.assignment != wanted) {
    bank.clear();
    bank.assignment = wanted;
  }
  // Tables are compared by address, so a bank is retuned only when a note brings a different table
  // object.
  if (bank.tables() != &tables) bank.tune(tables);
  // The bank is shared, so the latest note with sympathy sets level and baseline for the notes
  // already using it too.
  bank.level = static_cast<float>(profile.sympathy);
  bank.baseline = static_cast<float>(profile.baseline);
  return chosen;
}

Result<> InstrumentEngine::start_percussion(std::uint32_t id, const VoiceParams& params,
                                            const percussion_voice::PercussionProfile& profile,
                                            vorn_base::TrackIndex track, std::uint64_t bus) noexcept {
  reclaim_ended();
  if (!routable(track, bus) || !profile.valid()) return std::unexpected(Error::InvalidParameter);
  if (!percussion_) return std::unexpected(Error::NotPrepared);
  const piano::resources::Slot* sample = nullptr;
  // A missing bank or sample is no error; the pointer stays null and the hit is synthesized.
  if (profile.sample && piano_bank_) sample = piano_bank_->drum_sample(profile.sample->sample);
  const instrument::InstrumentProfile modal = instrument::InstrumentProfile::percussion(profile);
  const Result<std::size_t> slot = admit(id, params, track, bus, modal, std::nullopt, &profile);
  if (!slot) return std::unexpected(slot.error());

  // A sample that cannot be retained is not played: the hit synthesizes alone.
  const bool held = sample != nullptr && sample->sample && piano_bank_->retain_one(profile.sample->sample).has_value();
  std::optional<percussion_voice::SampleHit> hit;
  if (held) {
    const sample::Pcm& pcm = sample->sample->pcm;
    hit = percussion_voice::SampleHit{&*profile.sample, pcm.frames(), pcm.channels() == 2};
  }
  const std::uint64_t onset_frame = frame_at(params.onset);
  const std::uint32_t seed = voice_noise_seed(onset_frame ^ (std::uint64_t{profile.key} * percussion_seed_multiplier));
  percussion_->start(*slot, profile.pad ? &*profile.pad : nullptr, hit, seed, static_cast<float>(profile.velocity));
  // The sequence number orders hits that fall on the same frame; strike_percussion_at uses it to
  // decide which one chokes the other.
  const std::uint64_t sequence = percussion_->admit(onset_frame);
  // Without this, strike_percussion_at would return early and miss the hit: if the next strike was
  // frame 960 and this onset is 480, the mark moves to 480.
  next_strike_ = std::min(next_strike_, onset_frame);

  ModalVoice& v = slots_[*slot].voice;
  v.note = params.note;
  v.percussion->sequence = sequence;
  v.percussion->choke_group = profile.choke;
  // Recorded only when the retain succeeded, so the voice never names a sample it does not hold.
  if (held) v.percussion->drum_sample = profile.sample->sample;
  return {};
}

Result<> InstrumentEngine::start_organ_profile(std::uint32_t id, const VoiceParams& params,
                                               const instrument::InstrumentProfile& profile, bool destination,
                                               std::uint32_t destination_index, vorn_base::TrackIndex track,
                                               std::uint64_t bus) noexcept {
  reclaim_ended();
  if (bus >= topology::buses) return std::unexpected(Error::InvalidParameter);
  // A destination voice is checked against its own index instead of the route count, and once
  // destinations exist it must use their bus.
  if (destination) {
    if (track.value != destination_index) return std::unexpected(Error::InvalidParameter);
    if (destinations_ && bus != destinations_bus_) return std::unexpected(Error::InvalidParameter);
  } else if (track.value >= routes_) {
    return std::unexpected(Error::InvalidParameter);
  }
  if (!profile.organ || !profile.organ->valid(profile.mode_mask)) return std::unexpected(Error::InvalidParameter);
  if (profile.contacts && !profile.contacts->valid()) return std::unexpected(Error::InvalidParameter);
  const Result<std::size_t> slot =
      admit(id, params, track, bus, profile, std::nullopt, std::monostate{},
            destination ? std::optional<std::uint32_t>(destination_index) : std::nullopt);
  if (!slot) return std::unexpected(slot.error());
  slots_[*slot].voice.note = params.note;
  return {};
}

// Strikes each waiting hit whose onset has come by frame a and settles who chokes whom. For onsets
// 100 and 200 on one pad, the call at 100 strikes the first and leaves 200 as the next strike; the
// call at 200 chokes the first at frame 200.
void InstrumentEngine::strike_percussion_at(std::uint64_t a) noexcept {
  if (!percussion_ || a < next_strike_) return;
  // Ahead of the clock (a prepared block), voices that end before the frame
  // take no part.
  const bool ahead = a > clock_;
  // The time of the frame before a. At 48000 Hz and frame 480 that is about 9.98 ms, so a voice
  // ending at 5 ms is left out.
  const double horizon = (static_cast<double>(a) - 1.0) / rate_;
  const auto takes_part = [&](const ModalVoice& v) noexcept {
    return !v.ended() && !v.percussion->cancelled && (!ahead || v.end_time > horizon);
  };
  std::uint64_t next = never_frame;
  for (std::size_t r = 0; r < topology::slots; ++r) {
    if (!slots_[r].occupied) continue;
    ModalVoice& hit = slots_[r].voice;
    if (!hit.percussion || hit.percussion->struck || !takes_part(hit)) continue;
    if (hit.onset_frame > a) {
      next = std::min(next, hit.onset_frame);
      continue;
    }
    PercussionPart& struck = *hit.percussion;
    for (std::size_t p = 0; p < topology::slots; ++p) {
      if (p == r || !slots_[p].occupied) continue;
      ModalVoice& other = slots_[p].voice;
      if (!other.percussion || !takes_part(other) || other.bus != hit.bus || other.track != hit.track) continue;
      PercussionPart& o = *other.percussion;
      // Hits on one pad always share; group 0 means no choke group, so two hits that both have 0
      // do not choke each other through it.
      const bool shares = o.pad == struck.pad || (struck.choke_group != 0 && o.choke_group == struck.choke_group);
      if (!shares) continue;
      const bool earlier = other.onset_frame < hit.onset_frame ||
                           (other.onset_frame == hit.onset_frame && o.sequence < struck.sequence);
      // Minimums keep the earliest choke when several hits compete. A later hit that has not been
      // struck yet is left alone here; it chokes this one in its own turn.
      if (earlier) {
        o.choke_frame = std::min(o.choke_frame, hit.onset_frame);
      } else if (o.struck) {
        struck.choke_frame = std::min(struck.choke_frame, other.onset_frame);
      }
    }
    struck.struck = true;
  }
  // Rebuilt from the hits still waiting. With none left it becomes never_frame, and calls return
  // at once until a new hit lowers it.
  next_strike_ = next;
}

const blocks::PreparedBurst* InstrumentEngine::bus_burst(std::size_t bus) const noexcept {
  // The bound is checked before the array is indexed. A null result means that the bursts are not
  // ready or that this bus has none.
  VORN_INVARIANT(bus < topology::buses, "a bus beyond the 27 buses");
  if (!bursts_ready_ || !bursts_[bus]) return nullptr;
  return &*bursts_[bus];
}

}  // namespace vorn_dsp
