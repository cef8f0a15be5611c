/*
 * Renders a whole song offline by driving the real-time renderer through a Host. Set-up queues
 * mixer state, chains and takes and readies the lead instrument; then a loop hands over the
 * automation and notes that fall due and renders a block, until the end time and the latency have
 * passed. Notes are handed over slightly ahead of their time, and each needs a voice slot from the
 * session. Song times gain the pre-roll where they meet the host's clock, and the capture is
 * finally cut by the pre-roll and the latency. The first failing step ends the render with an
 * error text and no partial result.
 */
#include "instrument-lab/src/render/song.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

#include "audio-render/src/output/mix_stage.h"
#include "audio-render/src/renderer/renderer.h"
#include "audio-render/src/track_workers/track_workers.h"
#include "audio-render/src/workers/workers.h"
#include "base/src/number_text.h"
#include "base/src/saturate.h"
#include "dsp/engine/src/engine.h"
#include "instrument-lab/src/render/controls.h"
#include "instrument-lab/src/render/files.h"
#include "instrument-lab/src/render/host.h"
#include "instrument-lab/src/render/impulse_folder.h"
#include "instrument/src/builtins/builtins.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/live/plan.h"
#include "instrument/src/piano_tables/tables.h"

namespace vorn_instrument_lab::render {

namespace ar = vorn_audio_render;
using vorn_instrument::chain::ChainControls;
using vorn_instrument::chain::Field;

// The renderer's own offline noise is this generator.
std::vector<double> uniforms(std::size_t count) { return *ar::offline_noise(count); }

namespace {

// Rounds to the nearest frame, so a product that lands a hair below a whole number does not lose a
// frame: 0.1 s at 44100 Hz is frame 4410.
std::uint64_t frame_at(double seconds, std::uint32_t rate) {
  return vorn_base::to_u64(std::round(seconds * static_cast<double>(rate)));
}

// A note's end, held to the up time of the first pedal span covering it.
double held_end(const phrase::Phrase& phrase, const phrase::Note& note) {
  // A note ending at 1.5 under a pedal span from 1.2 to 2.0 is held to 2.0. The up time itself is
  // outside the span, so a note ending at exactly 2.0 is not carried by it. Where spans overlap,
  // the first in the list decides.
  const double end = note.start + note.duration;
  for (const phrase::Pedal& p : phrase.pedal)
    if (p.down <= end && end < p.up) return p.up;
  return end;
}

// A false return from the host means that the command was not taken, which is reported here as a
// full queue.
std::expected<void, std::string> queue_mixer(Host& host, const ar::mixing::Command& command) {
  if (!host.commands().mixer(command)) return std::unexpected("render queue full");
  return {};
}

// Sends the pending changes of the instrument's chain to the renderer. The 0 and 1 are the same
// pair the plan is built with in render_song, so a change to one needs the other changed too.
std::expected<void, std::string> queue_updates(Host& host, ChainControls& controls) {
  bool full = false;
  controls.take_updates([&](const vorn_dsp::mixer::Batch& batch) {
    const ar::mixing::PlanChainParams c{0, 1, batch};
    // Once a batch is refused the short circuit keeps later ones from being sent, and full stays
    // true for the check below.
    full = full || !host.commands().mixer(c);
  });
  if (full) return std::unexpected("render queue full");
  return {};
}

// Read anew wherever it is needed, since the value can change while the render runs. Only the
// number itself matters, so a relaxed load is enough.
std::uint64_t latency_frames(Host& host) {
  return host.port().shared()->monitor_latency.load(std::memory_order_relaxed);
}

// Axes that are absent leave the field's position as it was.
void apply_axes(const vorn_instrument::chain::CompiledChain& chain, ChainControls& controls,
                const std::optional<phrase::Axes>& attitude, const std::optional<phrase::Axes>& environment) {
  if (attitude) controls.set_axes(chain, Field::Attitude, attitude->x, attitude->y);
  if (environment) controls.set_axes(chain, Field::Environment, environment->x, environment->y);
}

}  // namespace

const Definition& lead_definition(const Song& song) {
  // Static, because a reference to it is returned. With a lead the reference points into the song
  // instead, which must then outlive it.
  static const Definition glass{vorn_dsp::instrument::Instrument::Glass};
  return song.lead ? song.lead->definition : glass;
}

std::expected<RenderedSong, std::string> render_song(const Song& song,
                                                     const vorn_instrument::compile::CompiledInstrument& instrument,
                                                     const std::filesystem::path& samples,
                                                     const std::optional<std::filesystem::path>& folder) {
  const std::uint32_t rate = song.rate;
  const double r = static_cast<double>(rate);
  const vorn_base::ProcessSpec spec{r};

  // Stands in when the song has no lead. It is declared out here because the reference below may
  // bind to it for the whole render.
  phrase::Phrase empty;
  empty.tail = song.audio_tail;
  empty.rate = rate;
  const Definition& definition = lead_definition(song);
  const phrase::Phrase& phrase = song.lead ? song.lead->phrase : empty;
  if (song.lead && phrase.rate != rate)
    return std::unexpected("the phrase's rate " + std::to_string(phrase.rate) + " is not the song's " +
                           std::to_string(rate));
  // Null for an instrument that is not a built-in; this choice steers the set-up, the voice
  // preparation and the recordings below.
  const auto* builtin = std::get_if<vorn_dsp::instrument::Instrument>(&definition.what);

  // Buses aligned to one latency, which the result skips, so that every
  // instrument's note at 0 sounds at frame 0.
  // The engine is readied for this instrument's family alone.
  auto prepared = ar::Renderer::prepare(
      rate, 0, true, false, {},
      [](std::size_t count) { return std::expected<std::vector<double>, std::string>(uniforms(count)); }, &instrument,
      // The mix stage hands on as many blocks as it holds at once.
      song.mix_stage ? std::max(ar::drained_capture_capacity, ar::output::MixStage::depth) : ar::drained_capture_capacity);
  if (!prepared) return std::unexpected(prepared.error());

  auto session = Session::create();
  if (!session) return std::unexpected(std::string(vorn_audio_control::session::text(session.error())));
  // own_zones is set only when the plan is a sampled one that carries its own zones. The host then
  // gets a copy of them, and otherwise an empty list.
  const auto* sampled_plan = std::get_if<vorn_instrument::compile::sampled::Plan>(&instrument.plan);
  const auto* own_zones =
      sampled_plan ? std::get_if<vorn_instrument::compile::sampled::Zones>(&sampled_plan->recordings) : nullptr;
  Host host(std::move(*prepared), std::move(*session), rate, samples, folder,
            own_zones ? own_zones->zones : std::vector<vorn_instrument::compile::sampled::SampleZone>{});
  // With helpers on, threads counts the calling thread too: 4 starts three workers, 1 starts none,
  // and 0 leaves the number to the renderer.
  if (song.helpers && song.threads == 0) host.renderer().enable_offline_workers();
  if (song.helpers && song.threads > 1)
    host.renderer().install_workers(ar::track_workers::TrackWorkers::start(song.threads - 1, false, 0));
  if (song.mix_stage) host.renderer().enable_mix_stage(song.guard_placement);
  if (song.guard_stage) host.renderer().enable_guard_stage();
  {
    const ar::mixing::VolumeReverb c{1.0, phrase.controls.reverb};
    if (auto q = queue_mixer(host, c); !q) return std::unexpected(q.error());
  }
  ImpulseFolder impulses(folder);
  ar::Workers workers;

  // The values under every note of the render; start_note copies the result and overwrites note,
  // velocity and onset for each note.
  const vorn_dsp::VoiceParams base{60.0, 0.7, 0.0, 0.7, 1.0, 1.0, 0.016};
  const vorn_dsp::VoiceParams params = vorn_instrument::sound::voice_params(
      instrument.defaults, base, {phrase.controls.attack, phrase.controls.release, phrase.controls.brightness});

  // Tracks given by the song run from 0 to 5. The 6 stands for an absent track, so the check
  // refuses a 6 the song gives itself but lets the default through.
  const vorn_base::TrackIndex track{song.instrument_track.value_or(6)};
  if (track.value > 5 && song.instrument_track)
    return std::unexpected("song.instrument_track: " + std::to_string(track.value) + " is not a track");

  if (song.environment) {
    auto character = vorn_instrument::chain::compile_character(song.environment->character);
    if (!character) return std::unexpected(character.error().text());
    // A character can compile for another field than the one wanted here, so the field is checked
    // before its chain is used over the mix.
    if (character->field != Field::Environment) return std::unexpected("song.environment: not an environment character");
    vorn_instrument::chain::ControlPosition position = character->chain.default_position();
    if (song.environment->axes) position.of(Field::Environment) = {song.environment->axes->x, song.environment->axes->y};
    auto chain = vorn_instrument::chain::prepare(character->chain, position, impulses, spec, &workers);
    if (!chain) return std::unexpected("song.environment: " + chain.error().text());
    if (!host.commands().set_environment(0, std::move(*chain))) return std::unexpected("render queue full");
  }

  // The latest end of any take in song seconds, still without the pre-roll, which end_time adds.
  double audio_end = 0.0;
  for (std::size_t i = 0; i < song.audio.size(); ++i) {
    const TrackAudio& take = song.audio[i];
    const std::string at = "song.audio[" + std::to_string(i) + "]";
    if (take.track > 5) return std::unexpected(at + ": track " + std::to_string(take.track) + " is not a track");
    if (take.take.rate != rate)
      return std::unexpected(at + ": the take is at " + std::to_string(take.take.rate) + " Hz, the song at " +
                             std::to_string(rate) + " Hz");
    const ar::mixing::ActivateTrack activate{vorn_base::TrackIndex{take.track}};
    if (auto q = queue_mixer(host, activate); !q) return std::unexpected(q.error());
    if (take.sound) {
      auto sound = vorn_instrument::chain::compile_track_sound(*take.sound);
      if (!sound) return std::unexpected(at + ".sound: " + sound.error().text());
      // A sound can compile to no chain at all; the take is then added without an input chain.
      if (*sound) {
        const auto& chain = **sound;
        // The axes are set first and the named parameters after them, the order the automation
        // steps keep too. The resulting values go straight into the prepared chain, so no updates
        // are queued for it.
        ChainControls controls(chain, spec);
        apply_axes(chain, controls, take.attitude_axes, take.environment_axes);
        for (const auto& [name, value] : take.parameters)
          if (auto p = controls.set_parameter(chain, name, value); !p)
            return std::unexpected(at + ".parameters: " + p.error());
        auto prepared_chain = vorn_instrument::chain::prepare_values(chain, controls.values(), impulses, spec, &workers);
        if (!prepared_chain) return std::unexpected(at + ".sound: " + prepared_chain.error().text());
        if (!host.commands().set_input_chain(vorn_base::TrackIndex{take.track}, 0, std::move(*prepared_chain)))
          return std::unexpected("render queue full");
      }
    }
    TakeInput input;
    input.track = take.track;
    // A take at 1.5 s in a 48000 Hz song starts at frame 76800, which is 1.6 s with the pre-roll.
    input.start = vorn_base::to_u64(std::round((take.start + pre_roll) * r));
    // The shorter side sets the number of stereo frames, so the loop below reads past neither.
    const std::size_t n = std::min(take.take.left.size(), take.take.right.size());
    input.frames.resize(n);
    for (std::size_t k = 0; k < n; ++k) input.frames[k] = {take.take.left[k], take.take.right[k]};
    host.add_take(std::move(input));
    const double end = static_cast<double>(take.take.left.size()) / r + take.start;
    // A start that is not a number gives no usable end; leaving it out keeps audio_end a number.
    if (!std::isnan(end)) audio_end = std::max(audio_end, end);
  }

  const phrase::Controls& c = phrase.controls;
  const bool has_chain = instrument.chain.has_value();
  // Without a chain these controls would have nothing to act on, so they are an error and not
  // silently ignored.
  if (!has_chain && (c.attitude || c.environment || !c.parameters.empty()))
    return std::unexpected("phrase.controls: this definition has no attitude or environment");

  RenderedSong out;
  out.rate = rate;
  std::optional<ControlValues> values;
  std::optional<ChainControls> controls;
  std::uint8_t registration = 0;
  const vorn_instrument::builtins::Builtins* builtins = nullptr;
  // A built-in is chosen by its number, which is also its bus. Any other instrument has to be
  // installed as a plan, and its bus is known only once the renderer has bound it.
  if (builtin) {
    auto set = ar::instruments();
    if (!set) return std::unexpected(set.error());
    builtins = &set->get();
    const std::size_t number = static_cast<std::size_t>(*builtin);
    const std::string name(vorn_dsp::instrument::id(*builtin));
    if (!c.macros.empty())
      return std::unexpected("phrase.controls.macros." + c.macros.front().first + ": the built-in '" + name +
                             "' has no macros");
    const ar::mixing::Warm select{number};
    if (auto q = queue_mixer(host, select); !q) return std::unexpected(q.error());
    if (c.variation) {
      const auto& variations = set->get().instruments[number].variations;
      // The name is checked against this instrument's own variations first, because the
      // registration is then derived from the name alone.
      if (std::ranges::none_of(variations, [&](const auto& v) { return v.name == *c.variation; }))
        return std::unexpected("phrase.controls.variation: '" + name + "' has no variation '" + *c.variation + "'");
      registration = vorn_instrument::builtins::organ_registration(*c.variation);
    }
    out.bus = number;
  } else {
    // These values outlive the set-up: automation changes their macros, and start_note prepares
    // each custom voice from them, so a note started after a step takes that step's macros.
    auto v = control_values(instrument, phrase);
    if (!v) return std::unexpected(v.error());
    values = *v;
    if (has_chain) {
      auto cc = chain_controls(instrument, *instrument.chain, *values, phrase, spec);
      if (!cc) return std::unexpected(cc.error());
      controls.emplace(std::move(*cc));
      out.parameters = controls->describe(*instrument.chain);
    }
    const auto noise = uniforms(static_cast<std::size_t>(instrument.noise_frames(r)));
    // Left empty when the instrument has no chain. Otherwise it is a view of the values held by
    // controls, not a copy.
    std::optional<std::span<const double>> chain_values;
    if (controls) chain_values = std::span<const double>(controls->values());
    auto plan = vorn_instrument::live::Plan::with_chain(0, 1, instrument, noise, spec, chain_values, impulses);
    if (!plan) return std::unexpected(plan.error().text());
    if (!host.commands().install_plan(std::make_unique<vorn_instrument::live::Plan>(std::move(*plan))))
      return std::unexpected("render queue full");
    // The order matters: the plan is installed, then watched, and one block is rendered so that
    // the renderer can take the command and report. Only after that does the status tell whether
    // the plan is bound and on which bus.
    host.watch_plan(1);
    if (auto b = host.block(); !b) return std::unexpected(b.error());
    const auto* status = std::get_if<ar::custom::PlanStatus>(&host.plan_status());
    const auto* bound = status ? std::get_if<ar::custom::Bound>(status) : nullptr;
    if (!bound) return std::unexpected("the plan did not bind: " + debug_text(host.plan_status()));
    out.bus = bound->bus;
  }

  if (phrase.beat) {
    // The grid's origin is counted in frames and includes the pre-roll: a beat start of 0.5 s at
    // 48000 Hz is passed on as frame 28800.
    const auto grid = vorn_dsp::mixer::BeatGrid::create(r, phrase.beat->bpm, (phrase.beat->start + pre_roll) * r);
    if (!grid) return std::unexpected("phrase.beat: bpm is 20-400");
    ar::mixing::BeatGrid beat;
    beat.origin = grid->offset;
    beat.period = grid->frames_per_beat;
    if (auto q = queue_mixer(host, beat); !q) return std::unexpected(q.error());
  }

  // The later of the lead's end and the takes' end, each with its own tail. A last release at 2.0
  // with a tail of 1.0 gives 3.1; takes ending at 4.0 with a tail of 2.0 give 6.1, and the render
  // runs to 6.1.
  const double end_time = std::max(phrase.last_release() + pre_roll + phrase.tail,
                                   audio_end + pre_roll + (song.audio.empty() ? 0.0 : song.audio_tail));

  // Where a note stands, moving one way only: it gets a voice or is refused, and a voiced note
  // later has key_up and released set. key_up means it was entered in ringing; released means no
  // release is to be sent any more, also when its voice was stopped to free the slot.
  struct NoteState {
    std::optional<std::uint32_t> voice;
    bool released = false;
    bool refused = false;
    bool key_up = false;
  };
  std::vector<NoteState> notes(phrase.notes.size());
  const bool organ = instrument.family() == vorn_instrument::compile::Kind::Organ;
  // A key the piano's tables lack would strike nothing: it is refused, so
  // the count says so instead of an empty render that claims success.
  const vorn_dsp::resonator_piano::Tables* tables = nullptr;
  if (const auto* piano = std::get_if<vorn_instrument::compile::resonator::Plan>(&instrument.plan))
    tables = vorn_instrument::piano_tables::get(piano->tables);
  // Without tables no key is refused. With them, a key is refused if it maps to no MIDI key or if
  // the tables have no entry for that one.
  const auto refuses = [&](double key) {
    if (tables == nullptr) return false;
    const auto midi = vorn_dsp::resonator_voice::ResonatorProfile::key(key);
    return !midi || tables->key(*midi) == nullptr;
  };
  std::uint64_t refused = 0;
  // The note's recordings (at most two), published once per render and
  // attached to its voice.
  const auto attach_recordings = [&](Host& h, const vorn_audio_control::session::Reservation& reservation,
                                     const vorn_dsp::VoiceParams& p, std::size_t index) -> std::expected<void, std::string> {
    const std::string at = "note " + std::to_string(index) + ": ";
    std::expected<vorn_dsp::piano::SampledProfile, vorn_dsp::Error> profile;
    if (builtins) {
      profile = builtins->sample_plan(static_cast<std::size_t>(*builtin), p, r);
    } else {
      auto evaluated = sampled_plan->evaluate(instrument, p, *values, false, r);
      if (!evaluated) return std::unexpected(at + std::string(vorn_dsp::message(evaluated.error().engine_error())));
      profile = *evaluated;
    }
    if (!profile) return std::unexpected(at + std::string(vorn_dsp::message(profile.error())));
    // The message names the voice by slot and generation and carries one token for each layer, up
    // to the room in sources.
    ar::voice::Bend attach;
    attach.voice = {reservation.slot, reservation.generation};
    for (std::size_t i = 0; i < profile->layer_count && i < attach.sources.size(); ++i) {
      const std::uint8_t layer = profile->layers[i].layer;
      // An instrument with its own zones asks for its recordings under root 0, the others under
      // the root the profile chose.
      auto token = h.recording(own_zones ? 0 : profile->root, layer);
      if (!token) return std::unexpected(token.error());
      attach.sources[i] = *token;
    }
    if (auto sent = h.send(attach); !sent) return std::unexpected(sent.error());
    // The mask is copied out before the session is changed below, so no pointer into the session
    // is held across that call. A voice that is not found gives 0.
    const std::uint32_t mask = [&] {
      const auto voice = h.session().get(reservation.voice_id);  // a borrow, ended here
      return voice ? (*voice)->source_mask : 0u;
    }();
    if (auto done = h.session().attach_prepared_sources(reservation.voice_id, mask); !done)
      return std::unexpected(at + std::string(vorn_dsp::message(done.error())));
    return {};
  };
  // The notes whose key is up, held by the pedal or ringing out, by key-up
  // time: as the live host does, the oldest released voice gives its slot to
  // a note that finds every slot in use, and only then is a note refused.
  std::vector<std::pair<double, std::size_t>> ringing;
  // Tries a plain reservation first. If that fails it walks ringing from the oldest key-up, stops
  // one voice at a time and renders up to stop_blocks blocks after each, trying again after every
  // block, so host time may have moved on when it returns.
  const auto free_slot = [&](Host& h) -> std::expected<vorn_audio_control::session::Reservation, std::string> {
    auto reservation = h.session().reserve();
    std::size_t oldest = 0;
    while (!reservation && oldest < ringing.size()) {
      NoteState& state = notes[ringing[oldest++].second];
      // An entry whose voice the session no longer has offers nothing to stop, so the next oldest
      // is tried.
      if (!state.voice || !h.session().get(*state.voice)) continue;
      if (auto stopped = h.command(*state.voice, VoiceRequest::stop()); !stopped)
        return std::unexpected(stopped.error());
      // Keeps the main loop from sending a release to a voice that has just been stopped.
      state.released = true;
      // Its slot comes back once the renderer has ended the voice.
      for (std::size_t b = 0; b < stop_blocks && !reservation; ++b) {
        if (auto r = h.block(); !r) return std::unexpected(r.error());
        reservation = h.session().reserve();
      }
    }
    // Drops the entries passed over, stopped or already gone, so the next search does not meet
    // them again. If the first reservation succeeded, oldest is 0 and nothing is erased.
    ringing.erase(ringing.begin(), ringing.begin() + static_cast<std::ptrdiff_t>(oldest));
    if (!reservation) return std::unexpected("more notes sound at once than the renderer's voices");
    return *reservation;
  };
  // Takes one note from slot to sounding voice: reserve, prepare, send the voice, commit it to the
  // session, command its start, and for the piano family attach its recordings. Returns the
  // voice's id, by which the main loop later releases it.
  const auto start_note = [&](Host& h, std::size_t index, double start) -> std::expected<std::uint32_t, std::string> {
    const phrase::Note& note = phrase.notes[index];
    auto reservation = free_slot(h);
    if (!reservation) return std::unexpected(reservation.error());
    // A slot freed by stopping a ringing voice costs blocks: a note that fell
    // due meanwhile starts at the earliest time still open (the organ's key
    // bank refuses a start in the past).
    if (start < h.now()) start = h.now() + earliest_start;
    const std::string at = "note " + std::to_string(index) + ": ";
    vorn_dsp::VoiceParams p = params;
    p.note = note.key;
    p.velocity = note.velocity;
    p.onset = start;
    std::expected<vorn_audio_control::PreparedVoice, vorn_dsp::Error> voice;
    if (builtin) {
      // Stays true for built-ins other than the organ. For the organ the key bank's answer
      // replaces it, with the key rounded to a whole number, so 60.4 is entered as 60.
      bool first_key = true;
      if (organ) {
        auto inserted = h.organ_keys().insert(reservation->slot, reservation->generation,
                                              vorn_base::to_i32(std::round(note.key)), start, h.now());
        if (!inserted)
          return std::unexpected("Organ key: " + std::string(vorn_dsp::organ_keys::debug_name(inserted.error())));
        first_key = *inserted;
      }
      voice = vorn_audio_control::Voice::prepare(spec, reservation->slot, reservation->generation,
                                                 static_cast<std::uint32_t>(*builtin), p, track, registration,
                                                 first_key);
    } else {
      voice = vorn_audio_control::Voice::prepare_custom(spec, reservation->slot, reservation->generation, instrument, p,
                                                        0, 0, 1, *values, track);
    }
    if (!voice) {
      // Nothing has been sent for this slot yet, so the reservation is simply given back.
      h.session().abort_unsubmitted(*reservation);
      return std::unexpected(at + std::string(vorn_dsp::message(voice.error())));
    }
    if (auto sent = h.send(voice->start); !sent) return std::unexpected(sent.error());
    if (auto committed = h.session().commit(*reservation, std::move(voice->voice)); !committed)
      return std::unexpected(at + std::string(vorn_audio_control::session::text(committed.error())));
    // Ties the voice id to the note's index; before a release the main loop checks that the id
    // still belongs to the same note.
    h.sounding()[reservation->voice_id] = Sounding{{}, index};
    if (auto started = h.command(reservation->voice_id, VoiceRequest::start()); !started)
      return std::unexpected(started.error());
    // Comes after the commit, because attaching looks the voice up in the session by its id.
    if (instrument.family() == vorn_instrument::compile::Kind::Piano)
      if (auto attached = attach_recordings(h, *reservation, p, index); !attached) return std::unexpected(attached.error());
    return reservation->voice_id;
  };

  // The result starts after the pre-roll and the latency: the frames before
  // are not kept, but as many as the latency in case it falls meanwhile.
  // Every later frame up to the end, the latency and a block past it, in one allocation.
  const std::uint64_t start_latency = latency_frames(host);
  // At 48000 Hz with a latency of, say, 256 frames this is 4800 + 256 = 5056 frames.
  const std::size_t skipped = static_cast<std::size_t>(frame_at(pre_roll, rate) + start_latency);
  host.skip_capture(skipped, static_cast<std::size_t>(start_latency));
  const std::size_t last = static_cast<std::size_t>(frame_at(end_time, rate) + start_latency) + 2 * vorn_base::ProcessSpec::engine_block;
  // Both counts are unsigned, so the subtraction is bounded to give 0 and not wrap when the end
  // lies before the skipped part.
  host.reserve_capture(last - std::min(last, skipped));

  // The notes in play, in the order of their index: those the horizon has
  // reached that are neither refused nor released. The horizon only grows,
  // so a note enters once and leaves for good, and a block visits these
  // alone in the order a visit of every note would take.
  std::vector<std::size_t> arrivals;
  arrivals.reserve(phrase.notes.size());
  // A start that is not a number has no place in the order the sort relies on, and it would halt
  // the arrival loop for the notes behind it.
  for (std::size_t i = 0; i < phrase.notes.size(); ++i)
    if (!std::isnan(phrase.notes[i].start)) arrivals.push_back(i);
  // Notes with equal starts are ordered by index, so the result does not depend on how the sort
  // treats ties.
  std::ranges::sort(arrivals, [&](std::size_t a, std::size_t b) {
    return std::pair{phrase.notes[a].start, a} < std::pair{phrase.notes[b].start, b};
  });
  std::size_t next_arrival = 0;
  std::vector<std::size_t> playing;
  playing.reserve(phrase.notes.size());

  // A cursor into the automation list, which is expected in order of time: the loop stops at the
  // first step not yet due and looks at none behind it.
  std::size_t next_automation = 0;
  const double block_seconds = static_cast<double>(vorn_base::ProcessSpec::engine_block) / r;
  const auto latency = [&] { return latency_frames(host); };
  // Runs past the end time by the latency, so that the last of the song has come through the mix
  // and into the capture.
  while (end_time + static_cast<double>(latency()) / r > host.now()) {
    const double now = host.now();
    // Applies each step that falls due by the end of the coming block, before that block is
    // rendered. Within a step the macros go first, then the axes, then the named parameters, and
    // each step's updates are queued before the next is read.
    for (; next_automation < phrase.automation.size(); ++next_automation) {
      const phrase::Automation& a = phrase.automation[next_automation];
      if (!(a.at + pre_roll <= now + block_seconds)) break;
      if (!has_chain || !controls) {
        const std::string at = vorn_base::format_f64(a.at);
        return std::unexpected("phrase.automation at " + at + ": this definition has no attitude or environment");
      }
      const auto& chain = *instrument.chain;
      if (values) {
        for (const auto& [name, value] : a.macros)
          if (auto m = instrument.set_macro(*values, name, value); !m)
            return std::unexpected("phrase.automation.macros." + name + ": " + debug_text(m.error()));
        set_macros(instrument, chain, *controls, *values);
      }
      apply_axes(chain, *controls, a.attitude, a.environment);
      for (const auto& [name, value] : a.parameters)
        if (auto p = controls->set_parameter(chain, name, value); !p)
          return std::unexpected("phrase.automation.parameters: " + p.error());
      if (auto q = queue_updates(host, *controls); !q) return std::unexpected(q.error());
    }
    // Notes are handed over this far ahead, so their commands are queued before they are due. A
    // note at song time 0 is due at 0.1 and comes into reach once now plus one block passes 0.06.
    const double horizon = now + look_ahead + block_seconds;
    for (; next_arrival < arrivals.size() && phrase.notes[arrivals[next_arrival]].start + pre_roll < horizon;
         ++next_arrival)
      playing.insert(std::ranges::upper_bound(playing, arrivals[next_arrival]), arrivals[next_arrival]);
    // The list itself is not changed during this pass, though a note that needs a slot may mark an
    // earlier one as released.
    for (const std::size_t i : playing) {
      const phrase::Note& note = phrase.notes[i];
      NoteState& state = notes[i];
      if (!state.voice && !state.refused && note.start + pre_roll < horizon && refuses(note.key)) {
        state.refused = true;
        ++refused;
      }
      if (!state.voice && !state.refused && note.start + pre_roll < horizon) {
        // An overdue note is moved to the earliest open time: due at 0.1 with now at 0.12, it
        // starts at 0.122.
        auto voice = start_note(host, i, std::max(note.start + pre_roll, now + earliest_start));
        if (!voice) return std::unexpected(voice.error());
        state.voice = *voice;
      }
      if (state.voice && !state.key_up && note.start + note.duration + pre_roll < horizon) {
        state.key_up = true;
        // Entered when the key comes up even if the pedal still holds the note, so a held voice
        // can give up its slot. The pre-roll is left out, as only the order counts.
        const std::pair<double, std::size_t> entry{note.start + note.duration, i};
        ringing.insert(std::ranges::upper_bound(ringing, entry), entry);
      }
      if (state.voice && !state.released) {
        // Started notes may have rendered blocks to free a slot, so the release is held to the
        // host's present time and not to the now read at the top of the loop.
        const double release = held_end(phrase, note) + pre_roll;
        if (release < horizon) {
          // The voice may have ended by itself. A release is sent only if its id is still listed
          // for this note, but the note counts as released either way.
          const auto it = host.sounding().find(*state.voice);
          if (it != host.sounding().end() && it->second.note == i)
            if (auto q = host.command(*state.voice, VoiceRequest::release(std::max(release, host.now()))); !q)
              return std::unexpected(q.error());
          state.released = true;
        }
      }
    }
    // Done after the pass, since erasing during it would upset the iteration. It also sweeps out
    // notes whose voice was stopped to free a slot.
    std::erase_if(playing, [&](std::size_t i) { return notes[i].refused || (notes[i].voice && notes[i].released); });
    std::uint64_t in_use = 0;
    // Slots are numbered from 1. The count is taken before the block, when this round's new voices
    // already hold theirs.
    for (std::uint32_t slot = 1; slot <= Session::capacity; ++slot) in_use += host.session().lease(slot).held ? 1 : 0;
    out.most_voices = std::max(out.most_voices, in_use);
    if (auto b = host.block(); !b) return std::unexpected(b.error());
  }
  // Must come before the capture and the stage counters are read: a block's mix or guard may still
  // be running on its own thread when the loop ends.
  host.settle_stages();

  const std::size_t captured = host.captured();
  // Uses the latency as it is now, which may differ from the one at the start. Both cuts are
  // bounded by what was captured, so from never exceeds to.
  const std::size_t from = std::min(captured, static_cast<std::size_t>(frame_at(pre_roll, rate) + latency()));
  // The result's length leaves the pre-roll out: an end_time of 6.1 at 48000 Hz gives 288000
  // frames, or fewer if the capture is shorter.
  const std::size_t length = static_cast<std::size_t>(frame_at(std::max(0.0, end_time - pre_roll), rate));
  const std::size_t to = std::min(captured, from + length);
  // Refused keys never reached the renderer, so they are added to the count the host kept.
  out.unapplied = host.unapplied() + refused;
  out.staged_blocks = host.port().shared()->staged_blocks.load(std::memory_order_relaxed);
  out.staged_waits = host.port().shared()->staged_waits.load(std::memory_order_relaxed);
  out.mix_thread_guards = host.port().shared()->mix_thread_guards.load(std::memory_order_relaxed);
  // The capture becomes the result, cut in place.
  std::tie(out.left, out.right) = host.take_capture(from, to);
  return out;
}

}  // namespace vorn_instrument_lab::render
