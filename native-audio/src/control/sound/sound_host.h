// The host's sound state: the live sound of the song's six tracks and its
// shared environment, the chains installed for them, what each installation
// depended on, the known characters, and the timed write of the live sound
// back into the song document.
//
// Control thread only, owned by the audio host and living as long as it.
// Chains are built, prepared and settled here, never on the audio thread;
// the renderer receives ready objects through the host's command queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/loop_format/record.h"
#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/parts.h"
#include "native-audio/src/control/instrument_host.h"
#include "sound-core/src/fields.h"

namespace vorn_native_audio::control::sound {

using vorn_core::loop_format::FieldSound;
using vorn_core::loop_format::SongSound;
using vorn_core::loop_format::TrackControls;
using vorn_core::loop_format::TrackSound;
using vorn_dsp::chain::Field;
using vorn_sound_core::fields::CharacterInfo;
using vorn_sound_core::fields::Characters;
using vorn_sound_core::fields::FieldChain;

inline constexpr std::size_t track_count = 6;
// The debounce of the document write after a live edit, in seconds.
inline constexpr double document_delay = 0.15;

// What a track's installation depended on when it was made.
struct Installed {
  std::optional<std::uint64_t> generation;  // the custom set's entry, while it holds the id
  instrument_host::Choice instrument;
  bool audio = false;
  bool body_copy = false;  // the track runs its own copy of the instrument's chain
  bool rack = false;       // the track has a rack with at least one unit
  friend bool operator==(const Installed&, const Installed&) = default;
};

using Axes = std::pair<double, double>;

// The own characters a track's custom instrument carries.
struct InstrumentFields {
  std::string instrument;
  std::optional<Axes> attitude;  // home axes
  std::optional<Axes> environment;
  friend bool operator==(const InstrumentFields&, const InstrumentFields&) = default;
};

// The Sound panel's address: the song as a whole or one track.
class SoundTarget {
 public:
  static SoundTarget song() noexcept { return SoundTarget(std::nullopt); }
  static SoundTarget track(std::size_t index) noexcept { return SoundTarget(index); }
  bool is_song() const noexcept { return !track_; }
  std::size_t index() const noexcept { return track_.value_or(0); }
  // "Song" or "Track(2)".
  std::string text() const;
  friend bool operator==(const SoundTarget&, const SoundTarget&) = default;

 private:
  explicit SoundTarget(std::optional<std::size_t> track) noexcept : track_(track) {}
  std::optional<std::size_t> track_;
};

// None for an empty sound, otherwise the sound itself.
const SongSound* normalized(const SongSound& sound) noexcept;
// Whether the normalized forms are equal.
bool same_sound(const SongSound& a, const SongSound& b) noexcept;
// Whether a document's sound (none for none) equals `stored`, both taken as
// six tracks: the looper keeps only as many tracks as the loop has.
bool same_document(const SongSound* document, const SongSound& stored) noexcept;
// Six track sounds exactly: cut or padded with empty ones.
SongSound six_tracks(SongSound sound);

// One second of silence through a prepared chain exactly as the renderer
// runs it, so an instrument's own chain copied onto a track starts where it
// would be after a second of rest. Nothing for a rate that is not positive.
void settle(vorn_dsp::chain::Chain& chain, double rate) noexcept;

// The field a parameter id belongs to: the text before its first ".".
std::optional<Field> field_of(std::string_view id) noexcept;

struct SoundHost {
  SongSound song;    // the live sound, always six tracks
  SongSound stored;  // as last adopted from or written to the document
  std::array<std::optional<FieldChain>, track_count> track_chains;
  std::optional<FieldChain> environment_chain;
  std::array<std::optional<Installed>, track_count> installed;
  std::array<std::optional<InstrumentFields>, track_count> instrument_fields;
  Characters characters;
  std::shared_ptr<const std::vector<CharacterInfo>> character_infos;
  std::optional<std::string> notice;
  std::optional<double> document_due;
  std::optional<vorn_dsp::mixer::BeatGrid> beat_grid;
  std::uint32_t key_cut = 0;
  std::uint64_t revision = 1;
  std::uint64_t chain_generation = 0;
  // Per track, what a failing installation last failed against (the
  // installation, the track's sound and the characters' revision): the
  // track is tried again only once one of them changes.
  struct Failed {
    Installed installation;
    TrackSound sound;
    std::uint64_t characters = 0;
  };
  std::array<std::optional<Failed>, track_count> failed;
  std::uint64_t characters_revision = 0;

  // Six empty tracks and the shipped characters; aborts when those do not
  // compile, as they are fixed.
  static SoundHost create();

  // Compiles the shipped characters with the library's; a refusal changes nothing.
  vorn_base::Result<> set_characters(std::span<const vorn_base::json::Value> library);
  // An index beyond the tracks changes nothing.
  void set_track_controls(std::size_t track, std::optional<TrackControls> controls);
  // The slot of the live sound holding a field's choice; the song has only
  // its environment.
  std::optional<FieldSound>& choice_mut(SoundTarget target, Field field);
  // The target's chain that the panel may edit: never an instrument's own copy.
  FieldChain* running_chain(SoundTarget target) noexcept;
  const FieldChain* running_chain(SoundTarget target) const noexcept;
  // Sets `document_due` unless a write is already pending.
  void schedule_document(double now) noexcept;
  // A track's live controls; none beyond the tracks.
  std::optional<TrackControls> track_controls(std::size_t track) const;
  // A field choice keeps only the parameters the target's running chain
  // still overrides.
  void prune_overrides(SoundTarget target);
  // A whole song sound adopted as `adopted` (what installed of it): the
  // choices pruned, the panel's notice from the refusals (none when none
  // failed), the failures forgotten and a new revision.
  void adopted(SongSound adopted, std::span<const std::string> notices);

 private:
  explicit SoundHost(Characters c) : characters(std::move(c)) {}
};

}  // namespace vorn_native_audio::control::sound
