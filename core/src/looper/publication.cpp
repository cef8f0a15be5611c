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
  return "empty";
}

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

std::string debug_text(const HostError& error) {
  switch (error.kind) {
    case HostError::Kind::Thrown: return "Thrown(" + std::to_string(error.thrown) + ")";
    case HostError::Kind::InvalidReply: return "InvalidReply";
    case HostError::Kind::Disposed: return "Disposed";
  }
  return "InvalidReply";
}

// ---- Writers --------------------------------------------------------------

json::Value to_value(const Cycle& c) {
  json::Value v = json::Value::object();
  v["start"] = c.start;
  v["end"] = c.end;
  return v;
}

json::Value to_value(const TrackInfo& t) {
  json::Value v = json::Value::object();
  v["notes"] = t.notes;
  v["layers"] = t.layers;
  v["muted"] = t.muted;
  v["soloed"] = t.soloed;
  if (t.kind == loop_format::TrackKind::Audio) v["kind"] = std::string(loop_format::kind_text(t.kind));
  if (t.name) v["name"] = *t.name;
  return v;
}

json::Value to_value(const Publication& p) {
  json::Value v = json::Value::object();
  v["state"] = mode_text(p.state);
  v["phase"] = phase_text(p.phase);
  v["layers"] = p.layers;
  v["beats"] = p.beats;
  v["beat"] = p.beat;
  v["cycle"] = to_value(p.cycle);
  v["waiting"] = p.waiting;
  v["countIn"] = p.count_in;
  if (p.count_beats) v["countBeats"] = *p.count_beats;
  v["message"] = p.message;
  v["armed"] = p.armed;
  if (p.with_audio) v["withAudio"] = *p.with_audio;
  v["loop"] = p.loop;
  json::Value tracks = json::Value::array();
  for (const TrackInfo& t : p.tracks) tracks.push_back(to_value(t));
  v["tracks"] = std::move(tracks);
  if (p.tracks_in_use) v["tracksInUse"] = *p.tracks_in_use;
  if (!p.track_ids.empty()) {
    json::Value ids = json::Value::array();
    for (const std::uint64_t id : p.track_ids) ids.push_back(id);
    v["trackIds"] = std::move(ids);
  }
  v["playable"] = p.playable;
  if (p.drums) v["drums"] = drum_machine::to_value(*p.drums);
  return v;
}

namespace {
json::Value optional_number(const std::optional<double>& x) { return x ? json::Value(*x) : json::Value(nullptr); }
}  // namespace

json::Value to_value(const Region& r) {
  json::Value v = json::Value::object();
  v["track"] = r.track;
  v["layer"] = r.layer;
  v["start"] = r.start;
  v["end"] = r.end;
  json::Value limits = json::Value::array();
  limits.push_back(r.move_limits[0]);
  limits.push_back(r.move_limits[1]);
  v["moveLimits"] = std::move(limits);
  v["reach"] = r.reach;
  v["bar"] = r.bar;
  v["repeatLimit"] = r.repeat_limit;
  v["group"] = optional_number(r.group);
  v["take"] = optional_number(r.take);
  v["takeCount"] = r.take_count;
  v["active"] = r.active;
  if (r.live) v["live"] = *r.live;
  if (r.audio) v["audio"] = loop_format::to_value(*r.audio);
  v["key"] = r.key;
  if (r.loop_end) v["loopEnd"] = *r.loop_end;
  return v;
}

json::Value to_value(const DrawnNote& n) {
  json::Value v = json::Value::object();
  if (n.id) v["id"] = *n.id;
  v["beat"] = n.beat;
  v["duration"] = n.duration;
  v["midi"] = n.midi;
  v["velocity"] = n.velocity;
  v["track"] = n.track;
  v["layer"] = n.layer;
  if (n.raw) v["raw"] = *n.raw;
  if (n.group) v["group"] = *n.group;
  if (n.take) v["take"] = *n.take;
  if (n.active) v["active"] = *n.active;
  if (n.draft) v["draft"] = *n.draft;
  if (n.open) v["open"] = *n.open;
  return v;
}

json::Value to_value(const Take& t) {
  json::Value v = json::Value::object();
  if (t.take) v["take"] = *t.take;
  v["layer"] = t.layer;
  v["notes"] = t.notes;
  v["active"] = t.active;
  return v;
}

json::Value to_value(const TakeGroup& g) {
  json::Value v = json::Value::object();
  v["group"] = g.group;
  json::Value takes = json::Value::array();
  for (const Take& t : g.takes) takes.push_back(to_value(t));
  v["takes"] = std::move(takes);
  return v;
}

// ---- Steps ----------------------------------------------------------------

namespace {

// The drum page at the beat heard, in the pass of the window it lies in.
drum_machine::DrumView drum_view(const State& s, double bar, double beat) {
  const double S = s.window_length();
  double k = 0;
  if (s.length != 0 && S > 0 && std::isfinite(s.position)) k = std::max(std::floor(s.position / S), 0.0);
  return s.drums->view_at(drum_adapter::playback(s.drum_playback(bar, k * S, k)), beat);
}

}  // namespace

Task<Done> Worker::publish(const std::string& message) {
  {
    auto s = state.use();
    s->keep_tracks_in_use();
  }
  VORN_CO_TRY(beat, co_await position());
  double drum_bar = 4;
  if (state.use()->drums) {
    VORN_CO_TRY(b, co_await bar());
    drum_bar = b;
  }
  Publication p;
  {
    auto s = state.use();
    if (s->drums) p.drums = drum_view(*s, drum_bar, beat);
    p.state = s->mode();
    p.phase = s->published_phase();
    p.layers = s->layers.size();
    p.beats = s->length;
    p.beat = beat;
    p.cycle = s->cycle ? Cycle{s->cycle->first, s->cycle->second} : Cycle{0, s->length};
    p.count_in = s->counting_in();
    if (p.count_in) p.count_beats = s->transport.pass->start.lead;
    p.waiting = s->waiting();
    p.message = message;
    p.armed = s->armed;
    if (s->second_target) p.with_audio = *s->second_target;
    p.loop = s->looping;
    p.tracks = s->track_info();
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
    if (s->batch != 2) {
      s->invalidate();
      s->batch_changed = true;
      co_return Done{};
    }
    s->rebuild();
    sync = s->timer && s->length > 0 &&
           (s->transport.tag == T::Playing || s->transport.tag == T::Overdubbing);
  }
  if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  co_return co_await changed_notice();
}

Task<Done> Worker::changed_notice() {
  Effect e = Effect::Changed{};
  co_return co_await unit(e);
}

}  // namespace vorn_core::looper
