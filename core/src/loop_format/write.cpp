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
  out.text_of([&](std::string& text) { drum_machine::write_text(text, &m); });
}
void put_drums(json::ValueWriter& out, const drum_machine::DrumMachine& m) { out.value(drum_machine::write_value(&m)); }

template <typename Out>
void put_span(Out& out, const Span& s) {
  out.begin_array();
  out.number(s.first);
  out.number(s.second);
  out.end_array();
}

template <typename Out>
void put(Out& out, const NumberMap& map) {
  out.begin_object();
  for (const auto& [k, v] : map) {
    out.key(k);
    out.number(v);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const LoopNote& n) {
  out.begin_object();
  out.key("id");
  out.number(n.id);
  out.key("beat");
  out.number(n.beat);
  out.key("duration");
  out.number(n.duration);
  out.key("midi");
  out.number(n.midi);
  out.key("velocity");
  out.number(n.velocity);
  if (n.raw) {
    out.key("raw");
    out.number(*n.raw);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const AudioClip& c) {
  out.begin_object();
  out.key("id");
  out.string(c.id);
  out.key("at");
  out.number(c.at);
  out.end_object();
}

template <typename Out>
void put(Out& out, const Layer& l) {
  out.begin_object();
  out.key("track");
  out.number(l.track);
  out.key("notes");
  out.begin_array();
  for (const LoopNote& n : l.notes) put(out, n);
  out.end_array();
  if (l.group) {
    out.key("group");
    out.number(*l.group);
  }
  if (l.take) {
    out.key("take");
    out.number(*l.take);
  }
  if (l.active) {
    out.key("active");
    out.boolean(*l.active);
  }
  if (l.span) {
    out.key("span");
    put_span(out, *l.span);
  }
  if (l.trimmed) {
    out.key("trimmed");
    out.boolean(*l.trimmed);
  }
  if (l.audio) {
    out.key("audio");
    put(out, *l.audio);
  }
  if (l.loop_end) {
    out.key("loopEnd");
    out.number(*l.loop_end);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const FieldSound& f) {
  out.begin_object();
  out.key("character");
  out.string(f.character);
  out.key("axes");
  put_span(out, f.axes);
  if (!f.parameters.empty()) {
    out.key("parameters");
    put(out, f.parameters);
  }
  if (f.own) {
    out.key("own");
    out.boolean(true);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const TrackControls& c) {
  out.begin_object();
  out.key("instrument");
  out.string(c.instrument);
  out.key("values");
  put(out, c.values);
  out.end_object();
}

template <typename Out>
void put(Out& out, const TrackSound& t) {
  out.begin_object();
  if (t.attitude) {
    out.key("attitude");
    put(out, *t.attitude);
  }
  if (t.environment) {
    out.key("environment");
    put(out, *t.environment);
  }
  if (t.controls) {
    out.key("controls");
    put(out, *t.controls);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const SongSound& s) {
  out.begin_object();
  if (s.environment) {
    out.key("environment");
    put(out, *s.environment);
  }
  out.key("tracks");
  out.begin_array();
  for (const TrackSound& t : s.tracks) put(out, t);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackUnit& u) {
  out.begin_object();
  out.key("type");
  out.string(u.kind);
  out.key("id");
  out.string(u.id);
  if (!u.on) {
    out.key("on");
    out.boolean(false);
  }
  if (!u.options.empty()) {
    out.key("options");
    out.begin_object();
    for (const auto& [k, v] : u.options) {
      out.key(k);
      out.value(v);
    }
    out.end_object();
  }
  out.key("values");
  put(out, u.values);
  out.end_object();
}

template <typename Out>
void put(Out& out, const Rack& r) {
  out.begin_object();
  if (r.chain) {
    out.key("chain");
    out.string(*r.chain);
  }
  if (r.name) {
    out.key("name");
    out.string(*r.name);
  }
  if (r.edited) {
    out.key("edited");
    out.boolean(true);
  }
  out.key("units");
  out.begin_array();
  for (const RackUnit& u : r.units) put(out, u);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackStrip& s) {
  static constexpr std::string_view kinds[] = {"track", "drums", "master"};
  out.begin_object();
  out.key("kind");
  out.string(kinds[static_cast<std::size_t>(s.kind)]);
  if (s.kind == RackStrip::Kind::Track) {
    out.key("track");
    out.unsigned_integer(s.track);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const SongRacks& r) {
  out.begin_object();
  if (!r.volume.empty()) {
    out.key("volume");
    out.begin_object();
    for (const auto& [k, lane] : r.volume) {
      out.key(k);
      out.begin_array();
      for (const auto& p : lane) put_span(out, p);
      out.end_array();
    }
    out.end_object();
  }
  out.key("tracks");
  out.begin_array();
  for (const auto& t : r.tracks) {
    if (t) {
      put(out, *t);
    } else {
      out.null();
    }
  }
  out.end_array();
  if (r.drums) {
    out.key("drums");
    put(out, *r.drums);
  }
  if (r.master) {
    out.key("master");
    put(out, *r.master);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const LoopData& l) {
  out.begin_object();
  out.key("version");
  out.unsigned_integer(l.version);
  out.key("length");
  out.number(l.length);
  out.key("layers");
  out.begin_array();
  for (const Layer& layer : l.layers) put(out, layer);
  out.end_array();
  out.key("muted");
  out.begin_array();
  for (const bool b : l.muted) out.boolean(b);
  out.end_array();
  out.key("soloed");
  out.begin_array();
  for (const bool b : l.soloed) out.boolean(b);
  out.end_array();
  out.key("quantize");
  out.begin_array();
  for (const double q : l.quantize) out.number(q);
  out.end_array();
  out.key("instruments");
  out.begin_array();
  for (const auto& i : l.instruments) {
    if (i) {
      out.string(*i);
    } else {
      out.null();
    }
  }
  out.end_array();
  if (l.cycle) {
    out.key("cycle");
    put_span(out, *l.cycle);
  }
  if (!all_midi_vec(l.kinds)) {
    out.key("kinds");
    out.begin_array();
    for (const TrackKind k : l.kinds) out.string(kind_text(k));
    out.end_array();
  }
  if (l.sound) {
    out.key("sound");
    put(out, *l.sound);
  }
  if (l.drums) {
    out.key("drums");
    put_drums(out, *l.drums);
  }
  if (l.tracks && *l.tracks != 2) {
    out.key("tracks");
    out.unsigned_integer(*l.tracks);
  }
  if (l.names) {
    out.key("names");
    out.begin_array();
    for (const auto& n : *l.names) {
      if (n) {
        out.string(*n);
      } else {
        out.null();
      }
    }
    out.end_array();
  }
  if (l.racks) {
    out.key("racks");
    put(out, *l.racks);
  }
  if (l.end_set) {
    out.key("endSet");
    out.boolean(true);
  }
  out.end_object();
}

// Every record's writer, for either writer.
constexpr auto put_record = [](auto& out, const auto& record) { put(out, record); };

}  // namespace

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
