/*
 * Brings takes to their end. The recorder's events arrive, finished() turns a report into a JSON
 * side file beside the audio, updates the take's entry and asks the loader for it, and a Failed
 * event just drops the take. A take is looked up by id in recording_ first and then in finishing_,
 * and it leaves both before settle() decides whether the input may close. stop_all() waits for the
 * takes, then stops the clips, then closes the input.
 */
#include <algorithm>
#include <utility>

#include "base/src/atomic_write.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

namespace {

using namespace std::chrono_literals;

vorn_base::json::Value number_or_null(std::optional<double> v) {
  return v ? vorn_base::json::Value(*v) : vorn_base::json::Value(nullptr);
}

}  // namespace

// The rate is the slope of a fitted line, co_spread over spread: 480000 over 10 gives 48000. With
// fewer than two samples, a span under 1.0 or no spread there is no usable slope, and the last
// check also prevents a division by zero.
std::optional<double> measured_output_rate(const Recording& r) noexcept {
  if (r.samples >= 2.0 && r.span >= 1.0 && r.spread > 0.0) return r.co_spread / r.spread;
  return std::nullopt;
}

vorn_base::json::Value side_file(const writer::TakeReport& report, std::optional<double> output_rate,
                                 std::uint32_t sample_rate, double trim_ms) {
  // Drift stays at exactly 1.0 unless both measured rates and both nominal rates are positive, so
  // a take too short to measure plays as if the clocks agreed.
  double drift = 1.0;
  if (output_rate && report.measured_input_rate && *output_rate > 0.0 && *report.measured_input_rate > 0.0 &&
      sample_rate > 0 && report.rate > 0) {
    // Each clock is first compared with its own nominal rate, so different nominal rates cancel
    // out. Output measured at 48004.8 for 48000 and input at 44100 for 44100 give 1.0001 / 1.0 =
    // 1.0001.
    drift = (*output_rate / sample_rate) / (*report.measured_input_rate / report.rate);
  }
  vorn_base::json::Value v = vorn_base::json::Value::object();
  v["version"] = 1;
  v["id"] = report.id;
  v["rate"] = report.rate;
  v["channels"] = report.channels;
  v["frames"] = report.frames;
  v["outputRate"] = sample_rate;
  v["drift"] = drift;
  v["measuredInputRate"] = number_or_null(report.measured_input_rate);
  v["measuredOutputRate"] = number_or_null(output_rate);
  v["padded"] = report.padding;
  v["gapFrames"] = report.gap_frames;
  v["disconnected"] = report.disconnected;
  v["truncated"] = report.truncated;
  v["error"] = report.error ? vorn_base::json::Value(*report.error) : vorn_base::json::Value(nullptr);
  v["offsetMs"] = trim_ms;
  return v;
}

// The measured output rate has to be read before the take is erased from recording_ or finishing_,
// since the sums live there. A take found in neither still gets its side file, with a null output
// rate.
void AudioTracks::finished(const writer::TakeReport& report) {
  std::optional<double> output_rate;
  if (recording_ && recording_->take == report.id) {
    output_rate = measured_output_rate(*recording_);
  } else {
    const auto f = std::find_if(finishing_.begin(), finishing_.end(),
                                [&](const Recording& r) { return r.take == report.id; });
    if (f != finishing_.end()) output_rate = measured_output_rate(*f);
  }
  if (notice_.kind == Notice::Kind::Refused && notice_.take == report.id) notice_ = Notice{};
  const std::filesystem::path folder = report.path.parent_path();
  const std::string bytes = vorn_base::json::dump_pretty(side_file(report, output_rate, sample_rate_, trim_ms_));
  // Replaced whole or not at all: a crash mid-write must not cost the take its drift and error.
  if (auto written = vorn_base::write_file_atomically(folder / (report.id + ".json"), bytes); !written) {
    set_message("The take's timing notes could not be saved: " + written.error().description());
  }
  if (report.disconnected) set_message("The audio input disconnected. The take was kept.");
  // Must come before settle(), which returns early while a take is recording and keeps the input
  // open while one is finishing.
  if (recording_ && recording_->take == report.id) recording_.reset();
  std::erase_if(finishing_, [&](const Recording& r) { return r.take == report.id; });
  // The iterator is used again after settle(); that holds because settle() and close() do not
  // touch takes_.
  const auto t = takes_.find(report.id);
  if (t != takes_.end()) {
    t->second.residency = residency::Requested{};
    t->second.frames = report.frames;
    t->second.sample_rate = report.rate;
    t->second.channels = report.channels;
    t->second.truncated = report.truncated;
    t->second.error = report.error;
    t->second.state = Take::State::Loading;
  }
  settle();
  // If the request cannot be sent, nobody will load the take, so the Loading state set above is
  // taken back to Missing. The files on disk stay as they are.
  if (!loader_.requests->send({report.id, folder, sample_rate_})) {
    if (t != takes_.end()) {
      t->second.residency = residency::NotResident{};
      t->second.state = Take::State::Missing;
    }
    set_message("The take was saved, but the audio take loader stopped.");
  }
  ++revision_;
}

// Waits only; it sends no Stop itself. Returns when no take is left or when the limit has passed,
// whichever is first.
void AudioTracks::finish_takes(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (busy()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::optional<writer::RecorderEvent> e;
    // Events that wait_started() set aside are older than those still in the recorder, so they are
    // handled first to keep the order.
    if (!pending_events_.empty()) {
      e = std::move(pending_events_.front());
      pending_events_.pop_front();
    } else {
      // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on a zero wait; capped at 50
      // ms so busy() and the deadline are looked at again.
      e = recorder_.event_for(std::min<std::chrono::milliseconds>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now), 50ms));
      if (!e) continue;
    }
    if (const auto* f = std::get_if<writer::event::Failed>(&*e)) {
      // A failure for an id held in neither place changes nothing here.
      const bool ours = (recording_ && recording_->take == f->id) ||
                        std::any_of(finishing_.begin(), finishing_.end(),
                                    [&](const Recording& r) { return r.take == f->id; });
      if (ours) {
        if (recording_ && recording_->take == f->id) recording_.reset();
        std::erase_if(finishing_, [&](const Recording& r) { return r.take == f->id; });
        settle();
      }
    } else if (const auto* done = std::get_if<writer::event::Finished>(&*e)) {
      finished(done->report);
    }
  }
}

}  // namespace vorn_native_audio::control::audio_tracks

namespace vorn_native_audio::control::audio_tracks {

// The takes come first because close() ends the stream that feeds them.
void AudioTracks::stop_all() {
  finish_takes(std::chrono::milliseconds(1'500));
  // A full clip queue leaves the clips to the device's own stop.
  (void)clips_.send(audio_input::clips::StopAll{0});
  close();
}

}  // namespace vorn_native_audio::control::audio_tracks
