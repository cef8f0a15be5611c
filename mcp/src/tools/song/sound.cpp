// get_song_sound: what each track of the open song plays, in words and as a record.
#include <cstdio>

#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/song/song.h"
#include "mcp/src/usage.h"

namespace vorn_mcp::tools::song {

namespace {

namespace json = vorn_base::json;

// `format` must take exactly one double. With "%+.1f" the sign is written for gains too: 1.5 reads
// +1.5.
std::string fixed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A track's field as the report shows it.
Value field_json(const std::optional<Value>& field) {
  // Null means the track sets no such field. Otherwise the four keys are present whatever the
  // song's file left out: `character` and `axes` fall back to null, `parameters` to an empty
  // object, and `own` is true for a JSON true alone.
  if (!field) return Value();
  const Value* character = json::find(*field, "character");
  const Value* axes = json::find(*field, "axes");
  const Value* parameters = json::find(*field, "parameters");
  Value out = Value::object();
  out["character"] = character != nullptr ? *character : Value();
  out["own"] = json::find_bool(*field, "own") == true;
  out["axes"] = axes != nullptr ? *axes : Value();
  out["parameters"] = parameters != nullptr ? *parameters : Value::object();
  return out;
}

// Starts with "; " because it is appended to the sentence about the room's send. A missing or
// empty rack adds nothing.
std::string racks_part(const Session& session) {
  std::string out;
  if (!session.racks) return out;
  if (const auto& drums = session.racks->drums; drums && !drums->units.empty()) {
    out += "; drums rack " + rack_words(*drums);
  }
  if (const auto& master = session.racks->master; master && !master->units.empty()) {
    out += "; master rack " + rack_words(*master);
  }
  return out;
}

Value song_rack(const Session& session, bool drums) {
  if (!session.racks) return Value();
  return rack_value(drums ? session.racks->drums : session.racks->master);
}

// Sent as the tool's description. What it promises per track has to match the keys get_song_sound
// fills in, so change the two together.
constexpr std::string_view description =
    "Read-only: what each track of the person's open song plays now, from the app's own files (current-loop.json "
    "and settings.json in its support folder; nothing is written). Per track: the instrument, mute and solo, its "
    "attitude and environment as the Sound panel left them (a shipped or library character, or the instrument's "
    "own field, with the axes and any knobs set directly), the pad and knobs, the mixer strip (level, pan, low, "
    "mid, high) and its effects rack (the saved chain it came from, each unit's type, on or off, and the values "
    "changed from the unit as the Add menu adds it); and the master strip, the master and drums racks, the room's "
    "send and the song's shared environment. Says in plain words where a track does not play its instrument as "
    "made (for example Worn cassette in place of the instrument's own attitude). Pass a track number to "
    "render_phrase to render exactly that track's sound.";

// Takes no properties: get_song_sound ignores what it is passed.
Value no_arguments() { return object(Value::object(), {}); }

}  // namespace

// Puts in words the choices live() makes for the same track, so a change to how live() treats the
// two fields needs one here. An instrument that cannot be resolved is no error: `own` stays false
// for both, and the sentences then claim nothing about fields of its own.
std::string plays(const Ctx& ctx, const Track& track) {
  std::pair<bool, bool> own{false, false};
  if (auto resolved = resolved_source(ctx, track.instrument, "track")) own = own_fields(resolved->definition);
  if (!track.attitude && !track.environment) {
    return "the instrument as made (its own attitude and environment, if it has them)";
  }
  std::vector<std::string> phrases;
  for (const bool environment : {false, true}) {
    const std::string f = environment ? "environment" : "attitude";
    const bool has_own = environment ? own.second : own.first;
    const auto& field = environment ? track.environment : track.attitude;
    if (field) {
      if (json::find_bool(*field, "own") == true) {
        phrases.push_back("its own " + f + ", moved on the square");
        continue;
      }
      // Tells a replacement from an addition: "the character c in place of the instrument's own
      // attitude" when the definition has one, "the character c as its attitude" when it has not.
      // A field without a character id shows "?".
      const std::string c(json::find_str(*field, "character").value_or("?"));
      phrases.push_back(has_own ? "the character " + c + " in place of the instrument's own " + f
                                : "the character " + c + " as its " + f);
    } else if (has_own) {
      phrases.push_back("no " + f + ": the instrument's own " + f + " is left out while the track has fields of its own");
    }
  }
  std::string out;
  for (std::size_t i = 0; i < phrases.size(); ++i) out += (i ? "; " : "") + phrases[i];
  return out;
}

// Reads the files afresh on each call and builds the answer twice from the same tracks: sentences
// for `text`, a record for `structured`. An unknown folder or a failed read ends the call; a rack
// that does not compile is reported inside its entry instead.
Result get_song_sound(const Ctx& ctx, const Value&) {
  const auto folder = usage::support_dir();
  if (!folder) return std::unexpected(ToolError::make("no home folder: the app's support folder is unknown"));
  auto files = read_files(*folder);
  if (!files) return std::unexpected(std::move(files.error()));
  const Session s = session(*files);
  const std::vector<Track> all = tracks(*files, s);

  Value listed = Value::array();
  std::string lines;
  for (const Track& t : all) {
    const std::string words = plays(ctx, t);
    // The separator depends on the track's index, so the first track, at index 0, opens the text
    // and the others follow after ". ".
    lines += (t.index ? ". " : "") + std::string("Track ") + std::to_string(t.index + 1) + " (" + t.instrument +
             "): " + words + (t.rack ? "; effects rack " + rack_words(*t.rack) : "");
    Value entry = Value::object();
    entry["track"] = t.index + 1;
    entry["instrument"] = t.instrument;
    entry["muted"] = t.muted;
    entry["soloed"] = t.soloed;
    entry["attitude"] = field_json(t.attitude);
    entry["environment"] = field_json(t.environment);
    entry["plays"] = words;
    entry["controls"] = t.controls ? *t.controls : Value();
    entry["strip"] = t.strip.to_json(false);
    entry["rack"] = rack_value(t.rack);
    listed.push_back(std::move(entry));
  }

  Output out;
  // No song file is a normal answer, not an error. The sentences built above are then dropped, but
  // the record still lists the tracks, with song_open false.
  if (!files->loop) {
    out.text = "No song is open in " + folder->string() + " (no current-loop.json: a new, empty song).";
  } else {
    std::string environment;
    if (s.environment) {
      const Value* character = json::find(*s.environment, "character");
      environment = "; song environment " + json::dump(character != nullptr ? *character : Value());
    }
    // Reads like "Track 1 (glass): … . Master: level +0.0 dB, low -1.5, mid +0.0, high +2.0; room
    // send 0.25", then the song's environment and racks where there are any.
    out.text = lines + ". Master: level " + fixed("%+.1f", s.master.level) + " dB, low " +
               fixed("%+.1f", s.master.low) + ", mid " + fixed("%+.1f", s.master.mid) + ", high " +
               fixed("%+.1f", s.master.high) + "; room send " + fixed("%.2f", s.reverb) + environment +
               racks_part(s) + ".";
  }

  // Absent parts are given as null, not left out, so a reader finds the same keys for each song.
  Value answer = Value::object();
  answer["folder"] = folder->string();
  answer["song_open"] = files->loop.has_value();
  answer["tracks"] = std::move(listed);
  answer["master"] = s.master.to_json(true);
  answer["master_rack"] = song_rack(s, false);
  answer["drums_rack"] = song_rack(s, true);
  answer["room_send"] = s.reverb;
  answer["song_environment"] = s.environment ? *s.environment : Value();
  // Constants of the app's output, not read from the files. live() uses the same make-up and
  // ceiling when the master is asked for.
  Value output = Value::object();
  output["makeup_db"] = 1;
  output["limiter_ceiling_dbtp"] = -1;
  answer["output"] = std::move(output);
  answer["selected_instrument"] = s.instrument ? Value(*s.instrument) : Value();
  out.structured = std::move(answer);
  return out;
}

std::vector<Tool> tools() {
  // The trailing flags are positional, so their order must follow the fields of Tool.
  return {Tool{"get_song_sound", "Get the song's sound", description, no_arguments, get_song_sound, true, false, true,
               false}};
}

}  // namespace vorn_mcp::tools::song
