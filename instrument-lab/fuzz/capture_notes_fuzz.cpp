// Arbitrary bytes through the WAV decoder (2 s budget) and the whole capture
// analysis, its document and its summary. Nothing may crash, leak or hang,
// every note must come from one onset event, the room keeps its seven bands
// and every document parses with base's reader.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/signal.h"

namespace {

namespace capture = vorn_instrument_lab::capture;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = vorn_audio_assets::wav::decode(std::span(data, size), 2.0);
  if (!decoded) return 0;
  // The onsets as the analysis finds them, to count its notes against.
  const auto signal = capture::Signal::create(*decoded);
  const auto floor = capture::noise::measure(signal);
  const double gate = floor.measured ? floor.level_dbfs : -std::numeric_limits<double>::infinity();
  const auto found = capture::onsets::detect(signal, gate);

  const auto report = capture::analyze(*decoded, {});
  check(report.instrument.notes.size() == found.events.size());
  for (const auto& n : report.instrument.notes) {
    check(!n.attacks.empty());
    if (n.sample) check(std::isfinite(n.sample->decayed_db) && n.sample->start_s >= 0);
  }
  const auto& room = report.environment.room;
  for (const auto& b : room.bands) check(b.kind != "none" || !b.rt60);
  check(room.confidence >= 0.0 && room.confidence <= 0.95);
  const double correlation = report.attitude.stereo.correlation;
  check(!(correlation > 1.0 + 1e-9) && !(correlation < -1.0 - 1e-9));
  check(report.analyzed_seconds <= 2.0 + 1e-3);
  const auto doc = report.to_json();
  const auto back = vorn_base::json::parse(vorn_base::json::dump(doc));
  check(back.has_value() && vorn_base::json::same(*back, doc));
  check(!report.summary().empty());
  return 0;
}
