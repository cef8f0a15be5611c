/*
 * Gathers the looper's state into one snapshot, sends it to the host, and turns the snapshot's
 * records into JSON values or text. A change to the document goes through changed(), which
 * rebuilds the schedule, syncs held voices, publishes and then sends the change notice, or merely
 * marks the change while a batch holds it back. Both JSON forms go through the same generic `put`,
 * so a record's fields are described once for the two writers. State is used in short blocks
 * between awaits, so whatever an await may have altered is read again afterwards.
 */
#include "core/src/looper/publication.h"

#include <algorithm>
#include <cmath>

#include "core/src/drum_machine/view.h"
#include "core/src/loop_format/write.h"
#include "core/src/looper/drum_adapter.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace json = vorn_base::json;
using T = Transport::Tag;

const char* mode_text(Mode m) noexcept {
  switch (m) {
    case Mode::Empty: return "empty";
    case Mode::Recording: return "recording";
    case Mode::Playing: return "playing";
    case Mode::Overdubbing: return "overdubbing";
    case Mode::Paused: return "paused";
  }
  // Reached only by a value outside the cases above, which then reads as empty.
  return "empty";
}

// Finer than the mode: counting in and waiting have texts of their own here.
const char* phase_text(Phase p) noexcept {
  switch (p) {
    case Phase::Empty: return "empty";
    case Phase::Paused: return "paused";
    case Phase::Playing: return "playing";
    case Phase::CountIn: return "countIn";
    case Phase::Waiting: return "waiting";
    case Phase::Recording: return "recording";
    case Phase::Overdubbing: return "overdubbing";
  }
  return "empty";
}

// The thrown code is kept in the text, so code 3 gives "Thrown(3)".
std::string debug_text(const HostError& error) {
  switch (error.kind) {
    case HostError::Kind::Thrown: return "Thrown(" + std::to_string(error.thrown) + ")";
    case HostError::Kind::InvalidReply: return "InvalidReply";
    case HostError::Kind::Disposed: return "Disposed";
  }
  return "InvalidReply";
}

// ---- Writers --------------------------------------------------------------

void put_clip(json::TextWriter& out, const loop_format::AudioClip& clip) {
  // The writer's type picks the overload: this one has the clip written as text into a string, the
  // other builds a value first.
  out.text_of([&](std::string& text) { loop_format::write_text(text, clip); });
}
void put_clip(json::ValueWriter& out, const loop_format::AudioClip& clip) { out.value(loop_format::to_value(clip)); }
// The drum page has a value writer only; one per publication.
void put_drums(json::TextWriter& out, const drum_machine::DrumView& view) { out.value(drum_machine::to_value(view)); }
void put_drums(json::ValueWriter& out, const drum_machine::DrumView& view) { out.value(drum_machine::to_value(view)); }

namespace {
// An overloaded name cannot be passed as an argument. The generic lambda can, and it picks the
// `put` for each writer and record when it is called.
constexpr auto put_record = [](auto& out, const auto& record) { put(out, record); };
}  // namespace

json::Value to_value(const Publication& r) { return json::value_with(r, put_record); }
json::Value to_value(const Cycle& r) { return json::value_with(r, put_record); }
json::Value to_value(const TrackInfo& r) { return json::value_with(r, put_record); }
json::Value to_value(const Region& r) { return json::value_with(r, put_record); }
json::Value to_value(const DrawnNote& r) { return json::value_with(r, put_record); }
json::Value to_value(const Take& r) { return json::value_with(r, put_record); }
json::Value to_value(const TakeGroup& r) { return json::value_with(r, put_record); }

void write_text(std::string& out, const Publication& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const Cycle& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const TrackInfo& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const Region& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const DrawnNote& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const Take& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const TakeGroup& r) { json::write_text_with(out, r, put_record); }

// ---- Steps ----------------------------------------------------------------

namespace {

// The drum page at the beat heard, in the pass of the window it lies in.
drum_machine::DrumView drum_view(const State& s, double bar, double beat) {
  const double S = s.window_length();
  double k = 0;
  // k counts whole windows before the position: with S = 16 and position 37 it is 2, so the pass
  // starts at beat 32. An empty loop, a window without length or a position that is not finite
  // keeps k at 0, and negative positions are raised to 0. The caller must have checked that
  // `drums` is set.
  if (s.length != 0 && S > 0 && std::isfinite(s.position)) k = std::max(std::floor(s.position / S), 0.0);
  return s.drums->view_at(drum_adapter::playback(s.drum_playback(bar, k * S, k)), beat);
}

}  // namespace

// Host requests come first and the snapshot is then filled in one block without an await, so the
// fields read from the state agree with each other.
Task<Done> Worker::publish(const std::string& message) {
  {
    auto s = state.use();
    s->keep_tracks_in_use();
  }
  VORN_CO_TRY(beat, co_await position());
  double drum_bar = 4;
  // The temporary use of the state ends with the condition, before bar() awaits. Loopers without
  // drums skip that request, and drum_bar stays at 4.
  if (state.use()->drums) {
    VORN_CO_TRY(b, co_await bar());
    drum_bar = b;
  }
  Publication p;
  {
    auto s = state.use();
    // Tested again because the state was free during the awaits above.
    if (s->drums) p.drums = drum_view(*s, drum_bar, beat);
    p.state = s->mode();
    p.phase = s->published_phase();
    p.layers = s->layers.size();
    p.beats = s->length;
    p.beat = beat;
    // Without a cycle the whole loop is reported, from 0 to its length.
    p.cycle = s->cycle ? Cycle{s->cycle->first, s->cycle->second} : Cycle{0, s->length};
    p.count_in = s->counting_in();
    // The pass is read only while counting in; otherwise count_beats keeps its default.
    if (p.count_in) p.count_beats = s->transport.pass->start.lead;
    p.waiting = s->waiting();
    p.message = message;
    p.armed = s->armed;
    if (s->second_target) p.with_audio = *s->second_target;
    p.loop = s->looping;
    p.tracks = s->track_info();
    // The count in use and the track ids are filled in only for a looper whose tracks grow.
    if (s->growing_tracks) {
      p.tracks_in_use = s->tracks_in_use();
      p.track_ids = s->epochs;
    }
    p.playable = s->playable();
    if (!s->racks.is_empty()) p.racks = s->racks;
  }
  Effect e = Effect::Publish{std::move(p)};
  co_return co_await unit(e);
}

Task<Done> Worker::changed() {
  bool sync = false;
  {
    auto s = state.use();
    // Unless `batch` is 2, the change is only marked: nothing is rebuilt, published or announced
    // in this call.
    if (s->batch != 2) {
      s->invalidate();
      s->batch_changed = true;
      co_return Done{};
    }
    // Rebuilt before sync_held(), so that held voices are matched against the new schedule. The
    // sync is needed only with a timer, a loop of some length, and playback or an overdub under
    // way.
    s->rebuild();
    sync = s->timer && s->length > 0 &&
           (s->transport.tag == T::Playing || s->transport.tag == T::Overdubbing);
  }
  if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  // The notice goes last, so the host already has the new publication when it arrives; a failure
  // in an earlier step returns before it is sent.
  co_return co_await changed_notice();
}

Task<Done> Worker::changed_notice() {
  Effect e = Effect::Changed{};
  co_return co_await unit(e);
}

}  // namespace vorn_core::looper
