// compare_tone: a finished recording's tone against a render or any second
// recording, with no notes. The second recording is a WAV the caller names or
// one render_phrase makes first; one tone job then profiles both and compares.
#include <array>
#include <system_error>

#include "base/src/decimal_text.h"
#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::render {

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

// A call carrying any one of these keys asks for a render to be made first, and these are also the
// only arguments compare_tone copies on to render_phrase. A new render argument has to be added
// here, with the count raised to match, or it neither triggers the render nor reaches it.
constexpr std::array<std::string_view, 13> render_arguments = {
    "instrument", "definition", "files_from", "characters", "phrase", "save_phrase", "notes",
    "controls",   "rate",       "tail",       "track",      "track_state", "master"};

// A missing key becomes a null Value, so the answer shows null there instead of the call failing.
Value member(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value();
}

std::string text_of(const Value& answer) {
  const Value comparison = member(answer, "comparison");
  std::string bands;
  if (const Value* list = json::find_array(comparison, "bands")) {
    for (const Value& band : *list) {
      const Value* difference = json::find(band, "difference_db");
      const auto d = difference != nullptr ? json::as_f64(*difference) : std::nullopt;
      // A band without a numeric difference is left out of the sentence, while the structured
      // comparison still carries it.
      if (!d) continue;
      if (!bands.empty()) bands += ", ";
      // Only the plus sign is added by hand, since dump already writes a minus: hz 250 with 1.5
      // reads "250 +1.5", and with -2 reads "250 -2".
      bands += json::dump(member(band, "hz")) + " " + (*d >= 0 ? "+" : "") + json::dump(*difference);
    }
  }
  std::string biggest;
  if (const Value* findings = json::find_array(answer, "findings")) {
    for (const Value& f : *findings) {
      const auto s = json::as_str(f);
      if (!s) continue;
      biggest += (biggest.empty() ? "" : "; ") + std::string(*s);
    }
  }
  biggest = biggest.empty() ? "No large difference in brightness, decay, movement, feel, width or noise."
                            : "Biggest differences: " + biggest + ".";
  const Value feel = member(comparison, "feel");
  return "Render minus reference: level " + json::dump(member(comparison, "level_db")) +
         " dB; tone by octave (dB, each against its whole): " + bands + ". " + biggest + " Feel: the reference " +
         words(member(feel, "reference")) + "; the render " + words(member(feel, "render")) + ".";
}

// A stretch must end after it starts; where it lies against the file's
// length only the worker knows.
std::expected<void, error::ToolError> check_range(const Value& arguments, std::string_view name) {
  // A range that is absent, or that gives only one of its two ends, passes. With both given, an
  // empty stretch is refused too: from 10 to 10 fails, from 10 to 10.5 passes.
  const Value* range = json::find_object(arguments, name);
  if (range == nullptr) return {};
  const auto from = json::find_f64(*range, "from");
  const auto to = json::find_f64(*range, "to");
  if (from && to && !(*to > *from))
    return std::unexpected(error::ToolError::arg(
        std::string(name) + ".to", "ends at " + vorn_base::format_decimal(*to) + " s, not after its start at " +
                                       vorn_base::format_decimal(*from) + " s"));
  return {};
}

}  // namespace

Value tone_job(const Value& arguments, const fs::path& reference, const fs::path& render, const fs::path& work,
               const Value& limits) {
  Value job = Value::object();
  job["job"] = "tone";
  job["reference"] = reference.string();
  job["render"] = render.string();
  // An omitted range is sent as null, so the job has the same keys for every call.
  job["reference_range"] = member(arguments, "reference_range");
  job["render_range"] = member(arguments, "render_range");
  job["temp"] = work.string();
  job["limits"] = limits;
  return job;
}

// The arguments are checked before anything is rendered, so a bad reference or range costs no
// render. After that the second recording comes from exactly one of two places, and both end in
// the same tone job.
Result compare_tone(const Ctx& ctx, const Value& arguments) {
  auto reference = input_file(arguments, "reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  for (std::string_view range : {"reference_range", "render_range"})
    if (auto checked = check_range(arguments, range); !checked) return std::unexpected(std::move(checked.error()));
  bool renders = false;
  for (std::string_view key : render_arguments) renders = renders || json::find(arguments, key) != nullptr;

  fs::path render;
  Value rendered;
  if (json::find(arguments, "render")) {
    if (renders)
      return std::unexpected(error::ToolError::at(
          "arguments", "$.render", "give render (a WAV) or an instrument or definition to render, not both"));
    auto given = input_file(arguments, "render");
    if (!given) return std::unexpected(std::move(given.error()));
    render = std::move(*given);
  } else {
    if (!renders)
      return std::unexpected(error::ToolError::at(
          "arguments", "$.render",
          "give render (a WAV), or instrument or definition (or track) and a phrase to render first"));
    // Some render arguments name nothing that can play. A call with only `notes` gets past the
    // check above and is refused here.
    bool plays = false;
    for (std::string_view key : {"instrument", "definition", "track", "track_state"})
      plays = plays || json::find(arguments, key) != nullptr;
    if (!plays) return std::unexpected(error::ToolError::arg("instrument", "give the instrument (or definition, or track) to render"));
    Value passed = Value::object();
    for (std::string_view key : render_arguments)
      if (const Value* v = json::find(arguments, key)) passed[std::string(key)] = *v;
    // Set after the copy. The reply needs only the path, the length and the loudness, because the
    // tone job does the measuring.
    passed["detail"] = "minimal";
    auto made = render_phrase(ctx, passed);
    if (!made) return std::unexpected(std::move(made.error()));
    // Stays null when the caller named a WAV; the reply text below uses that to tell the two cases
    // apart.
    rendered = std::move(made->structured);
    render = std::string(json::find_str(rendered, "wav").value_or(""));
  }

  std::error_code ec;
  // The job names this folder as its temp, so it is made first. A folder that already exists is
  // not an error.
  fs::create_directories(ctx.scratch.work(), ec);
  if (ec) return std::unexpected(error::ToolError::io(ec));
  const Value job = tone_job(arguments, *reference, render, ctx.scratch.work(), limits(ctx));
  // Stands in when the context has no cancel flag. It is static so that the reference bound to it
  // outlives the call.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  // The runner gets a callable progress function even when nobody listens.
  std::function<void(std::string_view)> progress = [](std::string_view) {};
  if (ctx.progress) progress = ctx.progress;
  auto answer = current_runner()(job, ctx.config.analysis_timeout, cancelled, progress);
  if (!answer) return std::unexpected(std::move(answer.error()));

  Output out;
  if (!rendered.is_null())
    out.text = "Rendered " + std::string(json::find_str(rendered, "wav").value_or("")) + " (" +
               json::dump(member(rendered, "integrated_lufs")) + " LUFS). ";
  out.text += text_of(*answer) + warnings_text(*answer);
  Value s = Value::object();
  s["reference"] = reference->string();
  s["render"] = render.string();
  // Moved only now, because the text above still reads it.
  s["rendered"] = std::move(rendered);
  // The job answers under the same two names that hold the paths above, so its values go in an
  // object of their own.
  Value seconds = Value::object();
  seconds["reference"] = member(*answer, "reference");
  seconds["render"] = member(*answer, "render");
  s["seconds"] = std::move(seconds);
  s["comparison"] = member(*answer, "comparison");
  out.structured = std::move(s);
  return out;
}

}  // namespace vorn_mcp::tools::render
