// Every live note passes the note bus: it asks the host to admit a press,
// starts, retriggers, steals and ends voices, and keeps one light per sounding
// pitch with the group of voices (one per owner) that sound it. A command runs
// as an operation that the host advances with the reply to the effect it got
// last, until `Done`; the host answers every effect at once.
//
// Single-threaded: the bus, its operations, lights and groups belong to the
// host's control thread. Operations never interleave: one runs at a time and
// the step ring is the bus's own. The light and group pools (limit + 8 cells
// each), the held table and the step ring are made by the constructor; after
// that pressing, releasing, stealing, dragging and bending allocate nothing
// (restart one operation with `begin_in`, and pass commands by reference).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/track_index.h"
#include "core/src/held_notes/held_notes.h"
#include "core/src/operation/shared.h"

namespace vorn_core::note_bus {

struct Owner {
  enum class Kind : std::uint8_t { Player, Demo, Loop, Drums };
  Kind kind = Kind::Player;
  // Loop only: a loop track, or none for a recalled phrase. An owner keeps
  // the track within 32 bits: make a loop owner with `loop`.
  std::optional<vorn_base::TrackIndex> track;

  static Owner player() { return {}; }
  static Owner demo() { return {Kind::Demo, std::nullopt}; }
  static Owner loop(std::optional<vorn_base::TrackIndex> track) {
    if (!track) return {Kind::Loop, std::nullopt};
    return {Kind::Loop, vorn_base::TrackIndex{vorn_base::narrow(*track)}};
  }
  static Owner drums() { return {Kind::Drums, std::nullopt}; }
  friend bool operator==(const Owner&, const Owner&) = default;
};
// "Player", "Demo", "Loop(Some(2))", "Loop(None)", "Drums".
std::string text_form(const Owner& owner);

struct Retrigger {
  friend bool operator==(Retrigger, Retrigger) = default;
};
struct Release {
  std::optional<double> at;
  friend bool operator==(const Release&, const Release&) = default;
};
using VoiceEnd = std::variant<Retrigger, Release>;
// "Retrigger", "Release { at: Some(1.5) }", "Release { at: None }".
std::string text_form(const VoiceEnd& end);

struct Voice {
  Owner owner;
  std::uint64_t serial = 0;
  std::uint32_t voice = 0;
};

struct Group {
  std::vector<Voice> voices;  // join order
  std::uint64_t serial = 0;
  std::uint32_t id = 0;
};

struct Light {
  operation::Shared<Group> group;
  double pitch = 0.0;
  double x = 0.0;
  double y = 0.0;
  held_notes::Ticket ticket = 0;
  std::uint32_t id = 0;
};

// A pool of shared cells; a cell is free when the pool holds its only handle.
template <class T>
struct Cells {
  std::vector<operation::Shared<T>> cells;
};

// Commands.
struct PressNote {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::uint32_t> voice;  // a voice the host already started
  Owner owner;
  double pitch = 0.0;
  double velocity = 0.0;
  friend bool operator==(const PressNote&, const PressNote&) = default;
};
struct ReleaseNote {
  std::optional<double> at;
  Owner owner;
  double pitch = 0.0;
};
struct ReleaseAll {
  bool announce = false;
};
struct DragNote {
  std::optional<std::uint32_t> voice;
  double pitch = 0.0;
  double x = 0.0;
  double y = 0.0;
  double bend = 0.0;
};
struct BendNotes {
  std::vector<double> pitches;
  double bend = 0.0;
};
using BusCommand = std::variant<PressNote, ReleaseNote, ReleaseAll, DragNote, BendNotes>;

// Events told to subscribers.
struct NotePressed {
  PressNote press;
};
struct NoteAdmitted {
  PressNote press;
};
struct NoteReleased {
  double pitch = 0.0;
  Owner owner;
};
struct VoiceStarted {
  std::uint32_t voice = 0;
  double pitch = 0.0;
  double velocity = 0.0;
  Owner owner;
};
struct VoiceEnded {
  std::uint32_t voice = 0;
  double pitch = 0.0;
  Owner owner;
  VoiceEnd end;
};
struct LightLit {
  bool positioned = false;  // the press gave its own y
  std::uint32_t light = 0;
  Owner owner;
};
struct LightOut {
  std::uint32_t light = 0;
  double pitch = 0.0;
};
struct NoteDragged {};
struct NotesBent {
  double bend = 0.0;
};
struct LightMoved {
  double pitch = 0.0;
  double x = 0.0;
  double y = 0.0;
};
using BusEvent = std::variant<NotePressed, NoteAdmitted, NoteReleased, VoiceStarted, VoiceEnded, LightLit,
                              LightOut, NoteDragged, NotesBent, LightMoved>;

// Effects the host carries out.
struct Deliver {
  BusEvent event;
  std::uint32_t subscriber = 0;
  std::uint32_t sequence = 0;
};
struct AskAdmission {};
struct StartVoice {
  PressNote press;
};
struct EndVoice {
  std::uint32_t voice = 0;
};
struct VoiceJoined {
  Owner owner;
  std::uint32_t group = 0;
  std::uint32_t voice = 0;
};
struct VoiceLeft {
  Owner owner;
  std::uint32_t group = 0;
};
struct ShowLight {
  double pitch = 0.0;
  double x = 0.0;
  double y = 0.0;
  double velocity = 0.0;
  std::uint32_t light = 0;
  std::uint32_t group = 0;
};
struct HideLight {
  double pitch = 0.0;
};
struct AskPlace {
  double pitch = 0.0;
};
struct MoveLight {
  double pitch = 0.0;
  double x = 0.0;
  double y = 0.0;
};
struct BendVoice {
  double bend = 0.0;
  std::uint32_t voice = 0;
};
struct Done {};
using BusEffect = std::variant<Deliver, AskAdmission, StartVoice, EndVoice, VoiceJoined, VoiceLeft, ShowLight,
                               HideLight, AskPlace, MoveLight, BendVoice, Done>;

// Replies; one of another kind than the step expects counts as its "no": no
// admission, voice 0, position NaN.
struct Nothing {};
struct Admission {
  bool admit = false;
};
struct VoiceId {
  std::uint32_t voice = 0;
};
struct Place {
  double x = 0.0;
  double y = 0.0;
};
using BusReply = std::variant<Nothing, Admission, VoiceId, Place>;

class NoteBus;

// One running command. It keeps the press, and the light and group of the
// press alive while it runs; `Done` drops them.
class Operation {
 public:
  Operation() = default;

 private:
  friend class NoteBus;
  enum class Phase : std::uint8_t { None, Admitted, Voiced, Placed, ReleaseAllNext };
  std::uint64_t generation_ = 0;  // 0: never begun
  bool finished_ = false;
  Phase phase_ = Phase::None;
  bool silent_ = false;  // ReleaseAll without announcing
  std::optional<PressNote> press_;
  operation::Shared<Light> light_;
  operation::Shared<Group> group_;
  std::uint32_t voice_ = 0;
  std::size_t next_ = 0;  // ReleaseAll: the next pitch of the snapshot
};

class NoteBus {
 public:
  explicit NoteBus(std::uint64_t limit);
  NoteBus(const NoteBus&) = delete;
  NoteBus& operator=(const NoteBus&) = delete;

  void subscribe(std::uint32_t id);
  // Removes the first occurrence; false when the id was not subscribed.
  bool unsubscribe(std::uint32_t id);

  Operation begin(const BusCommand& command);
  void begin_in(Operation& op, const BusCommand& command);
  // The first call passes `Nothing`, each later one the reply to the effect
  // it got last; `Done` repeats.
  BusEffect advance(Operation& op, const BusReply& reply);

  std::optional<std::uint32_t> voice_at(const Owner& owner, double pitch) const;
  std::uint64_t held_voices() const;
  // The looper's moves of (from, to) tracks, first match wins.
  void move_tracks(std::span<const std::pair<vorn_base::TrackIndex, vorn_base::TrackIndex>> moves);

  const held_notes::HeldNotes<double, operation::Shared<Light>>& held() const noexcept { return held_; }
  std::uint32_t counter() const noexcept { return counter_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  BusEffect& slot();
  void push(BusEffect effect);
  void broadcast(const BusEvent& event);
  std::uint32_t next_counter() noexcept { return counter_++; }
  void run_phase(Operation& op, const BusReply& reply);
  void press_admitted(Operation& op, const BusReply& reply);
  void press_join(Operation& op);
  void press_placed(Operation& op, const BusReply& reply);
  operation::Shared<Group> fresh_group();
  operation::Shared<Light> free_light();
  void light_off(const operation::Shared<Light>& light);
  // The number of voices it ended.
  std::uint64_t release(double pitch, const Owner& owner, std::optional<double> at, bool silent);
  void drag(const DragNote& drag);
  void bend(const BendNotes& bend);

  held_notes::HeldNotes<double, operation::Shared<Light>> held_;
  std::vector<std::uint32_t> subscribers_;
  Cells<Light> lights_;
  Cells<Group> groups_;
  operation::Shared<Group> idle_;
  std::uint64_t limit_;
  std::uint32_t counter_ = 1;
  // The step ring of the running operation.
  std::vector<BusEffect> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::vector<double> pitches_;  // a ReleaseAll's snapshot, a BendNotes' pitches
  std::uint64_t generation_ = 0;
};

}  // namespace vorn_core::note_bus
