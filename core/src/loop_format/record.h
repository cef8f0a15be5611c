// The loop and song record: tracks, layers of notes or audio clips, the song
// sound, the effect racks and the embedded drum machine, as the song store
// saves it, the page receives it and agents read it.
//
// Plain values with no thread or lock; copies are deep. Beats, note ids,
// track slots and MIDI numbers are doubles, as the stored form has them.
// Readers of stored loops go through `sanitize_with` (sanitize.h), never a
// generic reader; the sound and rack records also have a generic reader
// (sound.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "core/src/drum_machine/model.h"

namespace vorn_core::loop_format {

using Span = std::pair<double, double>;

enum class TrackKind : std::uint8_t { Midi, Audio };

struct LoopNote {
  double id = 0;
  double beat = 0;
  double duration = 0;
  double midi = 0;
  double velocity = 0;
  std::optional<double> raw;
  friend bool operator==(const LoopNote&, const LoopNote&) = default;
};

struct AudioClip {
  std::string id;
  double at = 0;
  friend bool operator==(const AudioClip&, const AudioClip&) = default;
};

struct Layer {
  double track = 0;
  std::vector<LoopNote> notes;
  std::optional<double> group;
  std::optional<double> take;
  std::optional<bool> active;
  std::optional<Span> span;
  std::optional<bool> trimmed;
  std::optional<AudioClip> audio;
  std::optional<double> loop_end;
  // The looper's identity of the layer in memory; never stored.
  std::uint64_t key = 0;

  // The loop end stays only where the loop rule holds for the new span.
  void set_span(std::optional<Span> span);
  void set_span_and_loop(std::optional<Span> span, std::optional<double> loop_end);

  friend bool operator==(const Layer&, const Layer&) = default;
};

// Text-to-number maps iterate in ascending byte order, as they are written.
using NumberMap = std::map<std::string, double>;

struct FieldSound {
  std::string character;
  Span axes{0, 0};
  NumberMap parameters;
  bool own = false;

  bool valid() const;
  friend bool operator==(const FieldSound&, const FieldSound&) = default;
};

struct TrackControls {
  std::string instrument;
  NumberMap values;

  bool valid() const;
  friend bool operator==(const TrackControls&, const TrackControls&) = default;
};

struct TrackSound {
  std::optional<FieldSound> attitude;
  std::optional<FieldSound> environment;
  std::optional<TrackControls> controls;

  // An attitude or an environment: what makes a track count as used.
  bool shapes_sound() const noexcept { return attitude || environment; }
  bool is_empty() const noexcept { return !attitude && !environment && !controls; }
  friend bool operator==(const TrackSound&, const TrackSound&) = default;
};

struct SongSound {
  std::optional<FieldSound> environment;
  std::vector<TrackSound> tracks;

  // The tolerant reader of stored sounds: none for anything malformed, and
  // none when nothing is left that shapes the sound.
  static std::optional<SongSound> read(const vorn_base::json::Value& value, std::size_t capacity);
  // Retires the electric piano's old "k2" control of documents saved before
  // it changed meaning; true when something was removed.
  bool retire_stale(std::optional<double> saved_at_ms);
  bool is_empty() const noexcept;
  friend bool operator==(const SongSound&, const SongSound&) = default;
};

// A rack unit's options keep their stored order and compare as a set.
using Options = std::vector<std::pair<std::string, vorn_base::json::Value>>;

struct RackUnit {
  std::string kind;
  std::string id;
  bool on = true;
  Options options;
  NumberMap values;

  bool valid() const;
  friend bool operator==(const RackUnit& x, const RackUnit& y);
};

struct Rack {
  std::optional<std::string> chain;
  std::optional<std::string> name;
  bool edited = false;
  std::vector<RackUnit> units;

  bool valid() const;
  friend bool operator==(const Rack&, const Rack&) = default;
};

struct RackStrip {
  enum class Kind : std::uint8_t { Track, Drums, Master };
  Kind kind = Kind::Track;
  std::uint64_t track = 0;  // the slot of a track strip

  static RackStrip for_track(std::uint64_t slot) noexcept { return {Kind::Track, slot}; }
  static RackStrip drums() noexcept { return {Kind::Drums, 0}; }
  static RackStrip master() noexcept { return {Kind::Master, 0}; }
  // "track0", "drums", "master".
  std::string volume_key() const;
  friend bool operator==(const RackStrip&, const RackStrip&) = default;
};

using VolumeLane = std::vector<std::pair<double, double>>;

struct SongRacks {
  std::map<std::string, VolumeLane> volume;
  std::vector<std::optional<Rack>> tracks;
  std::optional<Rack> drums;
  std::optional<Rack> master;

  struct Decoded;
  // The tolerant reader of stored racks: drops what is malformed and says so
  // through the clean flag.
  static Decoded decode(const vorn_base::json::Value& value, std::size_t capacity);
  static bool valid_for_import(const vorn_base::json::Value& value, std::size_t capacity);
  // A rack without units counts as none.
  void set(const RackStrip& strip, std::optional<Rack> rack, std::size_t track_count);
  // No lane, and no rack with a unit.
  bool is_empty() const noexcept;
  friend bool operator==(const SongRacks&, const SongRacks&) = default;
};

struct SongRacks::Decoded {
  std::optional<SongRacks> racks;
  bool clean = true;
};

struct LoopData {
  std::uint8_t version = 2;
  double length = 0;
  std::vector<Layer> layers;
  std::vector<bool> muted;
  std::vector<bool> soloed;
  std::vector<double> quantize;
  std::vector<std::optional<std::string>> instruments;
  std::optional<Span> cycle;
  std::vector<TrackKind> kinds;
  std::optional<SongSound> sound;
  std::optional<vorn_core::drum_machine::DrumMachine> drums;
  std::optional<std::uint64_t> tracks;
  std::optional<std::vector<std::optional<std::string>>> names;
  std::optional<SongRacks> racks;
  bool end_set = false;

  // The form handed to the song store: per-track lists cut to the track count.
  static LoopData stored(LoopData loop);
  // Resets every slot at or beyond the track count.
  void clear_unused_tracks();

  friend bool operator==(const LoopData&, const LoopData&) = default;
};

bool all_midi_vec(const std::vector<TrackKind>& kinds) noexcept;

}  // namespace vorn_core::loop_format
