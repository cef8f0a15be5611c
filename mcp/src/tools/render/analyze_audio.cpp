// analyze_audio: the lab's capture analysis of one recording, with the
// built-in yardstick, run in the worker; answered whole or as its summary.
#include <system_error>

#include "base/src/decimal_text.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::tools::render {

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

// Returns a copy, with null for an absent member, so the summary can be assembled without a
// presence check at every step.
Value member(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value();
}

// Every key asked for appears in the result, as null when the source lacks it, which gives the
// summary a fixed shape.
Value copied(const Value& from, std::initializer_list<std::string_view> keys) {
  Value out = Value::object();
  for (std::string_view key : keys) out[std::string(key)] = member(from, key);
  return out;
}

}  // namespace

// Builds the worker's job. The temp folder named here is the one analyze_audio creates just
// before, so the job should be sent only once that has succeeded.
Value analyze_job(const Ctx& ctx, const Value& arguments, const fs::path& path) {
  Value job = Value::object();
  job["job"] = "analyze";
  job["path"] = path.string();
  job["samples"] = ctx.config.samples.string();
  job["temp"] = ctx.scratch.work().string();
  job["limits"] = limits(ctx);
  // The two bounds are copied only when given. Unlike the summary's members, an absent bound stays
  // absent and isn't sent as null.
  for (std::string_view key : {"min_hz", "max_hz"})
    if (const Value* v = json::find(arguments, key)) job[std::string(key)] = *v;
  return job;
}

// Cuts the full report down to its verdicts and wording. The list of notes becomes two counts, and
// of the compression and saturation measurements only the verdict remains. What could not be
// measured is kept for each part, so a gap isn't mistaken for a finding.
Value analysis_summary(const Value& report) {
  const Value instrument = member(report, "instrument");
  const Value attitude = member(report, "attitude");
  std::uint64_t notes = 0, clean = 0;
  if (const Value* list = json::find_array(instrument, "notes")) {
    for (const Value& note : *list) {
      ++notes;
      const Value* sample = json::find(note, "sample");
      // A note counts as clean when it has a sample that isn't null. Three notes of which one has
      // a null sample and one has none give notes 3 and clean_samples 1.
      if (sample != nullptr && !json::is_null(*sample)) ++clean;
    }
  }
  Value i = copied(instrument, {"kind", "description", "confidence"});
  i["notes"] = notes;
  i["clean_samples"] = clean;
  i["could_not_measure"] = member(instrument, "could_not_measure");

  Value a = copied(attitude, {"words", "description", "axes"});
  a["compression"] = member(member(member(attitude, "dynamics"), "compression"), "verdict");
  a["saturation"] = member(member(attitude, "saturation"), "verdict");
  a["could_not_measure"] = member(attitude, "could_not_measure");

  Value out = Value::object();
  out["source"] = member(report, "source");
  out["instrument"] = std::move(i);
  out["yardstick"] = member(report, "yardstick");
  out["attitude"] = std::move(a);
  out["environment"] =
      copied(member(report, "environment"), {"words", "description", "axes", "distance", "could_not_measure"});
  out["guidance"] = member(report, "guidance");
  return out;
}

// The cheap checks come first: the file, the frequency bounds and the scratch folder are settled
// before the worker is started, and each failure returns at once.
Result analyze_audio(const Ctx& ctx, const Value& arguments) {
  auto path = input_file(arguments, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  // Each bound alone stays inside the other's default; only the pair can cross.
  const auto low = json::find_f64(arguments, "min_hz");
  const auto high = json::find_f64(arguments, "max_hz");
  // Only checked when both bounds are numbers. Equal bounds pass; 500 with 200 is refused, and the
  // error names min_hz and quotes both values.
  if (low && high && *low > *high)
    return std::unexpected(error::ToolError::arg("min_hz", vorn_base::format_decimal(*low) + " Hz is above max_hz (" +
                                                               vorn_base::format_decimal(*high) + " Hz)"));
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is no
  // error, so repeated calls are fine.
  fs::create_directories(ctx.scratch.work(), ec);
  if (ec) return std::unexpected(error::ToolError::io(ec));
  const Value job = analyze_job(ctx, arguments, *path);

  static const std::atomic<bool> never{false};
  // Falls back to a static flag that stays false when the context has no cancel flag; the
  // reference then remains valid for the whole run.
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  std::function<void(std::string_view)> progress = [](std::string_view) {};
  if (ctx.progress) progress = ctx.progress;
  auto answer = current_runner()(job, ctx.config.analysis_timeout, cancelled, progress);
  if (!answer) return std::unexpected(std::move(answer.error()));

  Output out;
  if (const auto summary = json::find_str(*answer, "summary")) {
    std::string text(*summary);
    // Trailing blanks and line breaks are trimmed from the worker's summary. The empty test must
    // come first, as back() on an empty string is undefined; a summary of blanks alone ends up
    // empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
      text.pop_back();
    out.text = std::move(text);
  }
  const Value report = member(*answer, "report");
  Value s = Value::object();
  s["path"] = path->string();
  // An absent detail is an empty optional, which never equals "summary", so the whole report is
  // the default here; compare_to_reference defaults to the short form instead.
  s["report"] = json::find_str(arguments, "detail") == std::optional<std::string_view>("summary")
                    ? analysis_summary(report)
                    : report;
  out.structured = std::move(s);
  return out;
}

}  // namespace vorn_mcp::tools::render
