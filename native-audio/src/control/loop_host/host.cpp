/*
 * Answers questions about the looper from what the host last stored, and changes none of it. Mode
 * and phase come from the latest publication and read as Empty before there is one. The page's
 * report is built from the snapshot, so it shows the last refresh rather than the running looper.
 * Times on the monotonic clock are turned into audio time through the output clock's anchor, and
 * have no value until that anchor can be read.
 */
#include "native-audio/src/control/loop_host/host.h"

#include <cmath>
#include <utility>

#include "core/src/looper/publication.h"

namespace vorn_native_audio::control::loop_host {

namespace json = vorn_base::json;
namespace lp = vorn_core::looper;

namespace {

__extension__ using Wide = __int128;

// The instant on the audio clock through the anchor: the device's callback
// clock stands between monotonic time and the anchored output frame.
std::optional<double> through_anchor(const audio_input::clock::Anchor& a, Wide instant, double latency) {
  if (a.sample_rate == 0) return std::nullopt;
  // Signed 128-bit arithmetic lets the differences of 64-bit nanosecond counts go negative without
  // wrapping. Latency is in frames: at 48000 Hz, with ns at 500,000,000, frame 48000 and latency
  // 480, the result is (24000 + 48000 - 480) / 48000 = 1.49 s.
  const Wide ns = static_cast<Wide>(a.callback_ns) + instant - static_cast<Wide>(a.playback_ns) -
                  static_cast<Wide>(a.mono_ns);
  const double s = static_cast<double>(a.sample_rate);
  const double t = (static_cast<double>(ns) * s / 1e9 + static_cast<double>(a.frame) - latency) / s;
  if (!std::isfinite(t)) return std::nullopt;
  return t;
}

}  // namespace

std::shared_ptr<const lp::Document> LoopHost::open_document() const noexcept {
  if (!document || !document->has_value()) return nullptr;
  // Shares ownership with the snapshot: the document lives while either does.
  return std::shared_ptr<const lp::Document>(document, &**document);
}

lp::Mode LoopHost::mode() const noexcept { return publication ? publication->state : lp::Mode::Empty; }

lp::Phase LoopHost::phase() const noexcept { return publication ? publication->phase : lp::Phase::Empty; }

bool LoopHost::waiting() const { return looper.pending_launch().has_value() || link_finish().has_value(); }

std::optional<double> LoopHost::link_finish() const {
  // A planned finish holds only for the recording pass it was set in; a later pass ignores it.
  if (!finish_at || finish_at->pass != recording_pass || disposed || mode() != lp::Mode::Recording) return std::nullopt;
  return finish_at->at;
}

double LoopHost::output_delay() const {
  if (!output_clock) return 0.0;
  const auto a = output_clock->read();
  if (!a) return 0.0;
  // The comparison keeps the unsigned subtraction from wrapping; a playback time at or before the
  // callback means no delay.
  return static_cast<double>(a->playback_ns > a->callback_ns ? a->playback_ns - a->callback_ns : 0) / 1e9;
}

std::optional<double> LoopHost::anchored_time(std::uint64_t instant, double latency) const {
  if (!output_clock) return std::nullopt;
  const auto a = output_clock->read();
  if (!a) return std::nullopt;
  return through_anchor(*a, static_cast<Wide>(instant), latency);
}

json::Value LoopHost::report() const {
  json::Value out = json::Value::object();
  out["disposed"] = disposed;
  if (!snapshot) return out;
  const LoopSnapshot& s = *snapshot;
  out["state"] = lp::to_value(s.publication);
  out["position"] = s.position;
  out["tempo"] = s.tempo;
  json::Value drawn = json::Value::array();
  for (const lp::DrawnNote& n : *s.notes) drawn.push_back(lp::to_value(n));
  out["notes"] = std::move(drawn);
  json::Value shown = json::Value::array();
  for (const lp::Region& r : *s.regions) shown.push_back(lp::to_value(r));
  out["regions"] = std::move(shown);
  json::Value grids = json::Value::array();
  for (const double q : s.quantize) grids.push_back(q);
  out["quantize"] = std::move(grids);
  out["canUndo"] = s.can_undo;
  out["canRedo"] = s.can_redo;
  return out;
}

}  // namespace vorn_native_audio::control::loop_host
