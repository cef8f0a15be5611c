// The host's looper record: the looper itself, what it last published and the
// view of it that other threads read.
//
// Control thread only, as the host that owns it. The lists of a
// `LoopSnapshot` are shared and never changed in place: a refresh builds new
// ones, so a snapshot copied to another thread keeps reading the lists it
// was made with while the control thread moves on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/looper/looper.h"
#include "core/src/song_control/note_plan.h"
#include "core/src/song_control/track_places.h"
#include "core/src/strips/strips.h"
#include "base/src/json.h"
#include "base/src/result.h"
#include "dsp/blocks/src/piano/key.h"
#include "dsp/voices/src/instrument.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/instrument_host.h"

namespace vorn_native_audio::control::loop_host {

inline constexpr std::size_t tracks = 6;

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;
using TrackInstruments = std::array<std::optional<vorn_dsp::instrument::Instrument>, tracks>;
using TrackInstrumentIds = std::array<std::optional<std::string>, tracks>;
using TrackTakes = std::array<std::vector<vorn_core::looper::TakeGroup>, tracks>;

// The settings that stay with a track when tracks are reordered: its mixer
// strip and, on a host with audio tracks, its audio input.
struct PlaceSettings {
  vorn_core::mixer::Strip strip{0.0, 0.0, 0.0, 0.0, 0.0};
  std::optional<audio_tracks::TrackAudio> input;
  friend bool operator==(const PlaceSettings&, const PlaceSettings&) = default;
};

// A looper command's answer, with the first follow-up that failed after the
// looper had already changed.
struct Ran {
  vorn_core::looper::Response response;
  std::optional<std::string> notice;
};
struct Accepted {
  bool accepted = false;
  std::optional<std::string> notice;
};

// The answer of one timeline note action. `outcome` is none for a refused
// action; `refusal` is 255 when accepted, 0 for an older revision, 1 while
// recording or overdubbing, 2 for an empty loop or an action the looper
// declined.
struct NoteActionResult {
  static constexpr std::uint8_t accepted_code = 255;
  std::optional<vorn_core::song_control::NoteOutcome> outcome;
  std::optional<std::vector<double>> added;
  std::optional<vorn_core::looper::RegionClip> clip;
  std::uint64_t revision = 0;
  bool accepted = false;
  std::uint8_t refusal = accepted_code;
  // What failed after the action had happened.
  std::optional<std::string> notice;
};

// A prepared load holds at most this many distinct piano samples.
inline constexpr std::size_t max_load_keys = 64;

// What a load prepared on another thread was prepared against.
struct LoopLoadGuard {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  friend bool operator==(const LoopLoadGuard&, const LoopLoadGuard&) = default;
};
std::string debug_text(const LoopLoadGuard& guard);

// The answer of a finished swap: the pair that guards the loader's next step,
// the loop's tempo, and what failed after the swap had happened (the swap
// stands; the session shows the text).
struct LoopLoadReceipt {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  double tempo = 0.0;
  std::optional<std::string> notice;
  friend bool operator==(const LoopLoadReceipt&, const LoopLoadReceipt&) = default;
};

bool valid_utf16(const vorn_core::looper::InstrumentId& id);
// The instrument a loop track names, or why it cannot play here.
vorn_base::Result<instrument_host::Choice> validate_loop_instrument(const vorn_core::looper::InstrumentId& id);
// The looper's settings: six tracks, its timing numbers and switches.
vorn_core::looper::Settings looper_settings();

struct LoopSnapshot {
  vorn_core::looper::Publication publication;
  SharedList<vorn_core::looper::DrawnNote> notes;
  SharedList<vorn_core::looper::DrawnNote> pass_notes;
  SharedList<vorn_core::looper::Region> regions;
  std::shared_ptr<const std::optional<vorn_core::looper::Document>> document;
  std::shared_ptr<const TrackInstruments> instruments;
  std::shared_ptr<const TrackInstrumentIds> instrument_ids;
  std::shared_ptr<const TrackTakes> takes;
  double position = 0.0;
  double tempo = 0.0;
  std::uint64_t revision = 0;
  std::array<double, tracks> quantize{};
  std::uint32_t answered = 0;
  bool can_undo = false;
  bool can_redo = false;
};

struct LoopHost {
  vorn_core::looper::Looper looper;
  std::optional<vorn_core::looper::Publication> publication;
  std::optional<LoopSnapshot> snapshot;
  SharedList<vorn_core::looper::DrawnNote> notes;
  SharedList<vorn_core::looper::DrawnNote> pass_notes;
  SharedList<vorn_core::looper::Region> regions;
  std::optional<std::uint64_t> regions_revision;
  std::shared_ptr<const TrackTakes> takes;
  std::shared_ptr<const std::optional<vorn_core::looper::Document>> document;
  std::shared_ptr<const TrackInstruments> instruments;
  std::shared_ptr<const TrackInstrumentIds> instrument_ids;
  double tempo = 100.0;
  std::uint64_t revision = 0;
  vorn_core::song_control::TrackPlaces<PlaceSettings> track_places;
  std::optional<vorn_core::loop_format::SongSound> song_sound;
  // The instant the operation being started is to begin, for one call.
  std::optional<std::int64_t> start_at_ns;
  // The output clock anchor, once the device session attached it.
  std::shared_ptr<const vorn_native_audio::audio_input::clock::AnchorCell> output_clock = nullptr;
  std::uint32_t answered = 0;
  bool changed = true;
  bool disposed = false;
  bool instruments_changed = true;
  // A start Link made while the first recording runs: the recording closes
  // on that bar (audio-clock seconds) and the loop plays from it. The looper
  // cannot start during a pass, so the tick finishes it once the bar comes
  // within the lead, with the looper's clock reading the bar's time. The bar
  // belongs to the pass it was asked in: a pass begun after that one ended,
  // even before the next tick, records on through it.
  struct LinkFinish {
    double at = 0.0;
    std::uint64_t pass = 0;
  };
  std::optional<LinkFinish> finish_at = std::nullopt;
  // Counts the recording passes the looper has published, the first being 1.
  std::uint64_t recording_pass = 0;
  // The earliest time the looper's clock reads, until the audio clock passes it.
  std::optional<double> clock_floor = std::nullopt;

  static LoopHost make();

  // What the records and the Link session read between ticks, from what the
  // looper last published; none of these runs the looper.
  // The open document, sharing the snapshot's ownership; none when empty.
  std::shared_ptr<const vorn_core::looper::Document> open_document() const noexcept;
  vorn_core::looper::Mode mode() const noexcept;
  vorn_core::looper::Phase phase() const noexcept;
  // A launch is pending, or a recording waits to close on a Link bar.
  bool waiting() const;
  // The Link bar the running recording closes on, when one was asked of
  // this very pass.
  std::optional<double> link_finish() const;
  // How long the device's playback trails its callback, in seconds; 0
  // before the output clock's first reading.
  double output_delay() const;
  // `instant` (mono_ns) on the audio clock through the output clock's
  // anchor, `latency` frames ahead of the ear; none without a reading.
  std::optional<double> anchored_time(std::uint64_t instant, double latency) const;
  vorn_base::json::Value report() const;
};

// The tempo a host without a looper reads.
inline constexpr double no_looper_tempo = 120.0;

// Loads prepared on another thread check and plan here, with no host: the
// document's instruments, and the recorded samples its sampled built-ins
// play (with `suite_adopted`, the keys of its migration onto the suite).
vorn_base::Result<> validate_document(const vorn_core::looper::Document& document);
vorn_base::Result<std::vector<vorn_dsp::piano::Key>> load_sample_keys(const vorn_core::looper::Document& document,
                                                                      const instrument_host::Choice& current,
                                                                      std::uint32_t sample_rate,
                                                                      const custom_host::Instruments& customs,
                                                                      bool suite_adopted = false);

}  // namespace vorn_native_audio::control::loop_host
