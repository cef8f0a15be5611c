// One track of the open song as a render source: its instrument with the
// song's characters applied, the render controls, the post chain, and what
// is the same as live and what is not.
#include <cstdio>

#include "instrument/src/chain/apply_character.h"
#include "mcp/src/tools/song/song.h"

namespace vorn_mcp::tools::song {

namespace {

namespace json = vorn_base::json;
namespace rack = vorn_instrument::rack;

// Bounded by the buffer: 0.256 reads 0.26, and a number with more digits than fit is cut short.
std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// {x, y} of a list whose first two entries are numbers.
std::optional<Value> axes_of(const Value& field) {
  // [0.25, 0.75, 9] gives {x: 0.25, y: 0.75}. A missing or short list, or a non-number, gives
  // none, and live() then leaves that field's control unset.
  const Value* axes = json::find_array(field, "axes");
  if (axes == nullptr || axes->size() < 2) return std::nullopt;
  const auto x = json::as_f64((*axes)[0]);
  const auto y = json::as_f64((*axes)[1]);
  if (!x || !y) return std::nullopt;
  Value out = Value::object();
  out["x"] = (*axes)[0];
  out["y"] = (*axes)[1];
  return out;
}

Value documents(const std::vector<rack::Unit>& units) {
  Value out = Value::array();
  for (const rack::Unit& u : units) out.push_back(u.document());
  return out;
}

Value value_or_null(const std::optional<Value>& value) { return value ? *value : Value(); }

// The definition with a character put in place of the field its document names.
std::expected<void, ToolError> put_character(const Ctx& ctx, Live& out, std::string_view character,
                                             const std::string& argument, const std::string& group) {
  // `argument` labels a failed lookup and `group` a failed rewrite. `out` is touched after both
  // have succeeded, so an error leaves it as it was. The false asks for replace, not append.
  auto text = ctx.library.character(character, argument);
  if (!text) return std::unexpected(std::move(text.error()));
  auto applied = vorn_instrument::chain::apply_character(out.definition, text->first, false);
  if (!applied) return std::unexpected(ToolError::definition(group, applied.error()));
  out.definition = std::move(*applied);
  // The worker renders a built-in by its id: the rewritten text must go instead.
  out.builtin.reset();
  return {};
}

}  // namespace

// Copies the base track, or starts a default one, and lays over it the keys `state` has. An absent
// key leaves its field alone; null clears an attitude, environment, rack or controls. `index`
// counts only without a base: a base keeps its own.
std::expected<Track, ToolError> track_from_state(const std::optional<Track>& base, const Value& state,
                                                 std::size_t index) {
  Track out;
  if (base) {
    out = *base;
  } else {
    out.index = index;
  }
  if (const auto instrument = json::find_str(state, "instrument")) {
    // Pad and knob values belong to one instrument, so a change of instrument drops them. The test
    // must come before the name is overwritten and ahead of the controls step below, so that
    // controls sent along with the new instrument survive.
    if (*instrument != out.instrument) out.controls.reset();
    out.instrument = std::string(*instrument);
  }
  for (const bool environment : {false, true}) {
    const std::string f = environment ? "environment" : "attitude";
    auto& field = environment ? out.environment : out.attitude;
    const Value* given = json::find(state, f);
    if (given == nullptr) continue;
    if (json::is_null(*given)) {
      field.reset();
    } else if (json::is_object(*given)) {
      // Needed with own: true as well: live() compares this id with the instrument's to tell whose
      // own field is meant.
      if (!json::find_str(*given, "character")) {
        return std::unexpected(ToolError::at("arguments", "$.track_state." + f + ".character",
                                             "is required (a character id, or the instrument's id with own: true)"));
      }
      field = *given;
    } else {
      return std::unexpected(ToolError::at("arguments", "$.track_state." + f, "is an object or null"));
    }
  }
  if (const Value* given = json::find(state, "rack")) {
    if (!json::is_null(*given)) {
      return std::unexpected(ToolError::at("arguments", "$.track_state.rack",
                                           "is null (render without the track's rack); a rack is edited in the app"));
    }
    out.rack.reset();
  }
  // Given controls replace the old ones whole, with no merging by key. A value that is neither
  // null nor an object is passed over.
  if (const Value* given = json::find(state, "controls")) {
    if (json::is_null(*given)) {
      out.controls.reset();
    } else if (json::is_object(*given)) {
      out.controls = *given;
    }
  }
  // A missing key keeps the track's present value: {"pan": -0.5} over a strip at level -6 gives
  // level -6, pan -0.5. Strip::read then clamps the result to the strip's ranges.
  if (const Value* given = json::find_object(state, "strip")) {
    const auto value = [&](std::string_view key, double current) {
      return Value(json::find_f64(*given, key).value_or(current));
    };
    Value strip = Value::object();
    strip["level"] = value("level_db", out.strip.level);
    strip["pan"] = value("pan", out.strip.pan);
    strip["low"] = value("low_db", out.strip.low);
    strip["mid"] = value("mid_db", out.strip.mid);
    strip["high"] = value("high_db", out.strip.high);
    out.strip = Strip::read(strip);
  }
  return out;
}

// Builds the source in layers on one Live: instrument, the track's fields, room, Tone settings,
// strip, racks. out.definition is rewritten on the way, so a later step sees what an earlier one
// put in and the order matters. `applied` and `differences` collect the words for what was done or
// left out.
std::expected<Live, ToolError> live(const Ctx& ctx, const Track& track, const Session& session,
                                    const std::optional<Source>& source, bool master) {
  Live out;
  if (source) {
    out.id = source->id;
    out.definition = source->definition;
    out.builtin = source->builtin;
    out.folder = source->folder;
  } else {
    auto resolved = resolved_source(ctx, track.instrument, "track");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.id = std::move(resolved->id);
    out.definition = std::move(resolved->definition);
    out.builtin = std::move(resolved->builtin);
    out.folder = std::move(resolved->folder);
  }
  const std::string n = std::to_string(track.index + 1);
  out.applied.push_back("track " + n + "'s instrument (" + out.id + ")");

  // Knobs of both fields gather here and are set once after the loop; set inside it, the
  // environment's object would take the place of the attitude's.
  Value parameters = Value::object();
  for (const bool environment : {false, true}) {
    const std::string f = environment ? "environment" : "attitude";
    const auto& field = environment ? track.environment : track.attitude;
    const auto& other = environment ? track.attitude : track.environment;
    // With neither field set, the definition keeps its own attitude and environment. With one set,
    // the other is removed: a track with an attitude and no environment loses the instrument's own
    // environment.
    if (!field) {
      if (!other) continue;
      auto parsed = json::parse(out.definition);
      if (!parsed) return std::unexpected(ToolError::make(parsed.error()));
      // The removal tells whether the field was there. If it was not, the definition means the
      // same as before, so a built-in can still go by its id.
      if (json::swap_remove(*parsed, f)) {
        out.applied.push_back("no " + f + ": the track leaves the instrument's own out, as live");
        out.builtin.reset();
      }
      out.definition = json::dump(*parsed);
      continue;
    }
    // A missing or non-boolean `own` counts as false. With own: true the definition stays as it is
    // and the id decides which sentence is given; the axes and knobs further down are set either
    // way.
    if (json::find_bool(*field, "own") == true) {
      if (json::find_str(*field, "character") == out.id) {
        out.applied.push_back("the instrument's own " + f + " at the track's axes");
      } else {
        const Value* character = json::find(*field, "character");
        out.differences.push_back("the track's " + f + " is " + json::dump(character ? *character : Value()) +
                                  "'s own, not this instrument's: left as the definition has it");
      }
    } else {
      const std::string c(json::find_str(*field, "character").value_or(""));
      if (auto put = put_character(ctx, out, c, "track." + f + ".character", "track." + f); !put) {
        return std::unexpected(std::move(put.error()));
      }
      out.applied.push_back("the character " + c + " as the " + f + ", at the track's axes");
    }
    if (auto axes = axes_of(*field)) json::set(out.controls, f, std::move(*axes));
    if (const Value* knobs = json::find_object(*field, "parameters")) {
      for (const auto& [key, value] : knobs->items()) json::set(parameters, key, value);
      if (!knobs->empty()) out.applied.push_back("the " + f + "'s knobs set directly");
    }
  }
  if (!parameters.empty()) json::set(out.controls, "parameters", std::move(parameters));
  if (track.controls) {
    json::set(out.controls, "macros", *track.controls);
    out.applied.push_back("the pad and knobs as the track has them");
  }

  // Read after the loop, because a character put in as the environment then counts as the
  // definition's own. Read earlier, the song's room would be added to a track that already has
  // one.
  const bool own_environment = own_fields(out.definition).second;
  if (!own_environment) {
    // The song's room takes one of two forms: a plain send, set as the `reverb` control, or a
    // shared environment character, written into this definition. With the second, session.reverb
    // is not used here.
    if (!session.environment) {
      json::set(out.controls, "reverb", session.reverb);
      out.applied.push_back("the song room at its send (" + two_decimals(session.reverb) + ")");
    } else {
      const std::string c(json::find_str(*session.environment, "character").value_or(""));
      if (auto put = put_character(ctx, out, c, "song.environment", "song.environment"); !put) {
        return std::unexpected(std::move(put.error()));
      }
      if (auto axes = axes_of(*session.environment)) json::set(out.controls, "environment", std::move(*axes));
      out.applied.push_back("the song's environment " + c);
      out.differences.push_back("the song's environment is shared by every track live; here it runs on this "
                                "instrument alone");
    }
  }

  // Three cases: the app's present values for the selected instrument, the values a built-in was
  // left at, or a note that they are not known. With nothing selected the first cannot match,
  // since an empty optional is unequal to a string.
  if (session.instrument == track.instrument) {
    if (session.brightness) json::set(out.controls, "brightness", *session.brightness);
    if (session.attack) json::set(out.controls, "attack", *session.attack);
    if (session.release) json::set(out.controls, "release", *session.release);
    out.applied.push_back("the Tone, attack and release as set now");
  } else if (const Value* left = json::find_object(session.instrument_sounds, track.instrument)) {
    // Stored figures are scaled to the controls' units: brightness 4250 / 8500 = 0.5, attackMs 20
    // = 0.02 s, releaseMs 500 = 0.5 s. The session's values above are set unscaled.
    if (const auto b = json::find_f64(*left, "brightness")) json::set(out.controls, "brightness", *b / 8500.0);
    if (const auto a = json::find_f64(*left, "attackMs")) json::set(out.controls, "attack", *a / 1000.0);
    if (const auto r = json::find_f64(*left, "releaseMs")) json::set(out.controls, "release", *r / 1000.0);
    out.applied.push_back("the Tone, attack and release this built-in was left at");
  } else {
    out.differences.push_back("a Tone, attack or release changed for this instrument while it was not selected "
                              "(the app keeps those only in memory): its own defaults here");
  }

  if (!track.strip.flat()) {
    out.applied.push_back("the track's strip (level, pan, EQ)");
    out.differences.push_back("the strip runs after the room here (live, before it): the same for a still strip, a "
                              "little different in the room's level");
  } else {
    out.applied.push_back("the track's strip (flat)");
  }

  if (master) {
    out.applied.push_back("the master strip, the output make-up (+1 dB) and the true-peak limiter (-1 dBTP)");
    out.differences.push_back("the limiter is the chain's limiter block at the output's ceiling and release (its "
                              "look-ahead is 1.5 ms, the output's 1 ms)");
  } else {
    out.differences.push_back("the master strip, the output make-up (+1 dB) and the true-peak limiter (pass master: "
                              "true)");
  }
  out.differences.push_back("the other tracks, the drums and recorded audio, which can push the shared limiter");
  if (track.muted) out.differences.push_back("the track is muted in the song: live it is silent");

  std::vector<rack::Unit> track_units;
  if (track.rack && !track.rack->units.empty()) {
    // Compiled as a check before the render: the result is dropped, and the units' documents are
    // what goes into out.post.
    track_units = rack_units(track.rack->units);
    if (auto compiled = rack::compile_rack(track_units); !compiled) {
      return std::unexpected(ToolError::make("track " + n + "'s rack: " + compiled.error()));
    }
    out.applied.push_back("track " + n + "'s effects rack (" + rack_words(*track.rack) + ")");
    if (!own_environment) out.differences.push_back("the track's rack runs after the song's room here (live, before it)");
    out.differences.push_back("a rack's echo or reverb rings only as long as the render's tail");
  }
  // A named empty rack gives both arms of the choice one type, so song_master is a reference and
  // nothing is copied.
  const std::optional<vorn_core::loop_format::Rack> no_rack;
  const auto& song_master = session.racks ? session.racks->master : no_rack;
  std::vector<rack::Unit> master_units;
  if (song_master && !song_master->units.empty()) {
    // Compiled just when the master is asked for, so a master rack that does not compile cannot
    // stop a render that leaves it out.
    if (master) {
      master_units = rack_units(song_master->units);
      if (auto compiled = rack::compile_rack(master_units); !compiled) {
        return std::unexpected(ToolError::make("the master rack: " + compiled.error()));
      }
      out.applied.push_back("the master rack (" + rack_words(*song_master) + ")");
    } else {
      out.differences.push_back("the master rack (pass master: true)");
    }
  }

  // The keys are set in both cases, with null for a part that does not run: without master that is
  // master_rack, master and limiter, and makeup_db is 0.
  out.post["rack"] = track_units.empty() ? Value() : documents(track_units);
  out.post["master_rack"] = master_units.empty() ? Value() : documents(master_units);
  out.post["track"] = track.strip.job();
  out.post["master"] = master ? session.master.job() : Value();
  out.post["makeup_db"] = master ? 1 : 0;
  if (master) {
    Value limiter = Value::object();
    // The same ceiling is named in `applied` above and reported as limiter_ceiling_dbtp by
    // get_song_sound; change them together.
    limiter["ceiling_db"] = -1;
    limiter["release"] = 0.2;
    out.post["limiter"] = std::move(limiter);
  } else {
    out.post["limiter"] = Value();
  }

  // The track's settings as a record, numbered from 1. It names track.instrument even when the
  // caller's source took its place; out.id then has the other.
  out.song["track"] = track.index + 1;
  out.song["instrument"] = track.instrument;
  out.song["attitude"] = value_or_null(track.attitude);
  out.song["environment"] = value_or_null(track.environment);
  out.song["controls"] = value_or_null(track.controls);
  out.song["strip"] = track.strip.to_json(false);
  out.song["rack"] = rack_value(track.rack);
  out.song["master"] = master ? session.master.to_json(true) : Value();
  out.song["master_rack"] = master ? rack_value(song_master) : Value();
  return out;
}

}  // namespace vorn_mcp::tools::song
