// The capture fit: an analysed recording of a real instrument becomes a
// sampled instrument with an attitude and an environment character that
// reproduce the recording's sound, an optional measured impulse response and
// a report of what was and was not reproduced. The fit learns by listening to
// itself: every round renders a probe through the current candidate offline
// and measures the render exactly as the recording was measured.
//
// A fit runs on its caller's thread and shares nothing with other fits but
// the process-wide counter of scratch folders. Its renders go to a private
// scratch folder (made 0700 under a per-user base, removed without following
// links) unless the caller names a work folder, which is left in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/attitude.h"
#include "instrument-lab/src/capture/fit/environment.h"
#include "instrument-lab/src/capture/fit/instrument.h"
#include "instrument-lab/src/capture/fit/report.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/files.h"
#include "instrument-lab/src/render/song.h"

namespace vorn_instrument_lab::capture::fit {

enum class RoomMode { automatic, bake, dry };

struct FitOptions {
  std::filesystem::path samples = render::default_samples();
  std::string id = "captured";
  std::string name = "Captured instrument";
  std::optional<std::string> probe;               // a definition text played instead of the built-in pluck
  std::optional<std::filesystem::path> work;      // left in place after the fit
  std::uint32_t rounds = 3;                       // each loop renders at most rounds + 1 times
  AnalysisSettings analysis;
  bool impulse = false;
  RoomMode room = RoomMode::automatic;
};

struct Impulse {
  std::uint32_t rate = 0;
  std::vector<std::vector<float>> channels;
};

struct CaptureResult {
  std::string id;
  CaptureReport report;
  report::FitReport fit;
  std::optional<instrument::Instrument> instrument;
  std::optional<Impulse> impulse;
  vorn_base::json::Value attitude;
  vorn_base::json::Value environment;
  std::optional<vorn_base::json::Value> definition;
};

struct AttitudeFit {
  attitude::Params params;
  attitude::Measure recording;
  std::optional<attitude::Measure> best;
};

struct EnvironmentFit {
  environment::Targets targets;
  environment::Measure recording;
  environment::Params params;
  std::optional<environment::Measure> best;
};

std::expected<CaptureResult, std::string> fit(const CaptureReport& report, const vorn_audio_assets::wav::Audio& recording,
                                              const FitOptions& options);
// The attitude and environment alone, for recordings without clean notes
// (a strum, a mix): `fit_inner` with the instrument step off.
std::expected<CaptureResult, std::string> fit_character(const CaptureReport& report,
                                                        const vorn_audio_assets::wav::Audio& recording,
                                                        const FitOptions& options);
// `instrument` off: a character-only fit.
std::expected<CaptureResult, std::string> fit_inner(const CaptureReport& report,
                                                    const vorn_audio_assets::wav::Audio& recording,
                                                    const FitOptions& options, bool instrument);

// A "vorn.character/1" document.
vorn_base::json::Value character(const char* field, const std::string& id, const std::string& name, double x, double y,
                                 const std::string& description, const std::vector<std::string>& words,
                                 vorn_base::json::Value chain);
std::vector<std::string> words(const std::vector<std::string>& list, const std::string& fallback);
// At most 280 characters, cut at a space with "…".
std::string short_text(const std::string& text);
// A valid instrument id made from any text.
std::string id_part(const std::string& text);
// "room-ir.wav" in `folder` when the parameters plan an impulse response.
std::expected<void, std::string> write_ir(const std::filesystem::path& folder, const environment::Params& params,
                                          std::uint32_t rate);

// The probes' fixed material.
vorn_base::json::Value probe_with(const vorn_base::json::Value& modes, const std::string& name,
                                  const std::string& description);
vorn_base::json::Value probe_definition();
vorn_base::json::Value room_probe_definition();
phrase::Phrase probe_phrase(double gap);
phrase::Phrase room_phrase(double wait);
// Renders `definition` (JSON text) and analyses the render.
// A render's audio, or its refusal when the renderer did not apply every note.
std::expected<vorn_audio_assets::wav::Audio, std::string> rendered_audio(render::RenderedSong song);
std::expected<CaptureReport, std::string> measure_render(const std::string& definition, const phrase::Phrase& phrase,
                                                         const FitOptions& options,
                                                         const std::optional<std::filesystem::path>& folder);

// The attitude loop's probe: the probe text without a room, its trim raised
// so that the probe peaks where the recording did.
std::expected<std::string, std::string> attitude_probe(const CaptureReport& report, const attitude::Measure& recording,
                                                       const FitOptions& options);
// The probe text with an empty room, and with its first trim raised by
// `needed_db` (balance up to 24 dB, the rest as gain).
std::expected<std::string, std::string> probe_without_room(const std::string& text);
std::expected<std::string, std::string> probe_with_gain(const std::string& text, double needed_db);
// The environment loop's candidate before its first round.
environment::Params environment_start(const CaptureReport& report, const environment::Targets& targets,
                                      const environment::Measure& recording, const FitOptions& options);

// One stage's closed loop: render the candidate, measure, correct, keep the
// best round (ties keep the earlier), stop when converged or after `rounds`.
template <class P, class M>
struct LoopResult {
  P params;
  std::optional<M> measure;
};

template <class P, class M, class Definition, class Render, class Measure, class Update>
std::expected<LoopResult<P, M>, std::string> closed_loop(const char* stage, P candidate, std::uint32_t rounds,
                                                         Definition&& definition, Render&& render, Measure&& measure,
                                                         Update&& update, report::FitReport& fit_report) {
  std::optional<LoopResult<P, M>> best;
  double best_score = 0;
  for (std::uint32_t r = 0;; ++r) {
    auto text = definition(candidate);
    if (!text) return std::unexpected(std::move(text.error()));
    auto rendered = render(*text);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    M measured = measure(*rendered);
    P as_rendered = candidate;
    const std::vector<Correction> corrections = update(candidate, measured);
    report::Round round;
    round.stage = stage;
    round.round = r;
    for (const auto& c : corrections) round.errors.emplace_back(c.name, c.error);
    fit_report.rounds.push_back(std::move(round));
    const double s = score(corrections);
    if (!best || best_score > s) {
      best = LoopResult<P, M>{std::move(as_rendered), std::move(measured)};
      best_score = s;
    }
    if (corrections.empty() || converged(corrections) || r >= rounds) break;
  }
  return std::move(*best);
}

// The two character documents of a fit's candidates.
struct Documents {
  std::function<vorn_base::json::Value(const attitude::Params&)> attitude;
  std::function<vorn_base::json::Value(const environment::Params&)> environment;
};

// The environment loop, then the attitude loop.
std::expected<std::pair<AttitudeFit, EnvironmentFit>, std::string> fit_characters(
    const CaptureReport& report, const FitOptions& options, const std::filesystem::path& scratch,
    const Documents& documents, AttitudeFit attitude, EnvironmentFit environment, report::FitReport& fit_report);

// The instrument fit's room: "baked", "dry" or "song" (automatic: a
// measured decay under 0.3 s counts the take as dry).
const char* room_status(RoomMode mode, std::optional<double> decay);
// The warning when the lab's fundamental reads the sample more than 5 cents
// away from the capture's reading; the zone is then tuned by the lab's.
std::optional<std::string> tuning_warning(std::uint8_t root_key, double zone_cents, double lab_cents);
// One round's level corrections from the replayed pairs: the median
// difference moves the overall level, each zone's mean against it the zone's
// gain; `next` receives the corrected levels.
std::vector<Correction> level_corrections(const std::vector<instrument::Match>& pairs,
                                          const instrument::Instrument& current, instrument::Instrument& next);

struct FittedInstrument {
  vorn_base::json::Value definition;
  instrument::Instrument instrument;
};

// Nothing when no instrument can be made (an issue says why).
std::expected<std::optional<FittedInstrument>, std::string> fit_instrument(
    const CaptureReport& report, const vorn_audio_assets::wav::Audio& recording, const FitOptions& options,
    const std::string& id, const AttitudeFit& attitude, const EnvironmentFit& environment,
    const vorn_base::json::Value& environment_character, const std::filesystem::path& folder,
    report::FitReport& fit_report);

}  // namespace vorn_instrument_lab::capture::fit
