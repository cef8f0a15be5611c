// Arbitrary bytes through the WAV decoder (2 s budget) and every capture stage
// of the first half: signal, noise floor, onsets, crackle and notes, then the
// room and stereo analyses. Nothing may crash, leak or hang, every note must
// come from one event and the room keeps its seven bands.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "base/src/json.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/room/room.h"
#include "instrument-lab/src/capture/signal.h"
#include "instrument-lab/src/capture/stereo/stereo.h"
#include "audio-assets/src/wav.h"

namespace {

namespace capture = vorn_instrument_lab::capture;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = vorn_audio_assets::wav::decode(std::span(data, size), 2.0);
  if (!decoded) return 0;
  const auto signal = capture::Signal::create(*decoded);
  auto floor = capture::noise::measure(signal);
  const double gate = floor.measured ? floor.level_dbfs : -std::numeric_limits<double>::infinity();
  const auto found = capture::onsets::detect(signal, gate);
  floor.crackle = capture::noise::crackle(signal, found.events);
  const double note_floor = floor.clean ? floor.level_dbfs : -std::numeric_limits<double>::infinity();
  const auto notes = capture::notes::analyze(signal, found.events, {}, note_floor);
  check(notes.size() == found.events.size());
  for (const auto& n : notes) {
    check(!n.attacks.empty());
    if (n.sample) check(std::isfinite(n.sample->decayed_db) && n.sample->start_s >= 0);
  }
  const auto room = capture::room::analyze(signal, found.events, floor.quiet_spans);
  for (const auto& b : room.bands) check(b.kind != "none" || !b.rt60);
  check(room.confidence >= 0.0 && room.confidence <= 0.95);
  const auto image = capture::stereo::analyze(signal, floor.measured ? floor.level_dbfs : gate);
  check(!(image.correlation > 1.0 + 1e-9) && !(image.correlation < -1.0 - 1e-9));
  const auto report = capture::analyze(*decoded, {});
  const auto doc = report.to_json();
  check(vorn_base::json::parse(vorn_base::json::dump(doc)).has_value());
  check(!report.summary().empty());
  return 0;
}
