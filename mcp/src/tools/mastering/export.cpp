// The tool side of the song master: the capture asked of the running app,
// the job handed to the worker child, the verified WAV published under the
// first free numbered name, and the staged folder gone whatever happens.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/src/unicode.h"
#include "core/src/session/song_midi.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/drums.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/src/usage.h"

namespace vorn_mcp::tools::mastering {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
using error::ToolError;

namespace {

constexpr std::string_view description =
    "Bounce the inspected open song through VORN's mixer, optionally fade the stereo mix and rebalance tracks and "
    "drums on the export, then master to the requested integrated LUFS and true-peak ceiling. Writes a new, verified "
    "24-bit stereo WAV at 48 kHz and returns its path and measured levels. The session stays as played. Start with "
    "get_song_arrangement.";
constexpr const char* bad_utf8 = "path contains invalid UTF-8 characters";
constexpr const char* no_support = "no home folder: the app's support folder is unknown";

// Takes the schema by value, so a freshly built range can be passed in, given its text and
// returned in one expression.
Value described(Value v, std::string_view text) {
  v["description"] = std::string(text);
  return v;
}

std::string fade_text(std::string_view which) {
  return "Fade " + std::string(which) +
         " the stereo mix for this many seconds before loudness matching. A fade-out ends at the musical end and "
         "omits the trailing effects tail. Default 0. Fades cannot overlap.";
}

// Copies the member out. A missing key and a key holding null both come back as null, so callers
// can't tell them apart.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value();
}

// Checks the native bytes before they go into JSON text. An invalid path becomes a tool error
// instead of a malformed string in the job or the result.
std::expected<std::string, ToolError> utf8(const fs::path& path) {
  if (!vorn_base::unicode::is_valid_utf8(path.native())) return std::unexpected(ToolError::make(bad_utf8));
  return path.string();
}

// The name asked for without a lower-case ".wav", as a file stem.
std::string stem_of(const Value& arguments) {
  // The default must match the one promised in the schema text for `name`. A given "Night.wav" has
  // nine characters and is cut to five, "Night"; the match is case-sensitive, so "Night.WAV" goes
  // to `file_stem` whole. Without the cut, publishing would add a second ".wav".
  const auto given = json::find_str(arguments, "name");
  std::string name = given ? std::string(*given) : std::string("Song master");
  if (given && name.size() > 3 && name.ends_with(".wav")) name.resize(name.size() - 4);
  return vorn_core::session::song_midi::file_stem(name);
}

}  // namespace

Value schema() {
  Value properties = drums::guard_properties();
  properties["fade_in_seconds"] = described(number_range(0, 600), fade_text("in"));
  properties["fade_out_seconds"] = described(number_range(0, 600), fade_text("out"));
  // The defaults quoted in this text and the next are applied in `export_song`, so change both
  // places together.
  properties["target_lufs"] = described(number_range(-30, -8), "Integrated loudness in LUFS. Default -14.");
  properties["ceiling_dbtp"] =
      described(number_range(-12, -0.1), "Maximum true peak in dBTP. Default -1. Peak protection takes priority.");
  properties["name"] = text(1, 120, "Master file name, without the WAV extension. Default Song master.");
  properties["output_directory"] = text(
      1, 4096, "An existing absolute folder. Defaults to the VORN data folder's Exports directory. Existing files are "
            "preserved.");
  Value strips = Value::array();
  // Yields "track0" to "track5"; with "drums" that makes seven strips, the same number as
  // `maxItems` below.
  for (int i = 0; i < 6; ++i) strips.push_back("track" + std::to_string(i));
  strips.push_back("drums");
  Value strip = Value::object();
  strip["enum"] = std::move(strips);
  Value entry = Value::object();
  entry["strip"] = std::move(strip);
  entry["level_db"] = number_range(-60.0, 6.0);
  entry["pan"] = number_range(-1.0, 1.0);
  Value mix = Value::object();
  mix["type"] = "array";
  mix["maxItems"] = 7;
  mix["description"] =
      "Optional export-only mixer settings. Absolute channel level in dB and pan from -1 left to +1 right. Name each "
      "strip once.";
  // Only `strip` is required, so an entry may set the level, the pan, both or neither.
  mix["items"] = object(std::move(entry), {"strip"});
  properties["mix"] = std::move(mix);
  return object(std::move(properties), {"session", "song_id", "revision"});
}

Tool row() {
  return Tool{"master_song_export", "Engineer and export a song master", description, schema, export_song,
              false, false, false, true};
}

Result export_song(const Ctx& ctx, const Value& arguments) {
  // Runs before any folder is made, so a refused capture leaves nothing on disk.
  auto capture = drums::call("master_song_export", arguments);
  if (!capture) return std::unexpected(std::move(capture).error());
  // Needed even when the caller names an output folder, because the job carries this path as
  // `data`.
  const auto support = usage::support_dir();
  if (!support) return std::unexpected(ToolError::make(no_support));

  fs::path folder;
  if (const Value* given = json::find(arguments, "output_directory"); given != nullptr && json::as_str(*given)) {
    folder = fs::path(std::string(*json::as_str(*given)));
    std::error_code ignored;
    // The error code overload returns false when the lookup fails, so a missing or unreadable
    // folder gets the same argument error and nothing throws.
    if (!folder.is_absolute() || !fs::is_directory(folder, ignored))
      return std::unexpected(ToolError::arg("output_directory", "Choose an existing absolute folder."));
  } else {
    std::error_code error;
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
    fs::create_directories(*support / "Exports", error);
    if (error) return std::unexpected(ToolError::io(error));
    // `canonical` needs an existing path, so it has to follow the creation. It resolves symbolic
    // links, so the returned path names the real folder.
    folder = fs::canonical(*support / "Exports", error);
    if (error) return std::unexpected(ToolError::io(error));
  }

  // Staged inside the destination folder, not a general temporary one. `staged` must stay alive
  // until publishing is done, since the WAV lies in its folder.
  auto staged = Staged::create(folder);
  if (!staged) return std::unexpected(ToolError::io(staged.error()));
  const fs::path wav = staged->path() / "master.wav";
  // Both paths are converted before the runner starts, so a bad one fails before the long work.
  auto data = utf8(*support);
  if (!data) return std::unexpected(std::move(data).error());
  auto wav_text = utf8(wav);
  if (!wav_text) return std::unexpected(std::move(wav_text).error());

  Value job = Value::object();
  job["job"] = "master";
  job["song"] = *capture;
  // An absent mix or fade is sent as an explicit null, while loudness and ceiling get their
  // defaults here, so the job always has numbers for those two.
  job["mix"] = member_or_null(arguments, "mix");
  job["fade_in_seconds"] = member_or_null(arguments, "fade_in_seconds");
  job["fade_out_seconds"] = member_or_null(arguments, "fade_out_seconds");
  job["target_lufs"] = json::find_f64(arguments, "target_lufs").value_or(-14.0);
  job["ceiling_dbtp"] = json::find_f64(arguments, "ceiling_dbtp").value_or(-1.0);
  job["data"] = *data;
  job["library"] = member_or_null(*capture, "library");
  job["max_bytes"] = ctx.config.max_input_bytes;
  job["wav"] = *wav_text;

  // Static, so the reference below stays valid when the context has no cancel flag. Nothing sets
  // it.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  // A do-nothing callback stands in when the context has none, because calling an empty
  // `std::function` throws.
  std::function<void(std::string_view)> progress = [](std::string_view) {};
  if (ctx.progress) progress = ctx.progress;
  auto answer = render::current_runner()(job, ctx.config.fit_timeout, cancelled, progress);
  if (!answer) return std::unexpected(std::move(answer).error());

  // Reached only after the runner has succeeded, so a failed job never takes a numbered name. The
  // same cancel flag is passed on, so a late cancel can still be seen here.
  auto published = publish_numbered(wav, folder, stem_of(arguments), ".wav", cancelled, cancelled_text);
  if (!published) return std::unexpected(std::move(published).error());

  auto path_text = utf8(*published);
  if (!path_text) return std::unexpected(std::move(path_text).error());
  // The worker's answer becomes the result, and the keys set below replace any of the same name.
  // Song id and revision come from the capture, not the arguments, so they describe the song that
  // was rendered.
  Value out = std::move(*answer);
  out["path"] = *path_text;
  out["song_id"] = member_or_null(*capture, "song_id");
  out["revision"] = member_or_null(*capture, "revision");
  char line[64];
  // Typical text such as " at -14.0 LUFS and -1.0 dBTP." takes 29 characters, and `snprintf` cuts
  // anything beyond the buffer. The path is joined outside it, so a long one is kept whole. The
  // levels are read before `out` is moved away.
  std::snprintf(line, sizeof line, " at %.1f LUFS and %.1f dBTP.",
                json::find_f64(out, "integrated_lufs").value_or(0.0), json::find_f64(out, "true_peak_dbtp").value_or(0.0));
  return Output{"Exported " + *path_text + line, std::nullopt, std::move(out)};
}

}  // namespace vorn_mcp::tools::mastering
