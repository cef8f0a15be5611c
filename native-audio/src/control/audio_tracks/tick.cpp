/*
 * Keeps the audio tracks current from tick to tick. pump() frees clips the player has returned,
 * folds the output clock into the takes being recorded or finished, applies the recorder's events,
 * and then looks for a lost or silent input. It ends in meter(), which turns the input peaks into
 * levels, holds and clip marks. Calls that can fail for now, such as unloading a clip or stopping
 * a voice, stay queued and are tried again later. Changes such as new notices and clip marks raise
 * revision_, while moving levels do not.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

namespace {

// Taken off once per meter() call, so the speed of the fall follows the tick rate, while holds are
// timed in seconds.
constexpr double decay_db = 1.5;
constexpr double floor_db = -120.0;
constexpr double hold_seconds = 1.5;
// Just under full scale, about 0.9886 as an amplitude.
constexpr double clip_db = -0.1;

// One tick's output clock sample, folded into the take's running regression.
// A device that fell behind (an underrun, a starved thread that restarted its
// periods) lets its clock run on for frames the output never counted; those
// jumps are far larger than any drift a take corrects (0.1%), and counting
// them as frames keeps them from bending the measured rate.
void sample_clock(Recording& r, std::uint64_t frame, std::uint64_t playback_ns, std::uint32_t rate) {
  // All later values are measured from this first sample, so the running sums do not depend on the
  // device's absolute counts.
  if (!r.clock_base) r.clock_base = std::pair{frame, playback_ns};
  if (r.clock_last && rate > 0) {
    const double dt = static_cast<double>(static_cast<Instant>(playback_ns) -
                                          static_cast<Instant>(r.clock_last->second)) * 1e-9;
    // The jump is measured at the rate seen so far, where that is a
    // plausible one: at the nominal rate it would carry the drift across
    // the gap into the frames.
    const double nominal = static_cast<double>(rate);
    // The slope of the regression so far, in frames per second. Until two samples differ in time
    // the spread is zero and the nominal rate stands in.
    const double seen = r.spread > 0.0 ? r.co_spread / r.spread : nominal;
    const double expected = dt * (std::abs(seen - nominal) < nominal * 0.002 ? seen : nominal);
    const double lost =
        expected - static_cast<double>(static_cast<Instant>(frame) - static_cast<Instant>(r.clock_last->first));
    // At 48000 with 10 ms between samples, 0.2% is 0.96 frames, so the floor of 16 decides; from
    // 8000 frames apart the percentage takes over. Smaller differences stay in the regression as
    // drift.
    if (std::abs(lost) > std::max(16.0, std::abs(dt * nominal) * 0.002)) r.lost_frames += lost;
  }
  r.clock_last = std::pair{frame, playback_ns};
  r.samples += 1.0;
  const Instant dns = static_cast<Instant>(playback_ns) - static_cast<Instant>(r.clock_base->second);
  const Instant dframes = static_cast<Instant>(frame) - static_cast<Instant>(r.clock_base->first);
  const double s = static_cast<double>(dns) * 1e-9;
  const double f = static_cast<double>(dframes) + r.lost_frames;
  const double ds = s - r.mean_seconds;
  const double df = f - r.mean_frames;
  r.mean_seconds += ds / r.samples;
  r.mean_frames += df / r.samples;
  // The running form needs one factor against the old mean and one against the new, so the means
  // must be updated between computing ds and these two sums.
  r.spread += (s - r.mean_seconds) * ds;
  r.co_spread += (f - r.mean_frames) * ds;
  r.span = std::max(r.span, std::abs(s));
}

struct Pair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// A first channel the device lacks falls back to 0, and the last channel pairs with itself: with 3
// channels, 2 gives {2, 2}. meter() compares such pairs, so both sides must be normalised here.
Pair pair_of(std::uint32_t first, std::uint32_t channels) noexcept {
  if (first >= channels) first = 0;
  const std::uint32_t next = first + 1 < channels ? first + 1 : first;
  return {first, next};
}

// Zero, negative and NaN all read as silence, keeping log10 away from them.
double db_of(double v) noexcept { return v > 0.0 ? 20.0 * std::log10(v) : minus_infinity; }

}  // namespace

void AudioTracks::set_track_count(std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, tracks);
  if (count == track_count_) return;
  track_count_ = count;
  // Tracks past the count lose their meters and clip marks, so nothing stale shows if they come
  // back.
  for (std::size_t i = count; i < tracks; ++i) {
    levels_[i] = minus_infinity;
    holds_[i] = minus_infinity;
    clipped_[i] = false;
    input_clipped_[i] = false;
  }
  ++revision_;
}

void AudioTracks::handle(writer::RecorderEvent event) {
  if (auto* p = std::get_if<writer::event::Progress>(&event)) {
    if (auto t = takes_.find(p->id); t != takes_.end()) t->second.frames = p->frames;
  } else if (auto* g = std::get_if<writer::event::Gap>(&event)) {
    // Missing frames become time at the input's rate, or the output's when that is unknown: 4800
    // at 48000 are 100 ms. The floor of 1 avoids dividing by zero.
    const double rate = static_cast<double>(std::max<std::uint32_t>(input_rate_.value_or(sample_rate_), 1));
    const double ms = static_cast<double>(g->total) / rate * 1000.0;
    set_message("The disk fell behind while recording: " + std::to_string(static_cast<std::uint64_t>(std::round(ms))) +
                " ms of this take are silence.");
    ++revision_;
  } else if (auto* f = std::get_if<writer::event::Finished>(&event)) {
    finished(f->report);
  } else if (auto* x = std::get_if<writer::event::Failed>(&event)) {
    if (auto t = takes_.find(x->id); t != takes_.end()) t->second.state = Take::State::Missing;
    // The failed take may still be recording or already finishing, so it is taken out of both
    // places.
    if (recording_ && recording_->take == x->id) recording_.reset();
    std::erase_if(finishing_, [&](const Recording& r) { return r.take == x->id; });
    set_message("The take could not be recorded: " + x->message);
    settle();
    ++revision_;
  }
}

void AudioTracks::release(audio_input::clips::ClipHandle handle) {
  if (handle.slot >= audio_input::clips::slot_count) return;
  const auto* in = std::get_if<audio_input::clips::slot::Installed>(&clips_.slot(handle.slot));
  // The generation tells this clip from a later one in the same slot, so an outdated handle cannot
  // unload its successor. A refused unload is queued and pump() tries it again.
  if (in == nullptr || in->generation != handle.generation) return;
  if (!clips_.unload(handle.slot, handle.generation)) pending_unloads_.push_back(handle);
}

// A voice is forgotten only once its stop has been sent; if sending fails it stays for the next
// flush. Voices without a stop time are left alone.
void AudioTracks::flush() {
  std::erase_if(voices_, [&](const Voice& v) {
    return v.stop_at && clips_.send(audio_input::clips::Stop{v.voice, *v.stop_at}).has_value();
  });
}

void AudioTracks::pump(double now) {
  ++tick_;
  const std::uint64_t now_frame = frame_at(now, sample_rate_);
  // What the player gave back is freed first (asking about nothing drains
  // its return ring), so released slots count as free from here on.
  (void)clips_.refusal(0);
  // An entry leaves the list when its slot has moved on to something else or when the unload goes
  // through.
  std::erase_if(pending_unloads_, [&](const audio_input::clips::ClipHandle& h) {
    const auto* in = std::get_if<audio_input::clips::slot::Installed>(&clips_.slot(h.slot));
    if (in == nullptr || in->generation != h.generation) return true;
    return clips_.unload(h.slot, h.generation).has_value();
  });
  // A voice past its end is kept while it still has a stop time, because flush() has yet to send
  // that stop.
  std::erase_if(voices_, [&](const Voice& v) { return v.end <= now_frame && !v.stop_at; });
  std::erase_if(waiting_, [&](const ClipRequest& w) { return w.end <= now_frame; });
  if (const auto a = anchor_->read()) {
    if (recording_) sample_clock(*recording_, a->frame, a->playback_ns, a->sample_rate);
    for (Recording& r : finishing_) sample_clock(r, a->frame, a->playback_ns, a->sample_rate);
  }
  // Held events go before the recorder's own. Each is popped before it is handled, so one added
  // meanwhile is still reached by this loop.
  while (!pending_events_.empty()) {
    writer::RecorderEvent e = std::move(pending_events_.front());
    pending_events_.pop_front();
    handle(std::move(e));
  }
  while (auto e = recorder_.try_event()) handle(std::move(*e));
  take_results(now);

  if (input_->input_failed.load(std::memory_order_acquire) && input_open()) {
    close();
    input_on_ = false;
    if (notice_.kind == Notice::Kind::None || notice_.kind == Notice::Kind::Silent) {
      set_message("The audio input disconnected.");
    }
    ++revision_;
  }
  // Reading and zeroing in one atomic step takes the peak since the last tick without losing one
  // stored in between. All-zero bits are 0.0f.
  const float p1 = std::bit_cast<float>(input_->peaks[0].exchange(0, std::memory_order_acq_rel));
  const float p2 = std::bit_cast<float>(input_->peaks[1].exchange(0, std::memory_order_acq_rel));
  if (silence_check_) {
    if (p1 > 0.0f || p2 > 0.0f) {
      silence_check_.reset();
      if (notice_.kind == Notice::Kind::Silent) {
        notice_ = Notice{};
        ++revision_;
      }
    } else {
      const std::uint64_t rate = input_rate_.value_or(sample_rate_);
      const std::uint64_t captured = input_->captured.load(std::memory_order_acquire);
      // The mark is the captured count where listening began. A count at or below it reads as
      // nothing heard instead of wrapping.
      const std::uint64_t heard = captured > *silence_check_ ? captured - *silence_check_ : 0;
      // Two seconds of captured frames, 96000 at 48000, must pass without a sound. A refusal
      // notice is not replaced.
      if (heard >= 2 * rate && (notice_.kind == Notice::Kind::None || notice_.kind == Notice::Kind::Message)) {
        notice_ = Notice{Notice::Kind::Silent, std::string(silent_text), std::nullopt};
        ++revision_;
      }
    }
  }
  meter(now, p1, p2);
}

void AudioTracks::meter(double now, float p1, float p2) {
  const std::uint32_t channels = input_->channels.load(std::memory_order_relaxed);
  const Pair captured = pair_of(input_->channel.load(std::memory_order_relaxed), channels);
  for (std::size_t i = 0; i < tracks; ++i) {
    // The peaks belong to the one pair being captured, so a track set to another pair has nothing
    // to show.
    if (pair_of(inputs_[i].first_channel, channels) != captured || i >= track_count_) {
      levels_[i] = minus_infinity;
      holds_[i] = minus_infinity;
      continue;
    }
    const Source& s = inputs_[i].source;
    double v = 0.0;
    if (std::holds_alternative<writer::Stereo>(s)) {
      v = std::isnan(p2) ? p1 : std::max(p1, p2);
    } else {
      v = std::get<writer::Mono>(s).channel != 0 ? p2 : p1;
    }
    const double g = v * static_cast<double>(input_->gains[i].load(std::memory_order_relaxed));
    const double d = db_of(g);
    // Rises at once and falls slowly: from -10 dB, silence gives -11.5, then -13, until it drops
    // below -120 and becomes minus infinity.
    double level = std::max(d, levels_[i] - decay_db);
    if (level < floor_db) level = minus_infinity;
    levels_[i] = level;
    if (d >= holds_[i]) {
      holds_[i] = d;
      hold_times_[i] = now;
    } else if (now - hold_times_[i] >= hold_seconds) {
      holds_[i] = level;
    }
    // Measured before the track's gain, so turning a track down does not hide an overloaded input.
    // Each mark raises the revision only when it is first set.
    const double raw = db_of(v);
    if ((d >= clip_db || raw >= clip_db) && !clipped_[i]) {
      clipped_[i] = true;
      ++revision_;
    }
    if (raw >= clip_db && !input_clipped_[i]) {
      input_clipped_[i] = true;
      ++revision_;
    }
  }
}

}  // namespace vorn_native_audio::control::audio_tracks
