/*
 * Owns the audio input's life and the start and end of recording. One InputProcessor is lent to a
 * running stream and comes back through returned_ when the stream is destroyed, so at a given time
 * it is either in processor_ or out on loan. open() gets it back, publishes the format and lends
 * it again; close() ends the stream and collects it if it is ready. record() makes sure the input
 * is open, turns loop time into clock time and hands a take to the recorder, while settle() closes
 * the input once nothing needs it. Settings cross to the audio thread through the atomics in
 * input_.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "audio-render/src/mixer/setup.h"
#include "native-audio/src/audio_input/wav.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "native-audio/src/device/buffers.h"

namespace vorn_native_audio::control::audio_tracks {

namespace {

using namespace std::chrono_literals;

// Moves a device time onto the program's clock by taking off its epoch. With an epoch of 1000,
// 1500 becomes 500, while 900 becomes 0 because the result is unsigned and would otherwise wrap.
std::uint64_t to_mono(std::int64_t monotonic) noexcept {
  if (monotonic <= 0) return 0;
  const std::int64_t e = audio_input::clock::epoch();
  return monotonic > e ? static_cast<std::uint64_t>(monotonic - e) : 0;
}

// The device's data callback: runs the lent processor on each buffer. The
// lease goes with the callback, so the processor comes back when the device
// layer destroys it.
class Capture final : public layer::DataCallback {
 public:
  explicit Capture(capture::InputLease lease) noexcept : lease_(std::move(lease)) {}
  void input(std::span<const float> s, std::uint16_t c, const layer::Timing& t) noexcept override { run(s, c, t); }
  void input(std::span<const std::int32_t> s, std::uint16_t c, const layer::Timing& t) noexcept override {
    run(s, c, t);
  }
  void input(std::span<const std::int16_t> s, std::uint16_t c, const layer::Timing& t) noexcept override {
    run(s, c, t);
  }
  void input(std::span<const std::uint16_t> s, std::uint16_t c, const layer::Timing& t) noexcept override {
    run(s, c, t);
  }

 private:
  template <class S>
  void run(std::span<const S> s, std::uint16_t c, const layer::Timing& t) noexcept {
    // The lease can hold no processor; the buffer is then dropped. The processor gets both the
    // capture time and the time of this callback, on the same clock.
    if (capture::InputProcessor* p = lease_.processor()) {
      p->process_at(s, c, to_mono(t.capture_ns), audio_input::clock::mono_ns());
    }
  }
  capture::InputLease lease_;
};

// The stream's error handler: an overrun is counted, a rerouted device or a
// refused real-time class is no matter, anything else fails the input (the
// tick then closes it).
class Errors final : public layer::ErrorCallback {
 public:
  explicit Errors(std::shared_ptr<capture::InputShared> shared) noexcept : shared_(std::move(shared)) {}
  void error(const layer::StreamError& e) noexcept override {
    switch (e.kind) {
      case layer::ErrorKind::DeviceChanged:
      case layer::ErrorKind::RealtimeDenied: return;
      case layer::ErrorKind::Xrun: shared_->overruns.fetch_add(1, std::memory_order_acq_rel); return;
      default: shared_->input_failed.store(true, std::memory_order_release); return;
    }
  }

 private:
  std::shared_ptr<capture::InputShared> shared_;
};

// The limit of 64 channels matches the range set_input_pair() accepts.
bool supported(const layer::DefaultConfig& c) noexcept {
  return c.channels >= 1 && c.channels <= 64 && c.rate >= 8'000 && c.rate <= 384'000 &&
         c.format != layer::SampleFormat::Other;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed: tolower() is undefined for negative values, which plain
  // char can hold for bytes above 127.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Converting a double outside the integer's range is undefined, so both ends are clamped before
// the cast and NaN becomes 0.
Instant to_instant(double v) noexcept {
  if (std::isnan(v)) return 0;
  constexpr double top = 1.7014118346046923e38;  // 2^127
  if (v >= top) return std::numeric_limits<Instant>::max();
  if (v <= -top) return std::numeric_limits<Instant>::min();
  return static_cast<Instant>(std::round(v));
}

writer::Instant unsigned_instant(Instant v) noexcept { return v < 0 ? 0 : static_cast<writer::Instant>(v); }

}  // namespace

// Turns seconds on the output's timeline into a clock time in nanoseconds, using the anchor's pair
// of frame and playback time. At 48000 Hz, t = 2 with a latency of 480 and an anchor of frame
// 48000 at 5.0 s gives 96000 + 480 - 48000 = 48480 frames, or 1.01 s, so 6.01 s. Empty until an
// anchor exists.
std::optional<Instant> AudioTracks::instant_of(double t) const {
  const auto a = anchor_->read();
  if (!a) return std::nullopt;
  std::uint64_t latency = output_latency_ ? output_latency_() : 0;
  // A latency of 0 means none is known yet, so the mixer's own figure stands in.
  if (latency == 0) latency = vorn_audio_render::mixer::monitor_latency_frames(sample_rate_);
  const double rate = static_cast<double>(std::max<std::uint32_t>(sample_rate_, 1));
  const double v = (t * rate + static_cast<double>(latency) - static_cast<double>(a->frame)) * 1e9 / rate +
                   static_cast<double>(a->playback_ns);
  return to_instant(v);
}

// Call this while processor_ is held, before lending it. The epoch is raised after the other
// fields are stored, so a reader that acquires the new epoch also sees the new rate and channels.
void AudioTracks::publish_input(std::uint32_t rate, std::uint16_t channels) {
  input_->sample_rate.store(std::max<std::uint32_t>(rate, 1), std::memory_order_relaxed);
  input_->channels.store(channels, std::memory_order_relaxed);
  input_->max_callback_frames.store(0, std::memory_order_relaxed);
  input_->input_failed.store(false, std::memory_order_release);
  // fetch_add returns the old value, so 1 is added to give the processor the same epoch that was
  // published.
  const std::uint64_t epoch = input_->epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  processor_->serve(std::max<std::uint32_t>(rate, 1), static_cast<std::uint32_t>(epoch));
}

// On a timeout returned_ is kept, so a later call can still collect the processor. It is cleared
// only once the processor is back.
std::optional<capture::InputProcessor> AudioTracks::take_back(std::chrono::milliseconds wait) {
  if (!returned_) return std::nullopt;
  auto p = returned_->reclaim_within(wait);
  if (!p) return std::nullopt;
  returned_.reset();
  return std::move(*p);
}

// Does nothing if the input is already open. Success or failure is left in the input's state and
// input_error_, since there is no return value; callers check input_open() afterwards.
void AudioTracks::open() {
  if (input_open()) return;
  if (!processor_) {
    if (!returned_) {
      input_error_ = std::string(text::still_closing);
      ++revision_;
      return;
    }
    // close() does not wait for the processor, so a quick reopen may find it still out. On a
    // timeout the return point stays and the next open() tries again.
    auto p = returned_->reclaim_within(250ms);
    if (!p) {
      input_error_ = std::move(p.error());
      ++revision_;
      return;
    }
    returned_.reset();
    processor_ = std::move(*p);
  }
  auto opened = virtual_input_ ? open_virtual() : open_device();
  if (opened) {
    input_error_.reset();
    // The count of captured frames at opening is the base from which later silence can be judged.
    silence_check_ = input_->captured.load(std::memory_order_acquire);
  } else {
    input_error_ = std::move(opened.error());
  }
  update_routes();
  ++revision_;
}

vorn_base::Result<std::uint64_t> AudioTracks::open_virtual() {
  namespace vi = audio_input::virtual_input;
  const char* file = std::getenv("VORN_DESKTOP_INPUT_FILE");
  if (file == nullptr) return std::unexpected(std::string(text::no_test_file));
  auto wav = audio_input::wav::read_wav(file);
  if (!wav) return std::unexpected("Test input: " + wav.error());
  const auto var = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : std::optional<std::string_view>(v);
  };
  const vi::VirtualConfig config{vi::latency_from(var("VORN_DESKTOP_INPUT_LATENCY_MS")),
                                 vi::ppm_from(var("VORN_DESKTOP_INPUT_PPM")), vi::opened_chunk};
  // Both are copied before the WAV is moved into the input. All checks on the file happen before
  // the processor is lent, so a bad file costs nothing.
  const std::uint32_t rate = wav->sample_rate;
  const std::uint16_t channels = wav->channels;
  auto input = vi::VirtualInput::create(std::move(*wav), config);
  if (!input) return std::unexpected(std::move(input.error()));
  publish_input(rate, channels);
  auto lent = capture::lend(std::move(*processor_));
  processor_.reset();
  // The return point is stored before the spawn, because the failure path below collects the
  // processor through it.
  returned_.emplace(std::move(lent.returned));
  auto handle = vi::spawn_virtual_input(std::move(*input), std::move(lent.lease), anchor_);
  if (!handle) {
    if (auto p = take_back(500ms)) processor_ = std::move(*p);
    return std::unexpected(std::move(handle.error()));
  }
  stream_.emplace<Virtual>(std::move(*handle));
  input_name_ = std::string(text::test_input_name);
  input_rate_ = rate;
  input_channels_ = channels;
  return 0;
}

vorn_base::Result<std::uint64_t> AudioTracks::open_device() {
  std::shared_ptr<layer::Device> dev;
  if (device_) {
    // An id over the limit is not looked up, leaving no device and the same error as an input that
    // is absent.
    if (device_->size() <= layer::max_id_bytes) dev = layer_->find(*device_);
  } else {
    dev = layer_->default_input();
  }
  if (dev == nullptr) return std::unexpected(std::string(text::no_input));
  auto config = dev->default_input_config();
  if (!config) return std::unexpected("Audio input configuration: " + config.error());
  if (!supported(*config)) return std::unexpected(std::string(text::format_unsupported));
  const device::InputBuffer size = device::buffer_size_for(config->buffer, buffer_, config->rate);
  std::vector<std::optional<std::uint32_t>> attempts;
  // The wanted buffer size is tried first if it fits; the second attempt names no size and leaves
  // the choice to the device.
  if (size.fits) attempts.emplace_back(size.frames);
  attempts.emplace_back(std::nullopt);
  std::string error;
  for (const auto& frames : attempts) {
    if (!processor_) {
      // The failed attempt's stream still holds the processor: give it time
      // to come back, and keep its return point if it does not, so that a
      // later open can still reclaim it.
      auto p = take_back(500ms);
      if (!p) return std::unexpected(std::string("The input stream did not return its processor."));
      processor_ = std::move(*p);
    }
    // Repeated for each attempt: it starts a new epoch and clears input_failed, which the error
    // handler of the previous attempt may have set.
    publish_input(config->rate, config->channels);
    auto lent = capture::lend(std::move(*processor_));
    processor_.reset();
    returned_.emplace(std::move(lent.returned));
    auto built = dev->build_input_stream({config->channels, config->rate, frames}, config->format,
                                         std::make_unique<Capture>(std::move(lent.lease)),
                                         std::make_unique<Errors>(input_));
    if (!built) {
      error = std::move(built.error());
      continue;
    }
    if (auto played = (*built)->play(); !played) {
      error = std::move(played.error());
      // Destroying the stream destroys its callback and so releases the lease. Without this,
      // take_back() at the top of the next round would wait in vain.
      built->reset();
      continue;
    }
    stream_.emplace<Device>(std::move(*built));
    input_name_ = dev->name();
    input_rate_ = config->rate;
    input_channels_ = config->channels;
    return 0;
  }
  // All attempts failed, so the processor is collected for the next open(). If it does not come in
  // time, returned_ still allows that open() to reclaim it.
  if (auto p = take_back(500ms)) processor_ = std::move(*p);
  // Matching in lower case catches "Permission" as well, so a denied microphone gets its own text
  // instead of the raw error.
  if (lower(error).find("permission") != std::string::npos) return std::unexpected(std::string(text::microphone));
  return std::unexpected("Open audio input: " + error);
}

// The stream must go before the processor is asked for, since it holds the lease. The zero wait
// keeps closing from blocking; a processor not back yet is left for open() to collect.
void AudioTracks::close() {
  if (auto* d = std::get_if<Device>(&stream_)) {
    d->reset();
  } else if (auto* v = std::get_if<Virtual>(&stream_)) {
    (void)v->stop();
  }
  stream_.emplace<std::monostate>();
  if (auto p = take_back(0ms)) processor_ = std::move(*p);
  input_name_.reset();
  input_rate_.reset();
  input_channels_.reset();
  silence_check_.reset();
  levels_.fill(minus_infinity);
  holds_.fill(minus_infinity);
  if (notice_.kind == Notice::Kind::Silent) notice_ = Notice{};
  // Comes after the stream is gone, so that update_routes() sees a closed input and sets the
  // routes and the monitoring flag to off.
  update_routes();
}

// Closes the input when no take is recording or finishing and the selected track no longer calls
// for it. Call it after a change to any of these; it raises revision_ itself when it changes
// something.
void AudioTracks::settle() {
  if (recording_) return;
  if (finishing_.empty() && input_on_ && !audio_[selected_]) {
    input_on_ = false;
    ++revision_;
  }
  if (!finishing_.empty() || !input_open()) return;
  // The input stays open for an audio track that is selected while either the user has it on or
  // the loop is capturing.
  if (audio_[selected_] && (input_on_ || loop_capturing_)) return;
  close();
  ++revision_;
}

// Opens the input as a side effect. Not ready without an error means the input did not open and
// the reason is in input_error_.
Readiness AudioTracks::ready_for(std::size_t track) {
  if (track >= tracks) return {false, std::string(text::invalid_track)};
  open();
  if (!input_open()) return {false, std::nullopt};
  const double rate = static_cast<double>(input_rate_.value_or(sample_rate_));
  const bool stereo = std::holds_alternative<writer::Stereo>(inputs_[track].source);
  auto folder = store();
  // A folder that cannot be had does not stop readiness: record() asks for it again and reports
  // that error itself.
  if (!folder) return {true, std::nullopt};
  const std::optional<std::uint64_t> free = writer::free_bytes(*folder);
  if (!free) return {true, std::nullopt};
  // Room for a minute of 32-bit samples beyond a 64 MiB reserve.
  constexpr std::uint64_t reserve = std::uint64_t{64} << 20;
  const std::uint64_t usable = *free > reserve ? *free - reserve : 0;
  // A minute is 60 s times 4 bytes, 240 per unit of rate, or 480 in stereo. Stereo at 48000 Hz
  // needs 23040000 bytes above the reserve of 67108864, so 90148864 free bytes are just enough.
  if (static_cast<double>(usable) / ((stereo ? 480.0 : 240.0) * rate) < 1.0) {
    return {false, std::string("The disk is too full to record. Free some space and press Record again.")};
  }
  return {true, std::nullopt};
}

// If opening failed with an input_error_, that text already tells the user why, so no second
// refusal is raised. settle() then closes an input opened for nothing.
bool AudioTracks::open_for_record() {
  Readiness r = ready_for(selected_);
  if (r.ready) return true;
  std::string message;
  if (!r.error) {
    if (input_error_) {
      settle();
      return false;
    }
    message = std::string(text::input_unavailable);
  } else {
    message = std::move(*r.error);
  }
  refuse(std::move(message));
  settle();
  return false;
}

// Returns the take's number, or 0.0 with a message shown if it could not start. The checks that
// can fail without touching the recorder come first, so a running take is not stopped for a start
// that is already known to be impossible.
double AudioTracks::record(std::size_t track, double t) {
  const auto fail = [&](std::string message) {
    set_message(std::move(message));
    settle();
    ++revision_;
    return 0.0;
  };
  if (track >= tracks) return fail(std::string(text::invalid_track));
  Readiness r = ready_for(track);
  if (!r.ready) {
    if (r.error) return fail(std::move(*r.error));
    return fail(input_error_.value_or(std::string(text::input_unavailable)));
  }
  auto folder = store();
  if (!folder) return fail(std::move(folder.error()));
  const std::optional<Instant> start = instant_of(t);
  if (!start) return fail(std::string(text::output_not_started));
  // Milliseconds become nanoseconds, so -12.5 ms is -12500000. The limits of 9.2e18 lie just
  // inside the 64-bit range, which keeps the cast defined.
  const double trim = std::round(trim_ms_ * 1'000'000.0);
  const std::int64_t latency = trim >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                               : trim <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                                 : static_cast<std::int64_t>(trim);
  std::uint64_t n = 0;
  std::string id;
  for (;;) {
    // The number goes up even when a file by that name exists, finished or partial, so an older
    // take is not overwritten. With take-1.wav and take-2.wav.partial on disk, the search ends at
    // 3.
    n = next_take_number_++;
    id = "take-" + std::to_string(n);
    std::error_code ec;
    if (!std::filesystem::exists(*folder / (id + ".wav"), ec) &&
        !std::filesystem::exists(*folder / (id + ".wav.partial"), ec)) {
      break;
    }
  }
  // A take still running is stopped at the very instant the new one starts, so the two meet
  // without a gap. It moves to finishing_, where finished() will find it.
  if (recording_) {
    Recording old = std::move(*recording_);
    recording_.reset();
    if (!old.stop_sent) {
      if (auto sent = recorder_.send(writer::command::Stop{unsigned_instant(*start)}); !sent) {
        return fail("Audio recorder: " + sent.error());
      }
    }
    old.stop_sent = true;
    finishing_.push_back(std::move(old));
  }
  const std::uint32_t first = inputs_[track].first_channel;
  // An older take may still need its own channel up to the switch, so the change is scheduled for
  // the trimmed start instead of made at once. switch_ns is stored before next_channel, so a
  // reader that acquires the channel also sees its time.
  if (!finishing_.empty()) {
    const Instant at = *start + latency;
    const std::uint64_t switch_ns = at < 0 ? 0
                                    : at > static_cast<Instant>(std::numeric_limits<std::uint64_t>::max())
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(at);
    input_->switch_ns.store(switch_ns, std::memory_order_release);
    input_->next_channel.store(static_cast<std::int32_t>(first), std::memory_order_release);
  } else {
    input_->channel.store(first, std::memory_order_release);
    input_->next_channel.store(-1, std::memory_order_release);
  }
  // Raised before the Start is sent, so the count is in place when the recorder acts on it; a send
  // that fails takes it back.
  input_->starts_requested.fetch_add(1, std::memory_order_acq_rel);
  writer::TakeSpec spec{unsigned_instant(*start), id, *folder / (id + ".wav"), latency, track, inputs_[track].source};
  if (auto sent = recorder_.send(writer::command::Start{std::move(spec)}); !sent) {
    input_->starts_requested.fetch_sub(1, std::memory_order_acq_rel);
    return fail("Audio recorder: " + sent.error());
  }
  // Only an explicit failure stops here. The take is entered in takes_ and recording_ after this
  // point, so a failed start leaves neither entry behind.
  if (auto started = wait_started(id); !started) return fail(std::move(started.error()));
  Take take;
  take.state = Take::State::Recording;
  take.sample_rate = input_rate_.value_or(sample_rate_);
  take.channels = writer::channels_of(inputs_[track].source);
  takes_.insert_or_assign(id, take);
  // A fresh Recording starts the rate measurement from nothing, so the previous take's sums do not
  // leak in.
  recording_ = Recording{};
  recording_->take = id;
  clipped_[track] = false;
  input_clipped_[track] = false;
  notice_ = Notice{};
  ++revision_;
  return static_cast<double>(n);
}

// Waits up to 250 ms for word on this take. Silence counts as success: a failure that comes later
// arrives as an ordinary event.
vorn_base::Result<> AudioTracks::wait_started(const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 250ms;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    auto e = recorder_.event_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!e) return {};
    if (const auto* s = std::get_if<writer::event::Started>(&*e); s != nullptr && s->id == id) return {};
    if (const auto* f = std::get_if<writer::event::Failed>(&*e); f != nullptr && f->id == id) {
      return std::unexpected("The take could not be recorded: " + f->message);
    }
    // Events about other takes must not be lost, so they are queued in arrival order for later
    // handling.
    pending_events_.push_back(std::move(*e));
  }
}

// Stopping with no take, or one already told to stop, succeeds without effect. recording_ stays
// set, because the take is not over until its Finished or Failed event arrives.
vorn_base::Result<> AudioTracks::stop(double t) {
  if (!recording_ || recording_->stop_sent) return {};
  const std::optional<Instant> at = instant_of(t);
  if (!at) return std::unexpected(std::string(text::output_not_started));
  if (auto sent = recorder_.send(writer::command::Stop{unsigned_instant(*at)}); !sent) {
    return std::unexpected("Audio recorder: " + sent.error());
  }
  recording_->stop_sent = true;
  ++revision_;
  return {};
}

void AudioTracks::cancel(double t) {
  const std::uint64_t f = frame_at(t, sample_rate_);
  // Only requests already under way at the cut are kept. With a cut at 48000, one from 40000 to
  // 90000 stays and one from 50000 goes.
  std::erase_if(waiting_, [&](const ClipRequest& r) { return !(r.start <= f && f < r.end); });
  for (Voice& v : voices_) {
    // A voice from 24000 to 96000 cut at 48000 stops there. One that starts at 60000 gets 60000,
    // so it ends where it begins and stop_at does not fall before its start.
    if (v.end > f) v.stop_at = std::max(f, v.start);
  }
}

// The gain goes back to 1.0, or 0 dB, in the shared atomics too, so the next use of this track
// does not inherit the old level.
void AudioTracks::forget_track(std::size_t track) {
  if (track >= tracks) return;
  input_->gains[track].store(1.0f, std::memory_order_relaxed);
  inputs_[track] = TrackAudio{};
  clipped_[track] = false;
  input_clipped_[track] = false;
  update_routes();
  ++revision_;
}

// Takes over the settings of an input that moved to this track. Decibels become a factor of
// 10^(dB/20), so -20 dB is 0.1. A gain outside the range leaves the published factor as it was.
void AudioTracks::follow_moved_input(std::size_t track, const TrackAudio& input) {
  if (track >= tracks || inputs_[track] == input) return;
  // Only a gain the user could have set reaches the writer and the monitor.
  if (std::isfinite(input.gain_db) && std::abs(input.gain_db) <= 24.0)
    input_->gains[track].store(static_cast<float>(std::pow(10.0, input.gain_db / 20.0)), std::memory_order_relaxed);
  inputs_[track] = input;
  clipped_[track] = false;
  input_clipped_[track] = false;
  update_routes();
  ++revision_;
}

}  // namespace vorn_native_audio::control::audio_tracks
