// The tone kind: two recordings cut to the stretches asked for, profiled
// the same way and compared, the reference first.
#include <optional>
#include <string>

#include "base/src/decimal_text.h"
#include "mcp/src/tone/tone.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {

namespace {

namespace json = vorn_base::json;

// Nothing comes back both when the job has no such range and when the range lacks this end, so
// callers treat the two alike.
std::optional<double> bound(const Value& job, std::string_view range, std::string_view key) {
  const Value* found = json::find_object(job, range);
  return found ? json::find_f64(*found, key) : std::nullopt;
}

// The recording under `key`, cut to its range; the whole is dropped at once.
std::expected<vorn_audio_assets::wav::Audio, std::string> read_cut(const Value& job, std::string_view key,
                                                                  std::string_view range) {
  auto audio = read_input(job, key);
  if (!audio) return std::unexpected(audio.error());
  // A rate of 0 counts as no length at all, so a start of 0 or later is then refused below.
  const double seconds =
      audio->rate > 0 ? static_cast<double>(audio->left.size()) / static_cast<double>(audio->rate) : 0.0;
  // Only the start is checked against the length: in a 3 s recording a start of 3.0 is refused and
  // 2.9 goes on. The end goes to the excerpt as given.
  if (const auto from = bound(job, range, "from"); from && *from >= seconds)
    return std::unexpected(std::string(range) + " starts at " + vorn_base::format_decimal(*from) +
                           " s, at or past the end of the " + std::string(key) + " (" + vorn_base::format_decimal(seconds) +
                           " s)");
  return tone::excerpt(*audio, bound(job, range, "from"), bound(job, range, "to"));
}

Value measured(const tone::Profile& p) {
  Value out = Value::object();
  out["seconds"] = p.seconds;
  out["sounding_seconds"] = p.sounding_seconds;
  return out;
}

}  // namespace

// Both recordings are read and cut before either is measured, so a refusal of the second comes
// before the costlier work. Each profile outlives its audio, because the comparison and the
// measured lengths need nothing else.
std::expected<Value, std::string> tone_job(const Value& job) {
  progress("reading the reference");
  auto reference = read_cut(job, "reference", "reference_range");
  if (!reference) return std::unexpected(reference.error());
  progress("reading the render");
  auto render = read_cut(job, "render", "render_range");
  if (!render) return std::unexpected(render.error());
  progress("measuring the reference");
  const tone::Profile a = tone::profile(*reference);
  // Drops the reference's samples before the render is profiled, so they are not held through the
  // second measurement.
  reference = {};
  progress("measuring the render");
  const tone::Profile b = tone::profile(*render);
  render = {};
  tone::Comparison comparison = tone::compare(a, b);

  Value answer = Value::object();
  answer["comparison"] = std::move(comparison.json);
  Value findings = Value::array();
  for (std::string& f : comparison.findings) findings.push_back(std::move(f));
  answer["findings"] = std::move(findings);
  answer["reference"] = measured(a);
  answer["render"] = measured(b);
  warn_cut_short(answer, job, {"reference", "render"});
  return answer;
}

}  // namespace vorn_mcp::worker
