// The JSON form of the published looper state and the timeline records.
// Each record has one `put` over either of base's writers, so its compact
// text streams out with no value built, and `json::dump` of its value is that
// text byte for byte. Keys are written in the records' order; a number that
// is not finite is written as null.
//
// Pure; the writers allocate only what they return.
#pragma once

#include <string>

#include "base/src/json.h"
#include "base/src/json_writer.h"
#include "core/src/loop_format/write.h"
#include "core/src/looper/records.h"

namespace vorn_core::looper {

// The records of other components a publication or region carries, each by
// its own writers.
void put_clip(vorn_base::json::TextWriter& out, const loop_format::AudioClip& clip);
// The `put` templates call `put_clip` and `put_drums` with whichever writer they were instantiated
// for, so each name needs an overload for both writers. Dropping one breaks only the code that
// uses that writer.
void put_clip(vorn_base::json::ValueWriter& out, const loop_format::AudioClip& clip);
void put_drums(vorn_base::json::TextWriter& out, const drum_machine::DrumView& view);
void put_drums(vorn_base::json::ValueWriter& out, const drum_machine::DrumView& view);

namespace publication_detail {
// The caller has already written the key, so exactly one value has to follow it: the number, or
// null when `x` is empty.
template <typename Out>
void number_or_null(Out& out, const std::optional<double>& x) {
  if (x) {
    out.number(*x);
  } else {
    out.null();
  }
}
}  // namespace publication_detail

template <typename Out>
void put(Out& out, const Cycle& c) {
  out.begin_object();
  out.key("start").number(c.start);
  out.key("end").number(c.end);
  out.end_object();
}

template <typename Out>
void put(Out& out, const TrackInfo& t) {
  out.begin_object();
  out.key("notes").unsigned_integer(t.notes);
  out.key("layers").unsigned_integer(t.layers);
  out.key("muted").boolean(t.muted);
  out.key("soloed").boolean(t.soloed);
  // A MIDI track gets no `kind` key at all, so a reader has to take a missing `kind` as MIDI.
  // `name` is likewise left out when unset, but an empty name that is set is still written.
  if (t.kind == loop_format::TrackKind::Audio) out.key("kind").string(loop_format::kind_text(t.kind));
  if (t.name) out.key("name").string(*t.name);
  out.end_object();
}

template <typename Out>
void put(Out& out, const Publication& p) {
  out.begin_object();
  out.key("state").string(mode_text(p.state));
  out.key("phase").string(phase_text(p.phase));
  out.key("layers").unsigned_integer(p.layers);
  out.key("beats").number(p.beats);
  out.key("beat").number(p.beat);
  // `key` hands back the writer, so the nested record is written as the value of the key just
  // given.
  put(out.key("cycle"), p.cycle);
  out.key("waiting").boolean(p.waiting);
  out.key("countIn").boolean(p.count_in);
  // An empty optional drops its key rather than writing null. `withAudio`, `tracksInUse` and
  // `drums` follow the same rule.
  if (p.count_beats) out.key("countBeats").number(*p.count_beats);
  out.key("message").string(p.message);
  out.key("armed").unsigned_integer(p.armed);
  if (p.with_audio) out.key("withAudio").unsigned_integer(*p.with_audio);
  out.key("loop").boolean(p.loop);
  out.key("tracks").begin_array();
  for (const TrackInfo& t : p.tracks) put(out, t);
  out.end_array();
  if (p.tracks_in_use) out.key("tracksInUse").unsigned_integer(*p.tracks_in_use);
  // An empty list leaves the key out, unlike `tracks`, which is written as an array even when it
  // holds nothing.
  if (!p.track_ids.empty()) {
    out.key("trackIds").begin_array();
    for (const std::uint64_t id : p.track_ids) out.unsigned_integer(id);
    out.end_array();
  }
  out.key("playable").boolean(p.playable);
  if (p.drums) put_drums(out.key("drums"), *p.drums);
  out.end_object();
}

// Two kinds of absence are used here. `group` and `take` are present in each region, as null when
// unset, while `live`, `audio` and `loopEnd` vanish when unset. Changing one into the other
// changes the text that readers and comparisons see.
template <typename Out>
void put(Out& out, const Region& r) {
  out.begin_object();
  out.key("track").unsigned_integer(r.track);
  out.key("layer").unsigned_integer(r.layer);
  out.key("start").number(r.start);
  out.key("end").number(r.end);
  // The two limits go out as a plain array in the order they are stored, so their meaning rests on
  // position alone.
  out.key("moveLimits").begin_array();
  out.number(r.move_limits[0]);
  out.number(r.move_limits[1]);
  out.end_array();
  out.key("reach").number(r.reach);
  out.key("bar").number(r.bar);
  out.key("repeatLimit").unsigned_integer(r.repeat_limit);
  publication_detail::number_or_null(out.key("group"), r.group);
  publication_detail::number_or_null(out.key("take"), r.take);
  out.key("takeCount").unsigned_integer(r.take_count);
  out.key("active").boolean(r.active);
  if (r.live) out.key("live").boolean(*r.live);
  if (r.audio) put_clip(out.key("audio"), *r.audio);
  out.key("key").number(r.key);
  if (r.loop_end) out.key("loopEnd").number(*r.loop_end);
  out.end_object();
}

// Here `group` and `take` are left out when empty, where a `Region` writes them as null. An
// optional flag that holds false is still written, so an unset `active` and `active: false` give
// different text.
template <typename Out>
void put(Out& out, const DrawnNote& n) {
  out.begin_object();
  if (n.id) out.key("id").number(*n.id);
  out.key("beat").number(n.beat);
  out.key("duration").number(n.duration);
  out.key("midi").number(n.midi);
  out.key("velocity").number(n.velocity);
  out.key("track").unsigned_integer(n.track);
  out.key("layer").unsigned_integer(n.layer);
  if (n.raw) out.key("raw").number(*n.raw);
  if (n.group) out.key("group").number(*n.group);
  if (n.take) out.key("take").number(*n.take);
  if (n.active) out.key("active").boolean(*n.active);
  if (n.draft) out.key("draft").boolean(*n.draft);
  if (n.open) out.key("open").boolean(*n.open);
  out.end_object();
}

template <typename Out>
void put(Out& out, const Take& t) {
  out.begin_object();
  if (t.take) out.key("take").number(*t.take);
  out.key("layer").unsigned_integer(t.layer);
  out.key("notes").unsigned_integer(t.notes);
  out.key("active").boolean(t.active);
  out.end_object();
}

// `takes` is written even when empty. Each element goes through the `Take` overload, which omits
// its own `take` number when there is none.
template <typename Out>
void put(Out& out, const TakeGroup& g) {
  out.begin_object();
  out.key("group").number(g.group);
  out.key("takes").begin_array();
  for (const Take& t : g.takes) put(out, t);
  out.end_array();
  out.end_object();
}

vorn_base::json::Value to_value(const Publication& p);
vorn_base::json::Value to_value(const Cycle& c);
vorn_base::json::Value to_value(const TrackInfo& t);
vorn_base::json::Value to_value(const Region& r);
vorn_base::json::Value to_value(const DrawnNote& n);
vorn_base::json::Value to_value(const Take& t);
vorn_base::json::Value to_value(const TakeGroup& g);

void write_text(std::string& out, const Publication& p);
void write_text(std::string& out, const Cycle& c);
void write_text(std::string& out, const TrackInfo& t);
void write_text(std::string& out, const Region& r);
void write_text(std::string& out, const DrawnNote& n);
void write_text(std::string& out, const Take& t);
void write_text(std::string& out, const TakeGroup& g);

// `T` must be a record with a `write_text` overload above; any other type fails to compile when
// this is instantiated. A new record therefore needs its `put`, `to_value` and `write_text`
// together.
template <class T>
std::string to_text(const T& record) {
  std::string out;
  write_text(out, record);
  return out;
}

}  // namespace vorn_core::looper
