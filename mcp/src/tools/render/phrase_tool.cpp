#include <cstdio>

#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::render {

namespace {

namespace json = vorn_base::json;

constexpr double mebibyte = 1048576.0;

std::string fixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// A number as the report wrote it (an integer stays one), or null.
Value number_or_null(const Value* object, std::string_view key) {
  const Value* found = object != nullptr ? json::find(*object, key) : nullptr;
  return found != nullptr && json::as_f64(*found) ? *found : Value();
}

}  // namespace

std::vector<std::string> not_included(const Source& source, const Value& phrase) {
  std::vector<std::string> out = {
      "a track's own sound: the Sound panel's attitude and environment, pad and knobs (pass track to include a "
      "track's)",
      "the track's mixer strip (level, pan, EQ) and its effects rack (pass track to include them)",
      "the master strip, the master rack, the output make-up (+1 dB) and the true-peak limiter",
  };
  const Value* controls = json::find_object(phrase, "controls");
  const auto reverb = controls != nullptr ? json::find_f64(*controls, "reverb") : std::nullopt;
  if (!source.has_environment && !(reverb && *reverb != 0)) {
    out.push_back(
        "the song's room (this instrument has no environment; its send is 0 here, set controls.reverb)");
  }
  if (controls == nullptr || !json::find(*controls, "brightness")) {
    out.push_back("a Tone the person has turned (this renders the definition's own, b = 1 without defaults)");
  }
  return out;
}

Result render_phrase(const Ctx& ctx, const Value& arguments) {
  for (std::string_view live : {"track", "track_state", "master"}) {
    if (json::find(arguments, live)) {
      return std::unexpected(error::ToolError::arg(
          "track", "track renders come with the live song tools; leave out track, track_state and master"));
    }
  }
  auto source = tools::source(ctx, arguments);
  if (!source) return std::unexpected(std::move(source.error()));
  auto phrase = tools::phrase(ctx, arguments);
  if (!phrase) return std::unexpected(std::move(phrase.error()));
  const double seconds = phrase->parsed.tail + phrase->parsed.last_release();
  auto answer = run_render(ctx, *source, phrase->record, phrase->parsed.rate, std::nullopt, seconds, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));

  const std::vector<std::string> missing = not_included(*source, phrase->record);
  const Value none;
  const Value* found_report = json::find(*answer, "report");
  const Value& report = found_report != nullptr ? *found_report : none;
  const Value* analysis = json::find(report, "analysis");
  const std::string wav(json::find_str(*answer, "wav").value_or(""));
  const std::uint64_t wav_bytes = json::find_u64(*answer, "wav_bytes").value_or(0);
  const std::string detail(json::find_str(arguments, "detail").value_or("summary"));
  const Value* found_rate = json::find(*answer, "rate");
  const Value& rate = found_rate != nullptr ? *found_rate : none;

  Output out;
  std::string remark;
  if (json::find_bool(arguments, "return_audio") == true) {
    if (ctx.protocol < std::string_view("2025-03-26")) {
      remark = " Audio content needs MCP 2025-03-26 or later (this session speaks " + std::string(ctx.protocol) + ").";
    } else if (wav_bytes <= ctx.config.max_inline_wav_bytes) {
      out.audio = wav;
    } else {
      remark = " The WAV is " + fixed(static_cast<double>(wav_bytes) / mebibyte, 1) + " MiB, over the " +
               fixed(static_cast<double>(ctx.config.max_inline_wav_bytes) / mebibyte, 0) +
               " MiB inline limit; read it from its path.";
    }
  }

  const Value* loudness = analysis != nullptr ? json::find(*analysis, "loudness") : nullptr;
  const double answer_seconds = json::find_f64(*answer, "seconds").value_or(0.0);
  if (detail == "minimal") {
    Value s = Value::object();
    s["wav"] = wav;
    s["seconds"] = round(answer_seconds, 2);
    const Value lufs = number_or_null(loudness, "integrated_lufs");
    const Value peak = number_or_null(loudness, "true_peak_dbtp");
    s["integrated_lufs"] = lufs;
    s["true_peak_dbtp"] = peak;
    out.text = "Rendered " + source->id + ": integrated " + json::dump(lufs) + " LUFS, true peak " + json::dump(peak) +
               " dBTP. WAV: " + wav + "." + remark;
    out.structured = std::move(s);
    return out;
  }

  Value s = Value::object();
  s["wav"] = wav;
  s["wav_bytes"] = wav_bytes;
  s["rate"] = rate;
  s["seconds"] = round(answer_seconds, 4);
  Value tried = Value::array();
  for (const Value& entry : source->characters) tried.push_back(entry);
  s["tried_characters"] = std::move(tried);
  s["report"] = detail == "full" ? report : brief(report);
  Value listed = Value::array();
  for (const std::string& m : missing) listed.push_back(m);
  s["not_included"] = std::move(listed);

  const Value* notes = analysis != nullptr ? json::find_array(*analysis, "notes") : nullptr;
  const std::size_t n = notes != nullptr ? notes->size() : 0;
  std::string joined;
  for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? "; " : "") + missing[i];
  out.text = "Rendered " + std::to_string(n) + " note" + (n == 1 ? "" : "s") + ", " + fixed(answer_seconds, 2) +
             " s at " + json::dump(rate) + " Hz. " + sound_line(report) + " WAV: " + wav + " (" +
             fixed(static_cast<double>(wav_bytes) / mebibyte, 1) + " MiB)." + remark + " Not included: " + joined +
             ".";
  out.structured = std::move(s);
  return out;
}

}  // namespace vorn_mcp::tools::render
