// Building the tracks' and the song's chains, installing them in the renderer
// with the instrument's bus profile, adopting a whole song sound, applying
// the panel's choices and writing the live sound into the song document.
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio-render/src/renderer/instruments.h"
#include "base/src/invariant.h"
#include "instrument/src/builtins/builtins.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/load/load.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
namespace fields = vorn_sound_core::fields;
namespace ar = vorn_audio_render;
using sound::Field;
using sound::FieldChain;
using sound::SoundTarget;
using vorn_instrument::compile::CompiledInstrument;
using vorn_instrument::set::InstrumentSet;

namespace {

// Tracks are counted from 0 in the code and from 1 in messages: index 2 gives "Track 3: ...".
std::string track_notice(std::size_t track, const std::string& error) {
  return "Track " + std::to_string(track + 1) + ": " + error;
}

}  // namespace

bool Host::loop_open() const noexcept {
  return loop_ && !loop_->disposed && loop_->document && loop_->document->has_value();
}

// Null means either that no loop is open or that the open one has no sound of its own;
// stored_sound tells the two apart. The pointer leads into the loop's state, so it must not be
// kept across a loop command.
const lf::SongSound* Host::loop_sound() const noexcept {
  if (!loop_open() || !loop_->song_sound) return nullptr;
  return &*loop_->song_sound;
}

// The comparison is against the sound last adopted or written. Because sound_document_now updates
// that baseline after its own write, just a change from elsewhere, such as another song, shows up
// here.
bool Host::document_changed() const noexcept {
  return loop_open() && !sound::same_document(loop_sound(), sound_host_.stored);
}

// None without an open loop; an open loop without a sound yields the six-track default instead.
std::optional<lf::SongSound> Host::stored_sound() const {
  if (!loop_open()) return std::nullopt;
  if (const lf::SongSound* sound = loop_sound()) return *sound;
  return sound::six_tracks({});
}

// Collects the facts about a track that decide how its sound is built and which bus profile it
// gets. The result is recorded at installation, where install_track compares the next one with it.
sound::Installed Host::installation_of(vorn_base::TrackIndex index, const player_controls::TrackPlays& plays) const {
  const std::size_t track = index.value;
  VORN_INVARIANT(track < plays.size(), "an installation names one of the six tracks");
  sound::Installed out;
  const lp::Publication* publication = loop_open() && loop_->publication ? &*loop_->publication : nullptr;
  // A track beyond the published list, or any track before the first publication, counts as not
  // audio.
  out.audio = publication != nullptr && track < publication->tracks.size() &&
              publication->tracks[track].kind == lf::TrackKind::Audio;
  out.instrument = plays[track].choice;
  // The custom's sequence number tells apart two definitions under the same id. It stays empty
  // when the instrument is no longer in the set.
  if (const std::string* id = out.instrument.custom()) {
    out.generation = custom_.instruments.read([&](const InstrumentSet& set) -> std::optional<std::uint64_t> {
      const auto* custom = set.custom(*id);
      return custom ? std::optional(custom->sequence) : std::nullopt;
    });
  }
  out.body_copy = plays[track].play_kind == player_controls::PlayKind::Separate;
  // A rack without units counts as no rack.
  out.rack = publication != nullptr && publication->racks && track < publication->racks->tracks.size() &&
             publication->racks->tracks[track] && !publication->racks->tracks[track]->units.empty();
  return out;
}

Result<sound::Installed> Host::track_installation(vorn_base::TrackIndex track) {
  VORN_TRY(plays, track_plays());
  return installation_of(track, plays);
}

// Builds a track's chain without installing it. An empty result is a success and means that the
// track needs no chain; an error means that the sound cannot be used. The track's saved controls
// come from sound_host_.song and not from the sound argument, so callers put the new sound there
// before they build.
Result<std::optional<FieldChain>> Host::build_track_with(vorn_base::TrackIndex track, const lf::TrackSound& sound,
                                                         bool with_body) {
  VORN_TRY(installation, track_installation(track));
  const std::string* id = installation.instrument.custom();
  struct Definition {
    CompiledInstrument compiled;
    std::string text;
  };
  // Copied out of the set so that it outlives the read callback. The TrackInstrument below points
  // into this copy, which therefore has to stay alive through track_chain.
  std::optional<Definition> definition;
  if (id != nullptr && !installation.audio) {
    definition = custom_.instruments.read([&](const InstrumentSet& set) -> std::optional<Definition> {
      const auto* custom = set.custom(*id);
      if (custom == nullptr) return std::nullopt;
      return Definition{custom->instrument, custom->definition};
    });
  }
  std::optional<fields::TrackInstrument> instrument;
  if (definition) instrument = fields::TrackInstrument{*id, &definition->compiled, definition->text};
  VORN_TRY(parts, fields::track_chain(sound, instrument, sound_host_.characters, with_body));
  const vorn_base::ProcessSpec process = process_spec();
  // Dereferences both the id and the definition, so it may be called only once a definition was
  // found, as both uses below check.
  const auto macros_here = [&] {
    const std::optional<lf::TrackControls> none;
    const auto& tracks = sound_host_.song.tracks;
    const auto& saved = track.value < tracks.size() ? tracks[track.value].controls : none;
    return vorn_sound_core::controls::controls_on_track(*id, definition->compiled, saved).macros;
  };
  if (!parts) {
    // With no parts, a chain is still needed when the track plays separately and its custom
    // instrument has a chain: the track then gets its own copy of it.
    if (!installation.body_copy || !definition || !definition->compiled.chain) return std::optional<FieldChain>{};
    const auto macros = macros_here();
    // Raised for each chain built, so that live updates can name the exact chain they are meant
    // for.
    ++sound_host_.chain_generation;
    return FieldChain::copy_of(*id, definition->compiled, macros, sound_host_.chain_generation, process);
  }
  if (const auto key = parts->chain.key_track()) {
    if (*key == track.value)
      return std::unexpected("This attitude listens to track " + std::to_string(track.value + 1) +
                             ". Give it to the other track.");
    // The key track is bounds-checked before it serves as an index. Example: track 1 wants to
    // listen to track 2, so the key is 1; if track 2's installed chain has key 0, it already
    // listens to track 1 and the choice is refused.
    if (*key < sound::track_count) {
      const auto& other = sound_host_.track_chains[*key];
      if (other && other->chain.key_track() == std::optional<std::uint32_t>(static_cast<std::uint32_t>(track.value)))
        return std::unexpected("Track " + std::to_string(*key + 1) +
                               " already listens to this track; two tracks cannot duck each other.");
    }
  }
  std::optional<vorn_instrument::chain::Macros> macros;
  if (definition && parts->instrument) macros = macros_here();
  ++sound_host_.chain_generation;
  return std::optional<FieldChain>(
      FieldChain::for_track(std::move(*parts), sound, macros, sound_host_.chain_generation, process));
}

// Prepares everything first, then queues one packet, and updates the host's records last. Any
// error up to a full queue therefore leaves the records describing the chain that is still
// installed. An empty chain removes the track's chain.
Result<> Host::install_track(vorn_base::TrackIndex track, std::optional<FieldChain> chain) {
  VORN_INVARIANT(track.value < sound::track_count, "a track sound goes to one of the six tracks");
  VORN_TRY(installation, track_installation(track));
  const vorn_base::ProcessSpec process = process_spec();
  vorn_dsp::mixer::ChainPtr prepared;
  if (chain) {
    std::shared_ptr<const library::load::Impulses> impulses;
    // Impulses are looked up just for a chain that came from an instrument or is the track's own
    // copy, and are taken from the newest version of its library entry.
    if (chain->macros && (chain->from_instrument || chain->own)) {
      const auto found = library_.entries.find(chain->macros->instrument);
      if (found != library_.entries.end() && !found->second.versions.empty() &&
          found->second.versions.back().impulses && !found->second.versions.back().impulses->empty())
        impulses = found->second.versions.back().impulses;
    }
    std::optional<library::load::PreparedImpulses> from_folder;
    vorn_instrument::chain::NoFiles none;
    if (impulses) from_folder.emplace(impulses);
    // Without impulses the resolver that has no files takes over. The reference points to one of
    // the two locals above, so both must outlive prepare_values.
    vorn_instrument::chain::ImpulseResolver& resolver =
        from_folder ? static_cast<vorn_instrument::chain::ImpulseResolver&>(*from_folder) : none;
    auto made = vorn_instrument::chain::prepare_values(chain->chain, chain->controls.values(), resolver, process);
    if (!made) return std::unexpected("Prepare the track's sound: " + made.error().text());
    if (chain->from_instrument) sound::settle(**made, process.rate);
    // The prepared chain holds every current value already.
    (void)chain->controls.take_updates([](const vorn_dsp::mixer::Batch&) {});
    prepared = std::move(*made);
  }

  // The bus profile of an instrument: a custom's from the set, a built-in's
  // from the renderer's table.
  const auto profile_of = [&](const instrument_host::Choice& choice) -> Result<std::optional<vorn_dsp::mixer::BusProfile>> {
    if (const std::string* id = choice.custom()) {
      return custom_.instruments.read([&](const InstrumentSet& set) -> std::optional<vorn_dsp::mixer::BusProfile> {
        const auto* custom = set.custom(*id);
        return custom ? std::optional(custom->instrument.bus) : std::nullopt;
      });
    }
    auto table = ar::instruments();
    if (!table) return std::unexpected(std::move(table.error()));
    const auto profiles = table->get().bus_profiles();
    const auto index = static_cast<std::size_t>(*choice.builtin());
    if (index >= profiles.size()) return std::unexpected(std::string("Unknown built-in instrument."));
    return std::optional(profiles[index]);
  };
  // The track gets a bus of its own when it has a chain or a filled rack, but not when it is an
  // audio track.
  const bool track_bus = !installation.audio && (chain.has_value() || installation.rack);
  std::optional<vorn_dsp::mixer::BusProfile> profile;
  if (track_bus) {
    VORN_TRY(found, profile_of(installation.instrument));
    profile = found;
  } else if (!installation.audio) {
    // A rack just emptied keeps the bus settings it was heard with.
    const auto& previous = sound_host_.installed[track.value];
    // This holds just while the same instrument stays on the track; after a change of instrument
    // the previous settings no longer belong to it and the default profile is sent.
    if (previous && previous->rack && previous->instrument == installation.instrument) {
      VORN_TRY(found, profile_of(installation.instrument));
      profile = found;
    }
  }

  port_.collect_retired_plans();
  ar::TrackSound packet;
  packet.chain = std::move(prepared);
  // An id of 0 goes with the null chain.
  packet.chain_id = chain ? chain->serial : 0;
  packet.profile = profile.value_or(vorn_dsp::mixer::BusProfile{});
  packet.note_feed = track_bus;
  packet.serial = chain && chain->from_instrument;
  // A refusal returns before the records below are touched, so the host and the renderer still
  // agree on the old sound.
  if (!port_.commands().set_track_sound(track, std::move(packet)))
    return std::unexpected(std::string("Control queue full; the track's sound was not changed."));
  ++commands_sent_;
  sent(acks::Chain{ar::mixing::Kind::TrackSound, track.value, {}});
  if (audio_tracks_) {
    // An instrument's own chain names no character the user chose.
    std::optional<std::string> attitude, environment;
    // With no chain, or with an instrument's own, both names are sent empty, which replaces the
    // names of an earlier choice.
    if (chain && !chain->from_instrument) {
      if (const auto* field = chain->chain.field(Field::Attitude)) attitude = field->character;
      if (const auto* field = chain->chain.field(Field::Environment))
        environment = field->character;
    }
    audio_tracks_->set_sound_names(track.value, std::move(attitude), std::move(environment));
  }
  // Moved from here, so each use of the chain and the installation has to come before. Clearing
  // the failure entry marks the track as installed.
  sound_host_.track_chains[track.value] = std::move(chain);
  sound_host_.installed[track.value] = std::move(installation);
  sound_host_.failed[track.value].reset();
  return {};
}

// The song-wide counterpart of install_track, with the same order of prepare, queue and record.
// Its chain resolves no impulse files, and an empty chain is sent as id 0 with a null pointer.
Result<> Host::install_environment(std::optional<FieldChain> chain) {
  vorn_dsp::mixer::ChainPtr prepared;
  if (chain) {
    vorn_instrument::chain::NoFiles none;
    auto made = vorn_instrument::chain::prepare_values(chain->chain, chain->controls.values(), none, process_spec());
    if (!made) return std::unexpected("Prepare the song's environment: " + made.error().text());
    (void)chain->controls.take_updates([](const vorn_dsp::mixer::Batch&) {});
    prepared = std::move(*made);
  }
  port_.collect_retired_plans();
  if (!port_.commands().set_environment(chain ? chain->serial : 0, std::move(prepared)))
    return std::unexpected(std::string("Control queue full; the song's environment was not changed."));
  ++commands_sent_;
  sent(acks::Chain{ar::mixing::Kind::Environment, 0, {}});
  sound_host_.environment_chain = std::move(chain);
  return {};
}

namespace {

// The song environment's chain for the sound's environment, with a fresh
// generation; none without an environment.
Result<std::optional<FieldChain>> environment_of(sound::SoundHost& host, const std::optional<lf::FieldSound>& environment,
                                                 const vorn_base::ProcessSpec& process) {
  // A view into the caller's environment, which must stay alive until the lookup below is done.
  std::optional<std::string_view> id;
  if (environment) id = environment->character;
  VORN_TRY(compiled, host.characters.environment_chain(id));
  if (!environment || !compiled) return std::optional<FieldChain>{};
  ++host.chain_generation;
  return std::optional<FieldChain>(FieldChain::create(std::move(*compiled), std::pair{Field::Environment, &*environment},
                                                      host.chain_generation, process));
}

}  // namespace

// Takes over a whole song's sound piece by piece. A piece that fails is replaced by an empty chain
// and reported as a notice, so one bad track does not keep the others from sounding, and the call
// itself succeeds.
Result<> Host::adopt_sound(lf::SongSound given) {
  given = sound::six_tracks(std::move(given));
  sound_host_.stored = given;
  // Set before the tracks are built, because build_track_with reads the saved controls from here.
  sound_host_.song = given;
  // Starts from the default and receives just the pieces that were installed.
  lf::SongSound adopted = sound::six_tracks({});
  std::vector<std::string> notices;

  auto environment = environment_of(sound_host_, given.environment, process_spec());
  Result<> installed = environment ? install_environment(std::move(*environment))
                                   : Result<>(std::unexpected(std::move(environment.error())));
  if (installed) {
    adopted.environment = given.environment;
  } else {
    notices.push_back(std::move(installed.error()));
    (void)install_environment(std::nullopt);
  }

  for (std::size_t t = 0; t < sound::track_count; ++t) {
    const vorn_base::TrackIndex track{t};
    auto built = build_track_with(track, given.tracks[t], true);
    Result<> done =
        built ? install_track(track, std::move(*built)) : Result<>(std::unexpected(std::move(built.error())));
    if (done) {
      adopted.tracks[t] = given.tracks[t];
    } else {
      notices.push_back(track_notice(t, done.error()));
      (void)install_track(track, std::nullopt);
      // The failed track loses its chosen fields but keeps its control values.
      adopted.tracks[t].controls = given.tracks[t].controls;
    }
  }

  sound_host_.adopted(std::move(adopted), notices);
  return {};
}

// Applies the panel's choices to one target: the song is changed first, the chain is built and
// installed from it, and the change is undone if that fails.
Result<> Host::install_choices(SoundTarget target,
                               std::vector<std::pair<Field, std::optional<lf::FieldSound>>> changes) {
  lf::SongSound next = sound_host_.song;
  for (auto& [field, choice] : changes) {
    // The song has a single field, so for this target the field in the pair is not looked at; if
    // several changes are given, the last one wins.
    if (target.is_song()) {
      next.environment = std::move(choice);
      continue;
    }
    VORN_INVARIANT(target.index() < next.tracks.size(), "a choice names a track of the song");
    auto& track = next.tracks[target.index()];
    (field == Field::Environment ? track.environment : track.attitude) = std::move(choice);
  }
  // The swap has to precede the build, which reads the track's controls from this song; the old
  // value is held for the rollback.
  lf::SongSound previous = std::exchange(sound_host_.song, std::move(next));
  Result<> done;
  if (target.is_song()) {
    auto environment = environment_of(sound_host_, sound_host_.song.environment, process_spec());
    done = environment ? install_environment(std::move(*environment))
                       : Result<>(std::unexpected(std::move(environment.error())));
  } else {
    const std::size_t t = target.index();
    const vorn_base::TrackIndex track{t};
    auto built = build_track_with(track, sound_host_.song.tracks[t], true);
    done = built ? install_track(track, std::move(*built)) : Result<>(std::unexpected(std::move(built.error())));
  }
  if (!done) {
    sound_host_.song = std::move(previous);
    return done;
  }
  sound_host_.prune_overrides(target);
  sound_host_.notice.reset();
  ++sound_host_.revision;
  // By now the choice is installed, so an error from here means that the document was not written,
  // not that the choice was refused. The write is then due again later.
  return sound_document_now();
}

// Sends the pending control values of one target's chain to the renderer. A target without a chain
// has nothing to send and succeeds.
Result<> Host::send_sound_updates(SoundTarget target) {
  FieldChain* chain = nullptr;
  if (target.is_song()) {
    if (sound_host_.environment_chain) chain = &*sound_host_.environment_chain;
  } else {
    VORN_INVARIANT(target.index() < sound::track_count, "live updates go to one of the six tracks");
    if (auto& c = sound_host_.track_chains[target.index()]) chain = &*c;
  }
  if (chain == nullptr) return {};
  std::optional<std::string> refused;
  // Sent with each batch so that the values are tied to the chain they were made for and not to a
  // later replacement.
  const std::uint64_t generation = chain->serial;
  // A refused packet and those after it stay pending for the next send.
  (void)chain->controls.take_updates([&](const vorn_dsp::mixer::Batch& batch) -> bool {
    Result<> sent_now = target.is_song()
                            ? send_mixer(ar::mixing::EnvironmentParams{generation, batch})
                            : send_mixer(ar::mixing::TrackChainParams{vorn_base::TrackIndex{target.index()}, generation, batch});
    if (!sent_now) refused = std::move(sent_now.error());
    return sent_now.has_value();
  });
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

Result<> Host::sound_document_now() {
  // Cleared first, so a written or unchanged sound leaves nothing due; just the failure path sets
  // it again.
  sound_host_.document_due.reset();
  if (!loop_open()) return {};
  if (sound::same_sound(sound_host_.song, sound_host_.stored)) return {};
  std::optional<lf::SongSound> live;
  // A sound that normalizes to nothing is written as no sound at all, which loop_sound later
  // reports as null.
  if (sound::normalized(sound_host_.song) != nullptr) live = sound_host_.song;
  auto ran = loop_command(lp::Command::SetSound{std::move(live)});
  if (!ran) {
    // The live sound stays unsaved: try again at the debounce's pace rather
    // than let the next tick adopt the older document over the edit.
    sound_host_.document_due = now() + sound::document_delay;
    return std::unexpected(std::move(ran.error()));
  }
  // Moves the baseline only after the looper accepted the write, so document_changed does not take
  // the host's own write for a foreign one.
  sound_host_.stored = sound_host_.song;
  return {};
}

// Writes at once what is waiting for its delay to run out; with nothing due it succeeds without
// comparing or sending.
Result<> Host::flush_sound_document() {
  if (!sound_host_.document_due) return {};
  return sound_document_now();
}

}  // namespace vorn_native_audio::control
