/*
 * Each record of the loop format has one `put` template, a walk that opens an object, names its
 * keys and calls the `put` of the records inside it, from `LoopData` at the top down to single
 * notes and number pairs. The output is a template parameter, so text and value tree are driven by
 * the same calls. The public `write_text` and `to_value` overloads only hand `put_record` to the
 * json helpers, which supply the writer. Keys appear in the order of the calls, so moving a line
 * changes the stored form.
 */
#include "core/src/loop_format/write.h"

#include <cmath>

#include "base/src/json_writer.h"
#include "core/src/drum_machine/document.h"

namespace vorn_core::loop_format {
namespace json = vorn_base::json;
using json::Value;

namespace {

// The embedded drum machine, by its own writers.
void put_drums(json::TextWriter& out, const drum_machine::DrumMachine& m) {
  // The callback gets a string to write to, so the drum machine's own text goes in without a value
  // tree built first.
  out.text_of([&](std::string& text) { drum_machine::write_text(text, &m); });
}
// This pair of overloads is the one point where text and tree take different paths, so the drum
// machine's two writers must agree or the dump of the tree no longer matches the text.
void put_drums(json::ValueWriter& out, const drum_machine::DrumMachine& m) { out.value(drum_machine::write_value(&m)); }

// Always two numbers, the shape `read_pair` accepts. `Out&` cannot bind to a temporary, so callers
// writing `put_span(out.key("span"), ...)` rely on `key` returning a reference.
template <typename Out>
void put_span(Out& out, const Span& s) {
  out.begin_array();
  out.number(s.first);
  out.number(s.second);
  out.end_array();
}

// Keys go out in the map's own iteration order, and an empty map still gives `{}`; callers that
// want the key gone must test for that themselves.
template <typename Out>
void put(Out& out, const NumberMap& map) {
  out.begin_object();
  for (const auto& [k, v] : map) out.key(k).number(v);
  out.end_object();
}

template <typename Out>
void put(Out& out, const LoopNote& n) {
  out.begin_object();
  out.key("id").number(n.id);
  out.key("beat").number(n.beat);
  out.key("duration").number(n.duration);
  out.key("midi").number(n.midi);
  out.key("velocity").number(n.velocity);
  // The test is for presence, not value: a `raw` of 0 is still written.
  if (n.raw) out.key("raw").number(*n.raw);
  out.end_object();
}

template <typename Out>
void put(Out& out, const AudioClip& c) {
  out.begin_object();
  out.key("id").string(c.id);
  out.key("at").number(c.at);
  out.end_object();
}

// A `put` must be declared above the ones that call it. The overloads sit in an unnamed namespace,
// where argument-dependent lookup on the record types does not find them, so only those already
// declared are seen.
template <typename Out>
void put(Out& out, const Layer& l) {
  out.begin_object();
  out.key("track").number(l.track);
  out.key("notes").begin_array();
  for (const LoopNote& n : l.notes) put(out, n);
  out.end_array();
  if (l.group) out.key("group").number(*l.group);
  if (l.take) out.key("take").number(*l.take);
  // Three states are kept apart: no key when unset, and an explicit true or false otherwise.
  // `trimmed` works the same way.
  if (l.active) out.key("active").boolean(*l.active);
  if (l.span) put_span(out.key("span"), *l.span);
  if (l.trimmed) out.key("trimmed").boolean(*l.trimmed);
  if (l.audio) put(out.key("audio"), *l.audio);
  if (l.loop_end) out.key("loopEnd").number(*l.loop_end);
  out.end_object();
}

template <typename Out>
void put(Out& out, const FieldSound& f) {
  out.begin_object();
  out.key("character").string(f.character);
  put_span(out.key("axes"), f.axes);
  if (!f.parameters.empty()) put(out.key("parameters"), f.parameters);
  // Only true is written, so a missing `own` has to be read as false.
  if (f.own) out.key("own").boolean(true);
  out.end_object();
}

template <typename Out>
void put(Out& out, const TrackControls& c) {
  out.begin_object();
  out.key("instrument").string(c.instrument);
  put(out.key("values"), c.values);
  out.end_object();
}

template <typename Out>
void put(Out& out, const TrackSound& t) {
  out.begin_object();
  if (t.attitude) put(out.key("attitude"), *t.attitude);
  if (t.environment) put(out.key("environment"), *t.environment);
  if (t.controls) put(out.key("controls"), *t.controls);
  out.end_object();
}

template <typename Out>
void put(Out& out, const SongSound& s) {
  out.begin_object();
  if (s.environment) put(out.key("environment"), *s.environment);
  out.key("tracks").begin_array();
  // A track sound with nothing set still takes its place as `{}`, since entries are matched to
  // tracks by position.
  for (const TrackSound& t : s.tracks) put(out, t);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackUnit& u) {
  out.begin_object();
  // The `kind` member is stored under the key "type"; "kind" is the key of a rack strip.
  out.key("type").string(u.kind);
  out.key("id").string(u.id);
  // The reverse of `own`: a unit that is on leaves the key out, so a missing "on" means true.
  if (!u.on) out.key("on").boolean(false);
  if (!u.options.empty()) {
    out.key("options").begin_object();
    for (const auto& [k, v] : u.options) {
      out.key(k).value(v);
    }
    out.end_object();
  }
  // Written even when empty, as `{}`, unlike the options above, which vanish.
  put(out.key("values"), u.values);
  out.end_object();
}

template <typename Out>
void put(Out& out, const Rack& r) {
  out.begin_object();
  if (r.chain) out.key("chain").string(*r.chain);
  if (r.name) out.key("name").string(*r.name);
  if (r.edited) out.key("edited").boolean(true);
  out.key("units").begin_array();
  for (const RackUnit& u : r.units) put(out, u);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackStrip& s) {
  // Indexed by the numeric value of `RackStrip::Kind`, so the order must follow the enum and a new
  // kind needs its text here, or the lookup runs past the end.
  static constexpr std::string_view kinds[] = {"track", "drums", "master"};
  out.begin_object();
  out.key("kind").string(kinds[static_cast<std::size_t>(s.kind)]);
  if (s.kind == RackStrip::Kind::Track) out.key("track").unsigned_integer(s.track);
  out.end_object();
}

template <typename Out>
void put(Out& out, const SongRacks& r) {
  out.begin_object();
  if (!r.volume.empty()) {
    out.key("volume").begin_object();
    for (const auto& [k, lane] : r.volume) {
      out.key(k).begin_array();
      // Each point is a pair, so a lane of two points reads `[[0.0,1.0],[4.0,0.5]]`.
      for (const auto& p : lane) put_span(out, p);
      out.end_array();
    }
    out.end_object();
  }
  out.key("tracks").begin_array();
  // A track without a rack is written as null; skipping it would shift the racks after it onto the
  // wrong tracks.
  for (const auto& t : r.tracks) {
    if (t) {
      put(out, *t);
    } else {
      out.null();
    }
  }
  out.end_array();
  if (r.drums) put(out.key("drums"), *r.drums);
  if (r.master) put(out.key("master"), *r.master);
  out.end_object();
}

template <typename Out>
void put(Out& out, const LoopData& l) {
  out.begin_object();
  out.key("version").unsigned_integer(l.version);
  out.key("length").number(l.length);
  out.key("layers").begin_array();
  for (const Layer& layer : l.layers) put(out, layer);
  out.end_array();
  // The per-track arrays are each written at their own length; nothing here pads them or compares
  // them with one another.
  out.key("muted").begin_array();
  for (const bool b : l.muted) out.boolean(b);
  out.end_array();
  out.key("soloed").begin_array();
  for (const bool b : l.soloed) out.boolean(b);
  out.end_array();
  out.key("quantize").begin_array();
  for (const double q : l.quantize) out.number(q);
  out.end_array();
  out.key("instruments").begin_array();
  for (const auto& i : l.instruments) {
    if (i) {
      out.string(*i);
    } else {
      out.null();
    }
  }
  out.end_array();
  if (l.cycle) put_span(out.key("cycle"), *l.cycle);
  // Left out when `all_midi_vec` accepts the list; otherwise every track's kind is written, the
  // midi ones too.
  if (!all_midi_vec(l.kinds)) {
    out.key("kinds").begin_array();
    for (const TrackKind k : l.kinds) out.string(kind_text(k));
    out.end_array();
  }
  if (l.sound) put(out.key("sound"), *l.sound);
  if (l.drums) put_drums(out.key("drums"), *l.drums);
  // Unset and 2 both leave the key out, so the stored form cannot tell them apart; 3 gives
  // `"tracks":3`.
  if (l.tracks && *l.tracks != 2) out.key("tracks").unsigned_integer(*l.tracks);
  // No list at all drops the key, while a list with an unnamed track keeps null in that place.
  if (l.names) {
    out.key("names").begin_array();
    for (const auto& n : *l.names) {
      if (n) {
        out.string(*n);
      } else {
        out.null();
      }
    }
    out.end_array();
  }
  if (l.racks) put(out.key("racks"), *l.racks);
  if (l.end_set) out.key("endSet").boolean(true);
  out.end_object();
}

// Every record's writer, for either writer.
constexpr auto put_record = [](auto& out, const auto& record) { put(out, record); };

}  // namespace

// Everything but `Audio` gives "midi", so a new kind would be stored as midi until it gets a case
// here.
std::string_view kind_text(TrackKind kind) noexcept { return kind == TrackKind::Audio ? "audio" : "midi"; }

void write_text(std::string& out, const LoopData& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const Layer& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const LoopNote& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const AudioClip& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const FieldSound& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const TrackSound& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const TrackControls& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const SongSound& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackUnit& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const Rack& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackStrip& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const SongRacks& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const LoopData* loop) {
  if (loop) {
    json::write_text_with(out, *loop, put_record);
  } else {
    // Appended like any record, so text already in the buffer stays.
    out += "null";
  }
}

Value to_value(const LoopData& r) { return json::value_with(r, put_record); }
Value to_value(const Layer& r) { return json::value_with(r, put_record); }
Value to_value(const LoopNote& r) { return json::value_with(r, put_record); }
Value to_value(const AudioClip& r) { return json::value_with(r, put_record); }
Value to_value(const FieldSound& r) { return json::value_with(r, put_record); }
Value to_value(const TrackSound& r) { return json::value_with(r, put_record); }
Value to_value(const TrackControls& r) { return json::value_with(r, put_record); }
Value to_value(const SongSound& r) { return json::value_with(r, put_record); }
Value to_value(const RackUnit& r) { return json::value_with(r, put_record); }
Value to_value(const Rack& r) { return json::value_with(r, put_record); }
Value to_value(const RackStrip& r) { return json::value_with(r, put_record); }
Value to_value(const SongRacks& r) { return json::value_with(r, put_record); }

}  // namespace vorn_core::loop_format
