// The analyze kind: the capture analysis of one recording and, when the
// built-ins' samples are named, the yardstick beside it.
#include <cctype>
#include <string>

#include "instrument-lab/src/capture/mod.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"
#include "mcp/src/yardstick/yardstick.h"

namespace vorn_mcp::worker {

namespace json = vorn_base::json;

// A bound the job does not give keeps the analyser's own default. The capture job uses this too,
// so both kinds read the same members.
vorn_instrument_lab::capture::AnalysisSettings analysis_settings(const Value& job) {
  vorn_instrument_lab::capture::AnalysisSettings settings;
  settings.lowest_hz = json::find_f64(job, "min_hz").value_or(settings.lowest_hz);
  settings.highest_hz = json::find_f64(job, "max_hz").value_or(settings.highest_hz);
  return settings;
}

std::expected<Value, std::string> analyze_job(const Value& job) {
  progress("reading the recording");
  auto audio = read_input(job, "path");
  if (!audio) return std::unexpected(audio.error());
  progress("analyzing");
  const auto report = vorn_instrument_lab::capture::analyze(*audio, analysis_settings(job));
  // Stays as constructed when the job names no samples; the built-ins are then not rendered.
  yardstick::Reading reading;
  if (const auto samples = json::find_str(job, "samples")) {
    progress("rendering the built-ins on the same notes");
    reading = yardstick::measure(*audio, report, std::string(*samples));
  }
  std::string summary = report.summary();
  // Put in front, so a reader learns that the recording was cut short before reading any findings.
  if (const auto cut = cut_short(job, "path")) summary = "Warning: " + *cut + ".\n" + summary;
  // Trailing white space is removed first, so the yardstick starts on the very next line.
  if (reading.summary) {
    while (!summary.empty() && std::isspace(static_cast<unsigned char>(summary.back()))) summary.pop_back();
    summary += "\nYardstick: " + *reading.summary + "\n";
  }
  Value out = report.to_json();
  // Placed inside the report, and set even when no yardstick was measured.
  out["yardstick"] = std::move(reading.json);
  Value answer = Value::object();
  answer["report"] = std::move(out);
  answer["summary"] = std::move(summary);
  return answer;
}

}  // namespace vorn_mcp::worker
