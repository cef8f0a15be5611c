// The custom host's voices: why a note of a playable custom version cannot
// sound, and starting its voice from the plan the renderer holds.
//
// A sampled library voice needs three packets to sound: its start, what the
// start sends and its sample sources. Room for all of them is checked before
// the first is queued, so a full queue refuses the note with nothing queued
// and the renderer lease given back, never a silent voice holding it.
#include <algorithm>
#include <string>
#include <utility>

#include "audio-control/src/voice.h"
#include "base/src/invariant.h"
#include "instrument/src/compile/sampled.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::control {

namespace bus = vorn_core::note_bus;
namespace sampled = vorn_instrument::compile::sampled;
using vorn_audio_control::session::VoiceRequest;
using vorn_instrument::compile::ControlValues;

namespace {

// The voice start itself, what its first request may queue, the sample sources.
constexpr std::size_t sampled_start_room = 3;

// custom_track clamps to this, so its answers run from 0 to 5: a loop owner on track 9 reads the
// controls of track 5.
constexpr std::uint64_t last_track = 5;

// Null means the plan is not a sampled one, and callers use that to skip the recordings. The
// pointer reaches into the instrument and is valid only while that lives.
const sampled::Plan* sampled_plan(const vorn_instrument::compile::CompiledInstrument& instrument) noexcept {
  return std::get_if<sampled::Plan>(&instrument.plan);
}

}  // namespace

// Picks the track whose controls shape the note. Where the voice is routed is a separate question,
// answered by voice_destination.
vorn_base::TrackIndex Host::custom_track(const bus::Owner& owner) const noexcept {
  using vorn_base::TrackIndex;
  // A loop owner plays with its own track's controls, or track 0's if it names none; other owners
  // follow the armed track.
  if (owner.kind == bus::Owner::Kind::Loop) return TrackIndex{owner.track ? std::min(owner.track->value, last_track) : 0};
  if (loop_ && loop_->publication) return TrackIndex{std::min<std::uint64_t>(loop_->publication->armed, last_track)};
  return TrackIndex{0};
}

ControlValues Host::custom_controls(std::string_view id, const vorn_instrument::compile::CompiledInstrument& instrument,
                                    vorn_base::TrackIndex track) const {
  return vorn_sound_core::controls::controls_on_track(id, instrument, live_track_controls(track));
}

// Collects one token per layer of the profile, in layer order, so tokens[i] feeds plan.layers[i].
// The errors are clauses that custom_refusal passes on; start_custom_voice replaces them with a
// full sentence.
Result<std::vector<library_host::SampleToken>> Host::custom_recordings(const custom_host::PlayableCustom& playable,
                                                                       const vorn_dsp::piano::SampledProfile& plan) const {
  const auto entry = library_.entries.find(playable.id);
  if (entry == library_.entries.end() || entry->second.versions.empty())
    return std::unexpected(std::string("its recordings are not installed"));
  // Only the last version in the list is considered. A playable of another generation is refused,
  // because its zone numbers would index the zones of a different version.
  const library_host::Version& version = entry->second.versions.back();
  if (version.generation != playable.generation) return std::unexpected(std::string("its recordings are not installed"));
  std::vector<library_host::SampleToken> tokens;
  const std::size_t layers = std::min<std::size_t>(plan.layer_count, plan.layers.size());
  for (std::size_t i = 0; i < layers; ++i) {
    const std::size_t zone = plan.layers[i].layer;
    // A layer names its recording by zone number: with 3 zones, layers 0 to 2 resolve and 3 fails
    // the whole note rather than dropping one layer.
    if (zone >= version.zones.size()) return std::unexpected(std::string("its recordings are not installed"));
    tokens.push_back(version.zones[zone].token);
  }
  return tokens;
}

// Repeats the checks start_custom_voice depends on without reserving or queuing anything; an empty
// answer means none of them failed. The playable's instrument must not be null here, so a
// default-made one may not be passed.
std::optional<std::string> Host::custom_refusal(const custom_host::PlayableCustom& playable,
                                                const vorn_dsp::VoiceParams& note, const bus::Owner& owner) const {
  const double rate = static_cast<double>(sample_rate_);
  const ControlValues controls = custom_controls(playable.id, *playable.instrument, custom_track(owner));
  // The envelope itself is discarded: it is computed only to learn whether this note and these
  // controls give a valid one.
  if (auto envelope = playable.instrument->voice_envelope(note, controls, rate, true); !envelope)
    return std::string(vorn_dsp::message(envelope.error()));
  const sampled::Plan* plan = sampled_plan(*playable.instrument);
  if (plan == nullptr) return std::nullopt;
  const auto profile = plan->evaluate(*playable.instrument, note, controls, false, rate);
  if (!profile) return std::string("no sample zone covers this key");
  // A bank instrument does not take its sources from `library_`, so missing entries there are no
  // reason to refuse it.
  if (custom_plays_bank(playable.id)) return std::nullopt;
  if (auto found = custom_recordings(playable, *profile); !found) return std::move(found.error());
  return std::nullopt;
}

// Starts the voice in a fixed order: evaluate the plan and find the tokens, reserve, prepare,
// check the queue, start, then supply the sources. A failure before the reservation has nothing to
// undo, and a failed preparation or a full queue hands the reservation back.
Result<std::uint32_t> Host::start_custom_voice(const custom_host::PlayableCustom& playable,
                                               const vorn_dsp::VoiceParams& note, const bus::Owner& owner) {
  const double rate = static_cast<double>(sample_rate_);
  const ControlValues controls = custom_controls(playable.id, *playable.instrument, custom_track(owner));
  const sampled::Plan* plan = sampled_plan(*playable.instrument);
  // Three cases follow from this: an instrument without a sampled plan needs no sources, a bank
  // one asks for them through request_piano_plan, and any other sampled one sends the tokens found
  // in the library.
  const bool bank = plan != nullptr && custom_plays_bank(playable.id);
  std::optional<vorn_dsp::piano::SampledProfile> profile;
  std::vector<library_host::SampleToken> tokens;
  if (plan != nullptr) {
    auto evaluated = plan->evaluate(*playable.instrument, note, controls, false, rate);
    if (!evaluated) return std::unexpected(std::string(vorn_dsp::message(evaluated.error().engine_error())));
    profile = *evaluated;
    if (!bank) {
      auto found = custom_recordings(playable, *profile);
      if (!found) return std::unexpected(std::string("The instrument's recordings are not installed."));
      tokens = std::move(*found);
    }
  }
  const bool sources = plan != nullptr && !bank;

  const auto reserved = session_->reserve();
  if (!reserved) return std::unexpected(std::string(vorn_audio_control::session::text(reserved.error())));
  const auto reservation = *reserved;
  const vorn_base::TrackIndex destination = voice_destination(owner);
  // A melodic voice is prepared on the first pad: only drum voices read it.
  auto prepared = vorn_audio_control::Voice::prepare_custom(
      vorn_base::ProcessSpec{rate}, reservation.slot, reservation.generation, *playable.instrument, note, 0,
      playable.slot, playable.generation, controls, destination);
  if (!prepared) {
    (void)session_->abort_unsubmitted(reservation);
    return std::unexpected(std::string(vorn_dsp::message(prepared.error())));
  }
  // Read now because `prepared` is moved into start_prepared_voice below, while the mask is still
  // needed to attach the sources.
  const std::uint32_t mask = prepared->voice.source_mask;
  // A sampled voice needs room for its sources too, or it would sound silent.
  const auto give_back = [&] {
    (void)session_->abort_unsubmitted(reservation);
    return std::unexpected(std::string(queue_full));
  };
  // With two free entries the note is refused, with three it goes on. Voices without library
  // sources skip this test and rely on the answer of start_prepared_voice.
  if (sources && port_.commands().available() < sampled_start_room) return give_back();
  VORN_TRY(started, start_prepared_voice(reservation, std::move(*prepared)));
  if (!started) return give_back();
  if (sources) {
    // The sources packet steers a fresh voice: it carries no bend of its own.
    vorn_audio_render::voice::Bend attach;
    attach.voice = {reservation.slot, reservation.generation};
    // Stops at the shorter of the two lists, so extra tokens never write past the packet's
    // sources.
    for (std::size_t i = 0; i < tokens.size() && i < attach.sources.size(); ++i) attach.sources[i] = tokens[i];
    if (auto queued = send(attach); !queued) return std::unexpected(std::move(queued.error()));
    // The session is told of the sources only after their packet was queued, so it does not count
    // sources the renderer was never sent.
    if (auto attached = session_->attach_prepared_sources(reservation.voice_id, mask); !attached)
      return std::unexpected(std::string(vorn_dsp::message(attached.error())));
  } else if (bank) {
    if (auto requested = request_piano_plan(reservation.voice_id, *profile, mask); !requested)
      return std::unexpected(std::move(requested.error()));
  }
  return reservation.voice_id;
}

// Plays a note either as a new voice or, for a mono instrument, by moving the voice already held
// on the same destination to the new key.
Result<std::uint32_t> Host::build_custom_voice(const custom_host::PlayableCustom& playable,
                                               const vorn_dsp::VoiceParams& note, const bus::Owner& owner) {
  const vorn_base::TrackIndex track = custom_track(owner);
  const vorn_base::TrackIndex destination = voice_destination(owner);
  const ControlValues controls = custom_controls(playable.id, *playable.instrument, track);
  // A failed mono evaluation counts as not mono, so the note takes the ordinary start path.
  const bool mono = playable.instrument->mono(note, controls, static_cast<double>(sample_rate_)).value_or(false);
  if (mono) {
    // Entries whose voice is gone or no longer held are dropped first. Without this a new key
    // could join a voice that is already fading, and the invariant below would not hold.
    mono_voices_.prune([&](std::uint32_t voice) {
      const auto view = session_->get(voice);
      return view && (*view)->held();
    });
    const auto& voices = mono_voices_.voices();
    // The match is on id and destination, not on generation, so a held voice started from an
    // earlier version is joined too.
    const auto joined = std::find_if(voices.begin(), voices.end(), [&](const vorn_sound_core::mono::MonoVoice& v) {
      return v.instrument == playable.id && v.destination == destination;
    });
    if (joined != voices.end()) {
      const std::uint32_t voice = joined->voice;
      const auto view = session_->get(voice);
      VORN_INVARIANT(view.has_value(), "a pruned mono entry's voice is live");
      const std::uint32_t slot = (*view)->slot;
      const std::uint32_t generation = (*view)->generation;
      // The renderer is asked before the key is recorded: if the queue is full, the list of held
      // keys still matches what is sounding.
      if (!port_.commands().legato(slot, generation, note.note, controls))
        return std::unexpected(std::string("Control queue full; the note was not played."));
      (void)mono_voices_.key_down(playable.id, destination, note.note);
      // The joined voice keeps its id, so several held keys can answer with the same one;
      // mono_key_up decides what lifting one of them means.
      return voice;
    }
  }
  VORN_TRY(voice, start_custom_voice(playable, note, owner));
  // Recorded only once the voice has started, so a failed start leaves no entry for later keys to
  // join.
  if (mono) mono_voices_.started(playable.id, owner, destination, voice, note.note);
  return voice;
}

// Lifting a key has three results: nothing changes, the voice glides back to another held key, or
// the voice is released. A null `release` is passed on as having no pitch, with 0.0 only as
// filler.
Result<> Host::mono_key_up(std::uint32_t voice, const bus::ReleaseNote* release) {
  const auto outcome = mono_voices_.key_up(voice, release != nullptr, release ? release->pitch : 0.0);
  if (std::holds_alternative<vorn_sound_core::mono::Unchanged>(outcome)) return {};
  const auto* back = std::get_if<vorn_sound_core::mono::ReturnTo>(&outcome);
  if (back == nullptr) return voice_command(voice, VoiceRequest::release());
  // The compiled instrument is copied out, so the controls are worked out and the legato queued
  // after the set's mutex is released.
  const auto instrument = custom_.instruments.read(
      [&](const vorn_instrument::set::InstrumentSet& set) -> std::optional<vorn_instrument::compile::CompiledInstrument> {
        const auto* custom = set.custom(back->instrument);
        return custom ? std::optional(custom->instrument) : std::nullopt;
      });
  const auto view = session_->get(voice);
  // The instrument may have been removed, or the voice may have ended, while the key was down.
  // There is then nothing to resume, which is not an error.
  if (!instrument || !view) return {};
  const std::uint32_t slot = (*view)->slot;
  const std::uint32_t generation = (*view)->generation;
  // The controls are those of the owner of the key returned to, not of the key just lifted.
  const ControlValues controls = custom_controls(back->instrument, *instrument, custom_track(back->owner));
  if (!port_.commands().legato(slot, generation, back->key, controls))
    return std::unexpected(std::string("Control queue full; the held key was not resumed."));
  return {};
}

}  // namespace vorn_native_audio::control
