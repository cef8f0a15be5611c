// The capture kind: a recording analysed and fitted in closed loops into an
// instrument folder, or into its characters alone, written into the staging
// folder the tool holds locked. Nothing here touches the library itself: the
// tool publishes what it finds staged.
#include <string>

#include "instrument-lab/src/capture/fit/library.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/capture/mod.h"
#include "mcp/src/treatment/treatment.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {

namespace json = vorn_base::json;
namespace fit = vorn_instrument_lab::capture::fit;

// Any other word means automatic rather than an error.
fit::RoomMode room_mode(std::string_view room) {
  // The tool's schema offers "bake"; older jobs say "baked".
  if (room == "bake" || room == "baked") return fit::RoomMode::bake;
  if (room == "dry") return fit::RoomMode::dry;
  return fit::RoomMode::automatic;
}

// Runs in a fixed order: read, analyse, fit, strip noise, treat, stage. The settings up to the
// work folder are checked before the analysis, so a job lacking one ends before the long steps.
std::expected<Value, std::string> capture_job(const Value& job) {
  progress("reading the recording");
  auto audio = read_input(job, "recording");
  if (!audio) return std::unexpected(audio.error());
  const auto room = json::find_str(job, "room");
  if (!room) return std::unexpected(std::string("job: 'room' missing"));
  const auto reverb = json::find_str(job, "reverb");
  if (!reverb) return std::unexpected(std::string("job: 'reverb' missing"));
  const auto rounds = json::find_u64(job, "rounds");
  auto samples = path(job, "samples");
  if (!samples) return std::unexpected(samples.error());
  const auto id = json::find_str(job, "id");
  if (!id) return std::unexpected(std::string("job: 'id' missing"));
  auto name = s(job);
  if (!name) return std::unexpected(name.error());
  auto work = path(job, "work");
  if (!work) return std::unexpected(work.error());

  fit::FitOptions options;
  options.samples = *samples;
  options.id = std::string(*id);
  options.name = *name;
  options.work = *work;
  // The bound is tested before the cast, which would turn 4294967296 into 0. A missing or larger
  // number means 3 rounds.
  options.rounds = rounds && *rounds <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(*rounds) : 3u;
  options.analysis = analysis_settings(job);
  options.impulse = *reverb == "impulse";
  options.room = room_mode(*room);

  progress("analyzing the recording");
  const auto report = vorn_instrument_lab::capture::analyze(*audio, options.analysis);

  progress("fitting in closed loops through render_phrase");
  // Comparing with true makes a missing member count as false.
  const bool character_only = json::find_bool(job, "character_only") == true;
  auto result = character_only ? fit::fit_character(report, *audio, options) : fit::fit(report, *audio, options);
  if (!result) return std::unexpected(result.error());

  Value left_out = Value::array();
  // Noise stays in on an explicit true; a missing or false member has it stripped.
  if (json::find_bool(job, "include_noise") != true) {
    // Must come before the treatment and the staging, since it edits the result in place: the
    // treatment then works from the quiet attitude and the staged files hold it.
    for (std::string& text : treatment::strip_noise(*result)) left_out.push_back(std::move(text));
  }

  // Stays null for a full instrument capture, which gets no treatment.
  Value treatment = nullptr;
  if (character_only) {
    // Left empty when the job names no target or the target has no definition text; fit_treatment
    // then gets no instrument from the job.
    std::optional<treatment::Target> target;
    if (const Value* given = json::find_object(job, "target")) {
      if (const auto definition = json::find_str(*given, "json")) {
        target = treatment::Target{std::string(json::find_str(*given, "id").value_or("instrument")),
                                   std::string(*definition), "the instrument the character is applied to",
                                   std::nullopt};
        if (const auto folder = json::find_str(*given, "folder")) target->folder = std::string(*folder);
      }
    }
    // Takes the result by reference and appends its blocks to the attitude, so it has to finish
    // before the folder is written. The lambda passes its messages on as this job's progress
    // lines.
    treatment = treatment::fit_treatment(*audio, report, *samples, target, *result,
                                         [](std::string_view text) { progress(text); });
  }

  progress("writing the staged folder");
  auto staging = path(job, "staging");
  if (!staging) return std::unexpected(staging.error());
  // Set before the write, so that the staged definition carries it. A result without a definition
  // skips this.
  if (result->definition) json::set(*result->definition, "origin", Value("builder"));
  auto folder = fit::library::write_library(*result, *staging);
  if (!folder) return std::unexpected(folder.error());

  Value guidance = Value::array();
  for (const std::string& text : result->report.guidance) guidance.push_back(text);
  Value answer = Value::object();
  answer["folder"] = folder->string();
  answer["has_definition"] = result->definition.has_value();
  // Reported as 0 when the fit made no instrument, so the member is present either way.
  answer["zones"] = static_cast<std::uint64_t>(result->instrument ? result->instrument->zones.size() : 0);
  answer["impulse"] = result->impulse.has_value();
  // Read after stripping and treatment, so the answer shows the same characters as were staged.
  answer["attitude"] = result->attitude;
  answer["environment"] = result->environment;
  answer["fit"] = result->fit.to_json();
  answer["fit_summary"] = result->fit.summary();
  answer["analysis_summary"] = result->report.summary();
  answer["kind"] = std::string(result->report.instrument.kind);
  answer["guidance"] = std::move(guidance);
  answer["left_out"] = std::move(left_out);
  answer["treatment"] = std::move(treatment);
  return answer;
}

}  // namespace vorn_mcp::worker
