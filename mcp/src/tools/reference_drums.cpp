/*
 * Offers one tool that has the worker estimate a drum pattern from a local recording. tools
 * registers the description, the schema and the handler; analyze checks the input file, turns the
 * arguments into a job, runs it under the analysis timeout and passes the worker's answer back as
 * structured output with a one-line summary. Absent arguments travel as null, except bars, which
 * falls back to 1.
 */
#include "mcp/src/tools/reference_drums.h"

#include <cmath>
#include <cstdio>

#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::reference_drums {

namespace {

namespace json = vorn_base::json;

constexpr std::string_view description =
    "Estimate editable kick, snare and hi-hat hits from a local recording, including MP3. Omit the start to find a "
    "rhythmic passage near the beginning, or specify a downbeat. Provide the reference tempo if known. Returns an "
    "approximate one- to four-bar pattern for put_song_drums, without importing audio or editing the song.";

// Builds the schema of one numeric argument. A null maximum leaves the keyword out, so
// start_seconds has a lower bound only.
Value number(std::string_view type, Value minimum, Value maximum, std::string_view text) {
  Value v = Value::object();
  v["type"] = std::string(type);
  v["minimum"] = std::move(minimum);
  if (!json::is_null(maximum)) v["maximum"] = std::move(maximum);
  v["description"] = std::string(text);
  return v;
}

// The argument if present, otherwise null, so that the job has the same members whichever
// arguments were passed.
Value given(const Value& arguments, std::string_view key) {
  const Value* found = json::find(arguments, key);
  return found != nullptr ? *found : Value();
}

}  // namespace

Value schema() {
  Value properties = Value::object();
  properties["path"] = file_path("Local path to the reference audio on the computer running VORN MCP.");
  properties["start_seconds"] =
      number("number", 0, Value(),
             "Downbeat of the desired passage in seconds. Omit to search for a rhythmic passage in the first minute, "
             "subject to the configured analysis limit.");
  properties["bars"] =
      number("integer", 1, 4, "Number of 4/4 bars to transcribe on the sixteenth-note grid (default 1).");
  properties["bpm"] = number("number", 40, 240,
                             "Reference tempo; omit to estimate it from the recording. Applying a pattern plays it at "
                             "the song tempo.");
  return object(std::move(properties), {"path"});
}

std::vector<Tool> tools() {
  Tool t;
  t.name = "analyze_drum_reference";
  t.title = "Transcribe drums from a reference";
  t.description = description;
  t.schema = schema;
  // The schema goes in as a function, not as a built value, and the handler is the analyze defined
  // below.
  t.handler = analyze;
  t.read_only = true;
  t.destructive = false;
  t.idempotent = true;
  t.progress = true;
  return {t};
}

// Separate from analyze so that the job can be built without running the worker. The path is the
// one already checked by the caller, not the raw argument.
Value job(const Ctx& ctx, const Value& arguments, const std::filesystem::path& path) {
  Value out = Value::object();
  out["job"] = "drum_reference";
  out["path"] = path.string();
  out["limits"] = render::limits(ctx);
  out["start_seconds"] = given(arguments, "start_seconds");
  // The schema takes a whole decimal (4.0) as an integer; the worker reads
  // only integers, so the count goes as the integer it is.
  std::uint64_t bars = 1;
  // An integer is taken directly. A decimal counts only when it is whole, so 4.0 becomes 4 while
  // 2.5 leaves the default of 1. The upper bound lies just under 2 to the 64th, which keeps the
  // cast defined, and NaN fails the comparisons.
  if (const auto whole = json::find_u64(arguments, "bars")) {
    bars = *whole;
  } else if (const auto decimal = json::find_f64(arguments, "bars");
             decimal && *decimal >= 0 && *decimal < 1.8e19 && std::floor(*decimal) == *decimal) {
    bars = static_cast<std::uint64_t>(*decimal);
  }
  out["bars"] = bars;
  out["bpm"] = given(arguments, "bpm");
  return out;
}

Result analyze(const Ctx& ctx, const Value& arguments) {
  auto path = render::input_file(arguments, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  const Value sent = job(ctx, arguments, *path);
  // The runner takes a reference to a flag, and the context may have none. The static flag stays
  // false and outlives the call; both branches are lvalues, so the reference binds without copying
  // an atomic, which can't be copied.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  // An empty std::function throws when called, so a function that does nothing stands in when the
  // context has no progress callback.
  std::function<void(std::string_view)> progress = [](std::string_view) {};
  if (ctx.progress) progress = ctx.progress;
  auto answer = render::current_runner()(sent, ctx.config.analysis_timeout, cancelled, progress);
  if (!answer) return std::unexpected(std::move(answer.error()));

  // A missing pattern or hit list counts as zero hits and a missing tempo as 0.0; neither is
  // treated as an error.
  const Value* pattern = json::find_object(*answer, "pattern");
  const Value* hits = pattern != nullptr ? json::find_array(*pattern, "hits") : nullptr;
  const std::size_t count = hits != nullptr ? hits->size() : 0;
  const double bpm = json::find_f64(*answer, "bpm").value_or(0.0);
  char tempo[64];
  // snprintf cuts the text to the buffer, so even a huge tempo can't run past its 64 bytes.
  std::snprintf(tempo, sizeof tempo, "%.1f", bpm);
  Output out;
  out.text = "Estimated " + std::to_string(count) + " drum hits at " + tempo +
             " BPM. Review the pattern and its limitations before applying it to the open song.";
  // Moved last, because pattern and hits point into the answer and the count and tempo are read
  // from it above.
  out.structured = std::move(*answer);
  return out;
}

}  // namespace vorn_mcp::tools::reference_drums
