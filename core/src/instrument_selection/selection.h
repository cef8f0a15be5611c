// Instrument selection: choosing the player's instrument, giving a looper
// track an instrument of its own, asking what a track plays, letting tracks
// keep the old instrument when the player's changes, and letting the player
// follow the armed track's own instrument.
//
// It owns no voice, looper or sound setting. Each command runs as a
// cooperative operation that posts one `Effect` at a time to its host and
// resumes with the host's `Reply`; the host answers questions and carries out
// changes. Single-threaded: the state, the catalog and every mailbox are
// shared cells of the host's thread; no step keeps the state in use across a
// wait, so the host may start and advance further operations of the same
// selection while it answers an effect. Each operation allocates its body when
// it starts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "core/src/instrument_selection/voice_policy.h"
#include "core/src/operation/shared.h"
#include "core/src/operation/task.h"
#include "core/src/take/field_value.h"

namespace vorn_core::instrument_selection {

using take::FieldValue;

struct Catalog {
  std::vector<VoicePolicy> policies;
  std::string fallback;  // the id whose policy answers for an unknown id
};

struct State {
  // The newest `Select` not yet finished: its id and generation.
  std::optional<std::pair<std::string, std::uint64_t>> pending;
  std::uint64_t generation = 0;
  bool follow = false;  // a follow was asked for and not yet settled
  bool disposed = false;
};

// Commands.
struct Select {
  std::string id;
};
struct SetTrack {
  std::string id;
  FieldValue track;
};
struct Track {
  FieldValue track;
};
// Every track without an instrument of its own gets `id`, so it keeps its sound.
struct Keep {
  std::string id;
};
struct Follow {};
struct Settle {};
using Command = std::variant<Select, SetTrack, Track, Keep, Follow, Settle>;

enum class Purpose : std::uint8_t { Selecting, Keeping, Tracking };
enum class SoundKind : std::uint8_t { Attack, Release, Brightness, Reverb };

// Effects, numbered by their place: `AskLooper` 0 … `FollowPending` 31.
struct AskLooper {
  Purpose purpose;
  friend bool operator==(const AskLooper&, const AskLooper&) = default;
};
struct AskArmedTrack {
  Purpose purpose;
  friend bool operator==(const AskArmedTrack&, const AskArmedTrack&) = default;
};
struct AskTrackInstrument {
  FieldValue track;
  friend bool operator==(const AskTrackInstrument&, const AskTrackInstrument&) = default;
};
struct SetTrackInstrument {
  std::string id;
  FieldValue track;
  friend bool operator==(const SetTrackInstrument&, const SetTrackInstrument&) = default;
};
#define VORN_SELECTION_UNIT(Name) \
  struct Name {                   \
    friend bool operator==(Name, Name) = default; \
  }
VORN_SELECTION_UNIT(Refresh);
VORN_SELECTION_UNIT(AskCurrent);
VORN_SELECTION_UNIT(AskActive);
VORN_SELECTION_UNIT(ReleasePlayer);
VORN_SELECTION_UNIT(HandoverBegin);
VORN_SELECTION_UNIT(HandoverReady);
struct AskSound {
  SoundKind kind;
  friend bool operator==(const AskSound&, const AskSound&) = default;
};
struct SaveSound {
  FieldValue attack, release, brightness, reverb;
  friend bool operator==(const SaveSound&, const SaveSound&) = default;
};
#define VORN_SELECTION_ID(Name) \
  struct Name {                 \
    std::string id;             \
    friend bool operator==(const Name&, const Name&) = default; \
  }
VORN_SELECTION_ID(AskStoredSound);
VORN_SELECTION_ID(LoadDefaultSound);
struct AskIncomingSound {
  SoundKind kind;
  friend bool operator==(const AskIncomingSound&, const AskIncomingSound&) = default;
};
struct ApplySound {
  FieldValue value;
  SoundKind kind;
  friend bool operator==(const ApplySound&, const ApplySound&) = default;
};
VORN_SELECTION_ID(Choose);
VORN_SELECTION_ID(AskName);
VORN_SELECTION_ID(AskUsesSamples);
VORN_SELECTION_ID(AskKnown);
struct ShowName {
  std::string name;
  friend bool operator==(const ShowName&, const ShowName&) = default;
};
VORN_SELECTION_ID(ApplyMixer);
VORN_SELECTION_UNIT(ApplyMinimumRelease);
VORN_SELECTION_UNIT(SettingsChanged);
VORN_SELECTION_UNIT(ChoiceApplied);
VORN_SELECTION_UNIT(TracksChanged);
struct ShowStatus {
  std::string text;
  friend bool operator==(const ShowStatus&, const ShowStatus&) = default;
};
VORN_SELECTION_UNIT(AskLoadRange);
VORN_SELECTION_UNIT(AskLoadBase);
VORN_SELECTION_UNIT(StartLoading);
struct LoadRange {
  FieldValue low, high;
  friend bool operator==(const LoadRange&, const LoadRange&) = default;
};
VORN_SELECTION_UNIT(FollowPending);
#undef VORN_SELECTION_UNIT
#undef VORN_SELECTION_ID

using Effect = std::variant<AskLooper, AskArmedTrack, AskTrackInstrument, SetTrackInstrument, Refresh, AskCurrent,
                            AskActive, ReleasePlayer, HandoverBegin, HandoverReady, AskSound, SaveSound,
                            AskStoredSound, LoadDefaultSound, AskIncomingSound, ApplySound, Choose, AskName,
                            AskUsesSamples, AskKnown, ShowName, ApplyMixer, ApplyMinimumRelease, SettingsChanged,
                            ChoiceApplied, TracksChanged, ShowStatus, AskLoadRange, AskLoadBase, StartLoading,
                            LoadRange, FollowPending>;
static_assert(std::variant_size_v<Effect> == 32);
// "AskLooper" … "FollowPending".
const char* name(const Effect& effect) noexcept;

// The host's answers.
namespace reply {
struct Unit {};
struct Nothing {};
struct Bool {
  bool value;
};
struct Text {
  std::string value;
};
struct MaybeText {
  std::optional<std::string> value;
};
struct Value {
  FieldValue value;
};
struct Range {
  FieldValue low, high;
};
}  // namespace reply
using Reply = std::variant<reply::Unit, reply::Nothing, reply::Bool, reply::Text, reply::MaybeText, reply::Value,
                           reply::Range>;

// What a finished command gives.
namespace outcome {
struct Done {
  friend bool operator==(Done, Done) = default;
};
struct Bool {
  bool value;
  friend bool operator==(Bool, Bool) = default;
};
struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};
// The player should now select `id`.
struct Switch {
  std::string id;
  friend bool operator==(const Switch&, const Switch&) = default;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Done, outcome::Bool, outcome::Text, outcome::Switch>;

enum class Failure : std::uint8_t { InvalidReply, Disposed };
// "InvalidReply", "Disposed".
const char* text_form(Failure failure) noexcept;

using Mailbox = operation::Mailbox<Effect, Reply>;
using AwaitEffect = operation::AwaitEffect<Effect, Reply>;
using Result = vorn_base::Result<Outcome, Failure>;

struct Step {
  enum class Kind : std::uint8_t { Effect, Finished, Failed, Idle };
  Kind kind = Kind::Idle;
  std::optional<instrument_selection::Effect> effect;
  std::optional<Outcome> outcome;
  std::optional<Failure> failure;
};

class Operation {
 public:
  // Hands in the reply to the previous effect (none on the first call) and
  // runs the command to its next effect or its end. `Idle` once finished, or
  // while it waits for a reply that was not given.
  Step advance(std::optional<Reply> reply);

 private:
  friend class Selection;
  Operation(operation::Body<Result, Effect, Reply> body, operation::Shared<State> state)
      : body_(std::move(body)), state_(std::move(state)) {}
  operation::Body<Result, Effect, Reply> body_;
  operation::Shared<State> state_;
  bool finished_ = false;
};

class Selection {
 public:
  // A track count of 0 is kept as 1.
  Selection(std::uint32_t tracks, Catalog catalog);

  // Nothing runs before the first advance.
  Operation start(Command command) const;
  // The catalog's answer to `AskName`, `AskUsesSamples` and `AskKnown`; none
  // for anything else, or for a name the catalog cannot give.
  std::optional<Reply> catalog_reply(const Effect& effect) const;
  // Every operation, running or new, stops at its next advance.
  void dispose();

  const operation::Shared<State>& state() const noexcept { return state_; }
  std::uint32_t tracks() const noexcept { return tracks_; }

 private:
  operation::Shared<State> state_;
  operation::Shared<Catalog> catalog_;
  std::uint32_t tracks_ = 1;
};

}  // namespace vorn_core::instrument_selection
