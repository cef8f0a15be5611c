// The looper's records at its door: its settings, the requests it makes of
// its host and their answers, its commands, queries and responses, the
// recording pass as data, the published state and the timeline records.
//
// Plain values; copies are deep, but for a drum hits request, which views
// the looper's own storage (see `Effect::DrumHits`). Each union is a struct
// holding a variant of its kinds, so a kind is named after its union
// (`Effect::Now`, `Command::Tick`, `Response::Done`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/track_index.h"
#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/document.h"
#include "core/src/looper/edit_records.h"

namespace vorn_core::looper {

// Times mix units: the look-ahead and output lead are seconds, the timer period milliseconds. At
// the defaults the look-ahead of 0.1 s spans four timer periods of 25 ms, so raising the period
// towards the look-ahead uses up that margin.
struct Settings {
  std::size_t tracks = 6;  // 0 becomes 6
  double lookahead = 0.1;     // s
  // `record` turns this into beats with the current tempo and starts the position that much before
  // the first click of a count-in.
  double output_lead = 0.012;  // s
  double timer_ms = 25;
  // In bars, and a lower bound: it applies only when audio is recorded and the host asks for less.
  // The result is rounded to whole bars and held to at most 4.
  double audio_count_in = 1.0;
  bool looping = true;
  bool clicks = true;
  // When false, `records_audio` is false for any choice of tracks and `record_targets` refuses an
  // audio slot.
  bool audio = true;
  bool takes = true;
  bool growing_tracks = true;
};

// ---- Publication and timeline records -----------------------------------

enum class Mode : std::uint8_t { Empty, Recording, Playing, Overdubbing, Paused };
// Finer than `Mode`: it has values of its own for counting in and for waiting, which `Mode` does
// not tell apart. The two enums order their shared names differently, so a value of one must not
// be cast to the other.
enum class Phase : std::uint8_t { Empty, Paused, Playing, CountIn, Waiting, Recording, Overdubbing };
const char* mode_text(Mode m) noexcept;
const char* phase_text(Phase p) noexcept;

struct Cycle {
  double start = 0;
  double end = 0;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};

// `kind` and `name` reach the JSON only when the track is audio or the name is set; the other
// fields are written each time.
struct TrackInfo {
  std::uint64_t notes = 0;
  std::uint64_t layers = 0;
  bool muted = false;
  bool soloed = false;
  loop_format::TrackKind kind = loop_format::TrackKind::Midi;
  std::optional<std::string> name;
  friend bool operator==(const TrackInfo&, const TrackInfo&) = default;
};

// Equality covers each field, `racks` included, so two publications can differ and still give the
// same JSON text. Doubles compare as usual: a NaN in any of them makes a publication unequal even
// to itself.
struct Publication {
  Mode state = Mode::Empty;
  Phase phase = Phase::Empty;
  std::uint64_t layers = 0;
  double beats = 0;
  double beat = 0;
  Cycle cycle;
  bool waiting = false;
  bool count_in = false;
  // Empty means there is no such value to show, and the key is then left out of the JSON. Storing
  // 0 instead would write a real count of zero.
  std::optional<double> count_beats;
  std::string message;
  std::uint64_t armed = 0;
  std::optional<std::uint64_t> with_audio;
  bool loop = true;
  std::vector<TrackInfo> tracks;
  std::optional<std::uint64_t> tracks_in_use;
  std::vector<std::uint64_t> track_ids;
  bool playable = false;
  std::optional<drum_machine::DrumView> drums;
  std::optional<loop_format::SongRacks> racks;  // for the host; never written
  friend bool operator==(const Publication&, const Publication&) = default;
};

// One track slot's mixer strip, kept with saved snapshots.
struct Strip {
  std::optional<InstrumentId> instrument;
  loop_format::TrackSound sound;
  bool muted = false;
  bool soloed = false;
  friend bool operator==(const Strip&, const Strip&) = default;
};

// Seven flags: track slots 0 to 5, then the drum part.
using MixerMutes = std::array<bool, 7>;

// Describes one stretch of a layer on the timeline. An empty `group` or `take` is written as null,
// while an empty `live`, `audio` or `loop_end` leaves its key out.
struct Region {
  std::uint64_t track = 0;
  std::uint64_t layer = 0;
  double start = 0;
  double end = 0;
  // The pair is written as an array in this order, so the two must not be swapped.
  std::array<double, 2> move_limits{};
  double reach = 0;
  double bar = 0;
  std::uint64_t repeat_limit = 0;
  std::optional<double> group;
  std::optional<double> take;
  std::uint64_t take_count = 1;
  bool active = true;
  std::optional<bool> live;
  std::optional<loop_format::AudioClip> audio;
  double key = 0;
  std::optional<double> loop_end;
  friend bool operator==(const Region&, const Region&) = default;
};

// Serves both stored notes and those of a running pass. For the latter `Worker::pass` leaves `id`,
// `group` and `take` empty and sets either `draft` or `open`.
struct DrawnNote {
  std::optional<double> id;
  double beat = 0;
  double duration = 0;
  double midi = 0;
  double velocity = 0;
  std::uint64_t track = 0;
  std::uint64_t layer = 0;
  std::optional<double> raw;
  std::optional<double> group;
  std::optional<double> take;
  // The three flags have three states each: unset leaves the key out, while false is written as
  // false. Code that fills them should leave unset what does not apply.
  std::optional<bool> active;
  std::optional<bool> draft;
  std::optional<bool> open;
  friend bool operator==(const DrawnNote&, const DrawnNote&) = default;
};

struct Take {
  std::optional<double> take;
  std::uint64_t layer = 0;
  std::uint64_t notes = 0;
  bool active = false;
  friend bool operator==(const Take&, const Take&) = default;
};

// The group number stands once here, and the takes below carry only their own numbers.
struct TakeGroup {
  double group = 0;
  std::vector<Take> takes;
  friend bool operator==(const TakeGroup&, const TakeGroup&) = default;
};

// ---- Host requests and answers ------------------------------------------

struct Effect {
  struct Now {};
  struct Tempo {};
  struct Meter {};
  struct CountIn {};
  struct NoteOn {
    std::optional<double> when;
    double midi = 0;
    double velocity = 0;
    vorn_base::TrackIndex track{};
  };
  struct NoteOff {
    std::optional<double> when;
    double midi = 0;
    vorn_base::TrackIndex track{};
  };
  struct Cancel {
    double from = 0;
  };
  struct MoveTracks {
    std::vector<std::pair<vorn_base::TrackIndex, vorn_base::TrackIndex>> moves;
  };
  struct Click {
    double when = 0;
    double beat = 0;
    bool accent = false;
    bool count = false;
  };
  struct StartTimer {
    double ms = 0;
  };
  struct CancelTimer {
    std::uint32_t id = 0;
  };
  // Owns a whole publication by value, so the host also receives `racks`, which the JSON form does
  // not carry.
  struct Publish {
    Publication publication;
  };
  struct Changed {};
  struct RecordAudio {
    vorn_base::TrackIndex track{};
    double beat = 0;
    double when = 0;
  };
  struct StopAudio {
    double when = 0;
  };
  struct PlayClip {
    std::string id;
    vorn_base::TrackIndex track{};
    double when = 0;
    double offset = 0;
    double until = 0;
  };
  // One drum hit of a `DrumHits` request.
  struct DrumHit {
    drum_machine::PadSound sound;
    std::size_t voice = 0;
    double velocity = 0;
    double when = 0;
    double beat = 0;
    std::uint8_t pad = 0;
    std::uint8_t step = 0;
  };
  // The hits of one stretch of time, in the order they are to be played; the
  // host plays them all and answers once. They stay in storage the looper
  // reuses, so a tick allocates nothing for them: the view holds until the
  // host answers, and a host that keeps the hits longer copies them.
  struct DrumHits {
    std::span<const DrumHit> hits;
  };
  using Kind = std::variant<Now, Tempo, Meter, CountIn, NoteOn, NoteOff, Cancel, MoveTracks, Click, StartTimer,
                            CancelTimer, Publish, Changed, RecordAudio, StopAudio, PlayClip, DrumHits>;
  // An effect cannot be default-constructed, because the template constructor below is its only
  // declared one. Each effect therefore starts out with a kind chosen by its maker.
  Kind kind;

  // Lets a kind be passed wherever an effect is expected, as in `Effect ask = Effect::CountIn{}`.
  // The first condition keeps an `Effect` argument out, so that copies and moves go to the
  // ordinary copy and move constructors. The argument is taken by value and moved in, so large
  // kinds such as `Publish` can be handed over without a second deep copy.
  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, Effect> && std::is_constructible_v<Kind, K>)
  Effect(K k) : kind(std::move(k)) {}  // NOLINT: an effect is one of its kinds
};
// Adding or removing a kind stops the build here until the number is changed too, a prompt to look
// at the code that handles each kind.
static_assert(std::variant_size_v<Effect::Kind> == 17);

struct Reply {
  struct Done {};
  struct Number {
    double value = 0;
  };
  // The id may be empty, while `CancelTimer` needs a plain number, so it has to be tested before
  // it is used to cancel.
  struct Timer {
    std::optional<std::uint32_t> id;
  };
  using Kind = std::variant<Done, Number, Timer>;
  Kind kind;

  // A default reply is `Done`, the first alternative. Reordering `Kind` would silently change
  // that.
  Reply() = default;
  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, Reply> && std::is_constructible_v<Kind, K>)
  Reply(K k) : kind(std::move(k)) {}  // NOLINT: a reply is one of its kinds
};

struct HostError {
  // Only `Thrown` carries a text number. The other two kinds are made with 0 in `thrown`, which
  // cannot be mistaken for a text because those are counted from 1.
  enum class Kind : std::uint8_t { Thrown, InvalidReply, Disposed };
  Kind kind = Kind::InvalidReply;
  std::uint32_t thrown = 0;  // the host's failure text, counted from 1
  // A failed `DrumHits` request: the hits played before the one that failed.
  std::uint32_t hits_before = 0;

  // The braces fill the fields in declaration order, so a reordering or a new field in between
  // must be carried through all three makers.
  static HostError host(std::uint32_t n, std::uint32_t hits_before = 0) { return {Kind::Thrown, n, hits_before}; }
  static HostError invalid_reply() { return {Kind::InvalidReply, 0, 0}; }
  static HostError disposed() { return {Kind::Disposed, 0, 0}; }
  friend bool operator==(const HostError&, const HostError&) = default;
};
// "Thrown(3)", "InvalidReply", "Disposed".
std::string debug_text(const HostError& error);

// ---- The recording pass, as data ----------------------------------------

struct PassStart {
  // A pass with no count-in begins as `Waiting` if only MIDI is recorded and as `Running` if audio
  // is. An overdub is made as `Running`, even when the restart is given a count-in.
  enum class Kind : std::uint8_t { Waiting, CountIn, Running };
  Kind kind = Kind::Running;
  double beat = 0;  // CountIn only
  // How many beats of lead come before `beat`. It need not be whole bars: over playing drums it is
  // the distance to the next window boundary, such as 2.5 beats.
  double lead = 0;  // CountIn only

  static PassStart waiting() { return {Kind::Waiting, 0, 0}; }
  static PassStart count_in(double beat, double lead) { return {Kind::CountIn, beat, lead}; }
  static PassStart running() { return {Kind::Running, 0, 0}; }
  friend bool operator==(const PassStart&, const PassStart&) = default;
};

struct Run {
  // Group numbers in use are therefore not 0, which keeps 0 free as the mark.
  double group = 0;  // 0: none yet
  double takes = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// The drum loop as it ran before a recording over it moved beat 0. With a window of 4 and the old
// position at 9.5, `lap` is 2, and beat 0 of the pass falls on old beat (2 + 1) * 4 = 12. It is
// needed because the length and cycle that gave the window are cleared at that moment.
struct DrumWindow {
  double start = 0;
  double length = 0;
  double lap = 0;
  friend bool operator==(const DrumWindow&, const DrumWindow&) = default;
};

struct Pass {
  // Set when recording joins drums that are already playing. It stays empty when the drums are
  // restarted for the recording.
  std::optional<DrumWindow> drum_window;
  PassStart start;
  std::vector<Run> runs;
  std::optional<std::string> audio_take;
  double audio_beat = 0;
  std::size_t audio_track = 0;
  double merge_key = 0;
  // Whole windows gone by when an overdub began: from beat 19 with a window of 8 this is 2.
  // `began_at` holds the place inside the loop, so the two are set together.
  double lap = 0;
  double began_at = 0;
  // Beats in a bar, fixed when the pass is made. A pass that follows on after the armed track
  // changes takes it from the one before.
  double bar = 4;
  bool remembered = false;
  bool cut = false;

  // `tracks` is the track count at the time the pass begins, not the index of the armed track.
  static Pass make(std::size_t tracks, PassStart start, double bar);
  friend bool operator==(const Pass&, const Pass&) = default;
};

// A key held down while recording.
struct Input {
  // A beat on the unwrapped timeline, so the held length is simply the live beat less this. It is
  // folded into the loop only for the place where the note is drawn.
  double start = 0;
  double velocity = 0;
  friend bool operator==(const Input&, const Input&) = default;
};

struct Transport {
  // The order matters: `has_pass` compares against `Playing`, so a tag with a pass must come after
  // it and one without must come before `Recording`.
  enum class Tag : std::uint8_t { Empty, Paused, Playing, Recording, Overdubbing };
  Tag tag = Tag::Empty;
  std::optional<Pass> pass;  // exactly while Recording or Overdubbing

  // These makers keep `tag` and `pass` in step. Setting `tag` by hand could leave a recording
  // without a pass, and code that reads `*transport.pass` after asking `has_pass` would then read
  // an empty optional.
  static Transport empty() { return {Tag::Empty, std::nullopt}; }
  static Transport paused() { return {Tag::Paused, std::nullopt}; }
  static Transport playing() { return {Tag::Playing, std::nullopt}; }
  // The pass is taken by value and moved in; callers that have no more use for theirs pass it with
  // `std::move`.
  static Transport recording(Pass p) { return {Tag::Recording, std::move(p)}; }
  static Transport overdubbing(Pass p) { return {Tag::Overdubbing, std::move(p)}; }
  bool has_pass() const noexcept { return tag > Tag::Playing; }
  friend bool operator==(const Transport&, const Transport&) = default;
};

// ---- Queries, commands and responses ------------------------------------

struct Query {
  // The result type depends on the kind, so an answer has to be read according to the query that
  // was sent.
  enum class Kind : std::uint8_t {
    Cycle, Muted, Soloed, Quantized, Instrument, CanUndo, CanRedo, Loop, Position, State, Tracks, TracksInUse,
    LayerCount, Length, Armed, CountIn, Beat, Punch, WithAudio, Phase, Playable, AudioTake, Drums, Sound,
  };
  Kind kind = Kind::Cycle;
  double number = 0;  // the track of Muted, Soloed, Quantized and Instrument
  friend bool operator==(const Query&, const Query&) = default;
};
// Kept in step with `Query::Kind` by hand: `Sound` is the last kind with value 23, so there are
// 24. A kind added to the enum must raise this too.
inline constexpr std::size_t query_count = 24;

struct Command {
  struct Tick {};
  struct Record {};
  // At least one slot must be given, or the answer is false. With both, the MIDI track is armed
  // and the audio track becomes the second target.
  struct RecordTargets {
    std::optional<double> midi;
    std::optional<double> audio;
  };
  struct Finish {
    std::string message;
  };
  struct Play {};
  struct PlayAt {
    double time = 0;
  };
  struct Stop {
    std::string notice;
  };
  struct Undo {};
  struct Redo {};
  struct Clear {};
  struct Capture {
    bool on = false;
    double midi = 0;
    double velocity = 0;
    std::optional<double> at;
  };
  struct Snapshot {};
  struct Load {
    Document document;
    std::string notice;
  };
  // Tracks arrive as plain doubles, so they may be out of range. `arm` turns the number into a
  // slot first and does nothing when there is no such slot.
  struct Arm {
    double track = 0;
  };
  struct Mute {
    double track = 0;
    bool on = false;
  };
  struct Solo {
    double track = 0;
    bool on = false;
  };
  struct ClearTrack {
    double track = 0;
  };
  struct AddTrack {};
  struct RemoveTrack {};
  struct RenameTrack {
    double track = 0;
    std::optional<std::string> name;
  };
  struct RemoveTrackAt {
    double track = 0;
  };
  struct Notes {
    bool all = false;
    bool pass = false;
  };
  // Inside `Command` this name hides the `Pass` record of the namespace, as `TrackInfo` and
  // `Query` do for theirs. Reaching the outer type from here takes the `looper::` prefix.
  struct Pass {};
  struct Regions {};
  struct Takes {
    double track = 0;
  };
  struct ChooseTake {
    double group = 0;
    double take = 0;
  };
  struct SetInstrument {
    double track = 0;
    std::optional<InstrumentId> instrument;
  };
  struct TrackInfo {};
  struct SetLoop {
    bool on = false;
  };
  struct Quantize {
    double track = 0;
    double grid = 0;
  };
  struct SetLength {
    double length = 0;
  };
  struct Locate {
    double beat = 0;
  };
  struct EditNote {
    double id = 0;
    NoteChange change;
  };
  struct EditNotes {
    std::vector<NoteEdit> edits;
  };
  struct DeleteNote {
    double id = 0;
  };
  struct DeleteNotes {
    std::vector<double> ids;
  };
  struct AddNote {
    double track = 0;
    AddedNote note;
  };
  struct BatchBegin {};
  struct BatchEnd {};
  struct SetCycle {
    std::optional<double> start;
    std::optional<double> end;
  };
  struct RegionMove {
    double index = 0;
    double delta = 0;
    std::optional<double> track;
  };
  struct RegionDelete {
    double index = 0;
  };
  struct RegionDuplicate {
    double index = 0;
    std::optional<double> to;
    std::optional<double> track;
  };
  struct RegionSplit {
    double index = 0;
    double beat = 0;
  };
  struct RegionLoop {
    double index = 0;
    double times = 0;
  };
  struct RegionTrim {
    double index = 0;
    double start = 0;
    double end = 0;
  };
  struct DeleteTake {
    double group = 0;
    double take = 0;
  };
  struct SetKind {
    double track = 0;
    loop_format::TrackKind kind = loop_format::TrackKind::Midi;
  };
  struct SetPunch {
    std::optional<loop_format::Span> range;
  };
  struct SetSound {
    std::optional<loop_format::SongSound> sound;
  };
  struct KeepPhrase {
    ClipRegion region;
    std::size_t track = 0;
    double at = 0;
    InstrumentId instrument;
  };
  struct RegionsCopy {
    std::vector<double> indexes;
  };
  struct RegionsPaste {
    std::optional<PastedClip> clip;
    std::optional<double> track;
    std::optional<double> beat;
  };
  struct Drum {
    drum_machine::DrumEdit edit;
    std::optional<std::uint64_t> gesture;
  };
  struct DrumFill {
    bool on = false;
  };
  struct Rack {
    loop_format::RackStrip strip;
    std::optional<loop_format::Rack> rack;
    std::optional<std::uint64_t> gesture;
  };
  struct Volume {
    loop_format::RackStrip strip;
    loop_format::VolumeLane points;
  };
  struct Query {
    // The prefix is needed: a bare `Query` would name the enclosing struct, which is still
    // incomplete at this point.
    looper::Query query;
  };
  struct Dispose {};

  using Kind = std::variant<Tick, Record, RecordTargets, Finish, Play, PlayAt, Stop, Undo, Redo, Clear, Capture,
                            Snapshot, Load, Arm, Mute, Solo, ClearTrack, AddTrack, RemoveTrack, RenameTrack,
                            RemoveTrackAt, Notes, Pass, Regions, Takes, ChooseTake, SetInstrument, TrackInfo, SetLoop,
                            Quantize, SetLength, Locate, EditNote, EditNotes, DeleteNote, DeleteNotes, AddNote,
                            BatchBegin, BatchEnd, SetCycle, RegionMove, RegionDelete, RegionDuplicate, RegionSplit,
                            RegionLoop, RegionTrim, DeleteTake, SetKind, SetPunch, SetSound, KeepPhrase, RegionsCopy,
                            RegionsPaste, Drum, DrumFill, Rack, Volume, Query, Dispose>;
  // Like an effect, a command has no default constructor, so it cannot exist without a kind having
  // been chosen.
  Kind kind;

  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, Command> && std::is_constructible_v<Kind, K>)
  Command(K k) : kind(std::move(k)) {}  // NOLINT: a command is one of its kinds
};
// `Dispose` is held at index 58, the last of 59. A new kind goes before it in the variant, and
// both this count and that index go up by one.
inline constexpr std::size_t command_count = 59;
static_assert(std::variant_size_v<Command::Kind> == command_count);
static_assert(std::is_same_v<std::variant_alternative_t<58, Command::Kind>, Command::Dispose>);

struct Response {
  struct Done {};
  struct Flag {
    bool value = false;
  };
  struct Number {
    double value = 0;
  };
  struct MaybeNumber {
    std::optional<double> value;
  };
  struct Mode {
    // The qualified name reaches the enum rather than this struct. `Phase` below does the same.
    looper::Mode value = looper::Mode::Empty;
  };
  struct Range {
    double start = 0;
    double end = 0;
  };
  struct Snapshot {
    std::optional<Document> document;
  };
  // Kept apart from `PassNotes`, though both hold drawn notes: only this one has a revision and
  // says whether the list is complete. Readers should choose by kind, not by the type of the
  // vector.
  struct Notes {
    std::vector<DrawnNote> notes;
    std::uint64_t revision = 0;
    bool complete = true;
  };
  struct PassNotes {
    std::vector<DrawnNote> notes;
  };
  struct Regions {
    std::vector<Region> regions;
    std::uint64_t revision = 0;
  };
  struct Takes {
    std::vector<TakeGroup> groups;
  };
  struct Tracks {
    std::vector<TrackInfo> tracks;
  };
  struct Instrument {
    std::optional<InstrumentId> id;
  };
  struct Clip {
    std::optional<RegionClip> clip;
  };
  struct Pasted {
    std::optional<std::vector<std::uint64_t>> indexes;
  };
  struct Punch {
    std::optional<loop_format::Span> range;
  };
  struct Phase {
    looper::Phase value = looper::Phase::Empty;
  };
  struct Take {
    std::optional<std::string> id;
  };
  struct Drums {
    std::optional<drum_machine::DrumMachine> drums;
  };
  struct Sound {
    std::optional<loop_format::SongSound> sound;
  };

  using Kind = std::variant<Done, Flag, Number, MaybeNumber, Mode, Range, Snapshot, Notes, PassNotes, Regions, Takes,
                            Tracks, Instrument, Clip, Pasted, Punch, Phase, Take, Drums, Sound>;
  Kind kind;

  // A default response is `Done`, the first alternative, so that must stay first in `Kind`.
  Response() = default;
  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, Response> && std::is_constructible_v<Kind, K>)
  Response(K k) : kind(std::move(k)) {}  // NOLINT: a response is one of its kinds
};
static_assert(std::variant_size_v<Response::Kind> == 20);

// ---- What one advance gives ---------------------------------------------

struct Outcome {
  struct Finished {
    Response response;
  };
  struct Failed {
    HostError error;
  };
  struct Waiting {};
  // One advance ends in exactly one of these: a request for the host, a result, an error or
  // nothing yet. `Effect` comes first and has no default constructor, so an outcome cannot be
  // default-constructed and must be given its kind.
  std::variant<Effect, Finished, Failed, Waiting> kind;

  // Null for the other three kinds, so test it before use. The pointer leads into this outcome and
  // is valid only while the outcome lives and keeps its kind; calling this on a temporary and
  // keeping the result leaves it dangling.
  const Effect* effect() const noexcept { return std::get_if<Effect>(&kind); }
};

}  // namespace vorn_core::looper
