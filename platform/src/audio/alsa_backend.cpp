/*
 * Plays sound through ALSA: the backend turns hints or an id into devices, a device opens its PCM
 * anew for each query or stream, and a built stream takes over that PCM and both callbacks. The
 * data callback is not asked for samples until play() starts the writer thread, which then fills a
 * period, writes it and deals with errors in place. The destructor ends that thread through an
 * atomic flag and a join. The scheduling calls are held by reference throughout, so they must
 * outlive backend, devices and streams.
 */
#include "platform/src/audio/alsa_backend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/thread_name.h"
#include "platform/src/audio/alsa_pcm.h"
#include "platform/src/audio/pacer.h"
#include "platform/src/clock.h"

namespace vorn_platform::audio {

namespace {

constexpr std::string_view prefix = "alsa:";
constexpr std::uint32_t default_period = 512;
constexpr unsigned periods = 2;
constexpr unsigned max_channels = 32;
// In order of preference: default_output_config takes the first one the PCM accepts, so a PCM with
// both integer formats reports I16.
constexpr std::array<SampleFormat, 3> formats{SampleFormat::F32, SampleFormat::I16, SampleFormat::U16};

snd_pcm_format_t alsa_format(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
  }
  return SND_PCM_FORMAT_FLOAT_LE;
}

using alsa::any;
using alsa::HwParams;
using alsa::Pcm;
using alsa::to_u32;

constexpr std::string_view direction = "Output";

vorn_base::Result<Pcm> open_pcm(const std::string& name) { return alsa::open(name, SND_PCM_STREAM_PLAYBACK); }

// One stream: its PCM, the period it fills, and the thread that writes it.
class AlsaStream final : public Stream {
 public:
  AlsaStream(Pcm pcm, StreamConfig config, SampleFormat format, std::uint32_t period, bool paced,
             std::unique_ptr<DataCallback> data, std::unique_ptr<ErrorCallback> error,
             const SchedulingCalls& scheduling)
      : pcm_(std::move(pcm)), config_(config), format_(format), period_(period), paced_(paced),
        data_(std::move(data)), error_(std::move(error)), scheduling_(scheduling) {
    // Samples are interleaved: 512 frames in stereo need 1024 values. Only the buffer of the
    // chosen format is sized; the other two stay empty.
    const std::size_t samples = std::size_t{period} * config.channels;
    switch (format) {
      case SampleFormat::F32: f32_.assign(samples, 0.0f); break;
      case SampleFormat::I16: i16_.assign(samples, 0); break;
      // Silence in unsigned samples is the midpoint of 0 to 65535, not zero.
      case SampleFormat::U16: u16_.assign(samples, 32'768); break;
    }
  }

  ~AlsaStream() override {
    // The thread uses the PCM and both callbacks, so it must be joined before any of them goes.
    // The drop then discards queued frames instead of playing them out.
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
    data_.reset();
    error_.reset();
  }

  vorn_base::Result<void> play() override {
    // The thread outlives a failed stream, so a later call does nothing in that case too; it does
    // not restart the sound.
    if (thread_.joinable()) return {};
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  template <class S>
  bool cycle(std::vector<S>& buffer) noexcept {
    snd_pcm_sframes_t delay = 0;
    // An error or a negative delay counts as an empty queue, which puts the playback time at now.
    if (snd_pcm_delay(pcm_.get(), &delay) < 0 || delay < 0) delay = 0;
    const std::int64_t now = monotonic_ns();
    // Queued frames as nanoseconds: 480 frames at 48000 Hz are 10,000,000 ns. The max keeps a zero
    // rate from dividing by zero.
    const std::int64_t ahead = static_cast<std::int64_t>(delay) * 1'000'000'000 / std::max<std::uint32_t>(config_.rate, 1);
    data_->output(std::span<S>(buffer), config_.channels, Timing{now, now + ahead});
    snd_pcm_uframes_t done = 0;
    // A write may take part of the period: after 200 of 512 stereo frames the next starts at
    // sample 400 and offers 312. The callback is not asked again for the rest, and a stop ends the
    // loop midway.
    while (done < period_ && !stop_.load(std::memory_order_acquire)) {
      const snd_pcm_sframes_t wrote =
          snd_pcm_writei(pcm_.get(), buffer.data() + done * config_.channels, period_ - done);
      if (wrote >= 0) {
        done += static_cast<snd_pcm_uframes_t>(wrote);
        continue;
      }
      if (!recover(static_cast<int>(wrote))) return false;
    }
    return true;
  }

  // True when writing may go on.
  bool recover(int code) noexcept {
    switch (code) {
      case -EAGAIN:
      case -EINTR:
        return true;
      // An underrun leaves the PCM refusing writes until it is prepared again. The period in hand
      // then goes on from where it stood.
      case -EPIPE:
        error_->error({ErrorKind::Xrun, snd_strerror(code)});
        return snd_pcm_prepare(pcm_.get()) >= 0 || fail(ErrorKind::BackendError, code);
      // A suspended PCM is resumed if possible and otherwise prepared afresh. Both count as an
      // Xrun, since the sound was interrupted; the stream is given up only when both fail.
      case -ESTRPIPE: {
        int e = alsa::resume(pcm_, stop_);
        if (e < 0) e = snd_pcm_prepare(pcm_.get());
        if (e < 0) return fail(ErrorKind::StreamInvalidated, e);
        error_->error({ErrorKind::Xrun, snd_strerror(code)});
        return true;
      }
      case -ENODEV:
      case -EBADFD:
      case -EIO:
        return fail(ErrorKind::DeviceNotAvailable, code);
      default:
        return fail(ErrorKind::BackendError, code);
    }
  }

  // Always false, so that a caller can report an error and end the writing in one expression.
  bool fail(ErrorKind kind, int code) noexcept {
    error_->error({kind, snd_strerror(code)});
    return false;
  }

  void run() noexcept {
    vorn_base::set_current_thread_name("vorn-alsa");
    // Asked for on the writer thread itself; a refusal is reported, and playback goes on at normal
    // priority.
    if (prepare(true, config_.rate, scheduling_) == Scheduling::Normal) {
      error_->error({ErrorKind::RealtimeDenied, "Real-time scheduling was refused."});
    }
    Pacer pacer(to_u32(period_), config_.rate);
    bool failed = false;
    while (!stop_.load(std::memory_order_acquire)) {
      // A failed stream calls back no more; it only waits to be destroyed.
      if (paced_ || failed) pacer.wait();
      // Stop may have been set during the wait; checking again spares one more callback.
      if (failed || stop_.load(std::memory_order_acquire)) continue;
      switch (format_) {
        case SampleFormat::F32: failed = !cycle(f32_); break;
        case SampleFormat::I16: failed = !cycle(i16_); break;
        case SampleFormat::U16: failed = !cycle(u16_); break;
      }
    }
  }

  Pcm pcm_;
  StreamConfig config_;
  SampleFormat format_;
  snd_pcm_uframes_t period_;
  bool paced_;
  std::unique_ptr<DataCallback> data_;
  std::unique_ptr<ErrorCallback> error_;
  const SchedulingCalls& scheduling_;
  std::vector<float> f32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string pcm, std::string display, const SchedulingCalls& scheduling)
      : pcm_(std::move(pcm)), id_(std::string(prefix) + pcm_), display_(std::move(display)),
        scheduling_(scheduling) {}

  const std::string& id() const noexcept override { return id_; }
  const std::string& name() const noexcept override { return display_; }
  bool supports_output() const noexcept override { return true; }

  vorn_base::Result<DefaultConfig> default_output_config() const override {
    VORN_TRY(pcm, open_pcm(pcm_));
    HwParams hw;
    if (auto r = any(pcm, hw); !r) return std::unexpected(r.error());
    DefaultConfig out;
    bool found = false;
    for (SampleFormat f : formats) {
      // The test leaves hw as it is, so space_of below still sees the full ranges.
      if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), alsa_format(f)) == 0) {
        out.format = f;
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(std::string(config_not_supported));
    VORN_TRY(space, alsa::space_of(hw));
    out.channels = alsa::default_channels(space);
    out.rate = alsa::default_rate(space);
    out.buffer = space.periods;
    return out;
  }

  vorn_base::Result<std::vector<OutputConfig>> output_configs() const override {
    VORN_TRY(pcm, open_pcm(pcm_));
    HwParams hw;
    if (auto r = any(pcm, hw); !r) return std::unexpected(r.error());
    VORN_TRY(space, alsa::space_of(hw));
    std::vector<OutputConfig> out;
    for (SampleFormat f : formats) {
      if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), alsa_format(f)) != 0) continue;
      // One entry for each format and channel count: two formats with 1 to 2 channels give four.
      // The cap keeps a PCM that claims a huge count from flooding the list.
      for (unsigned c = std::max(space.min_channels, 1u); c <= std::min(space.max_channels, max_channels); ++c) {
        out.push_back({static_cast<std::uint16_t>(c), space.min_rate, space.max_rate, f, space.periods});
      }
    }
    return out;
  }

  vorn_base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                  std::unique_ptr<DataCallback> data,
                                                                  std::unique_ptr<ErrorCallback> error,
                                                                  std::chrono::nanoseconds timeout) override {
    const std::int64_t started = monotonic_ns();
    VORN_TRY(pcm, open_pcm(pcm_));
    HwParams hw;
    if (auto r = any(pcm, hw); !r) return std::unexpected(r.error());
    // The period returned here, not the requested size, sets the stream's buffer and pacing.
    VORN_TRY(period, alsa::install(pcm, hw,
                                   {alsa_format(format), config.channels, config.rate, config.buffer_frames,
                                    default_period, periods}));
    VORN_TRY(paced, alsa::prepare_clockless(pcm));
    // The time is checked once, after the setup; it does not cut short a slow open.
    if (monotonic_ns() - started > timeout.count()) return std::unexpected(std::string(build_timed_out));
    return std::make_unique<AlsaStream>(std::move(pcm), config, format, to_u32(period), paced, std::move(data),
                                        std::move(error), scheduling_);
  }

 private:
  // Must stay declared before id_, which is built from it once the parameter has been moved away.
  std::string pcm_;
  std::string id_;
  std::string display_;
  const SchedulingCalls& scheduling_;
};

}  // namespace

AlsaBackend::AlsaBackend(std::string default_pcm, const SchedulingCalls& scheduling)
    : default_pcm_(std::move(default_pcm)), scheduling_(scheduling) {}

bool AlsaBackend::opens(const std::string& pcm) { return open_pcm(pcm).has_value(); }

vorn_base::Result<std::vector<std::shared_ptr<Device>>> AlsaBackend::devices() {
  VORN_TRY(hints, alsa::hints(direction, max_alsa_devices));
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(hints.size());
  for (auto& h : hints) out.push_back(std::make_shared<AlsaDevice>(std::move(h.name), std::move(h.display), scheduling_));
  return out;
}

std::shared_ptr<Device> AlsaBackend::default_output() {
  // Probed first, so an unusable default gives null instead of a device that fails later.
  if (!opens(default_pcm_)) return nullptr;
  return std::make_shared<AlsaDevice>(default_pcm_, alsa::display_of(default_pcm_, direction, max_alsa_devices),
                                      scheduling_);
}

std::shared_ptr<Device> AlsaBackend::find(std::string_view id) {
  if (!id.starts_with(prefix)) return nullptr;
  const std::string_view pcm = id.substr(prefix.size());
  // The default is matched before the hints, so it is found even when they do not list it. Other
  // ids, such as "alsa:hw:0" for "hw:0", need a hint and are not opened here.
  if (pcm == default_pcm_) return default_output();
  auto h = alsa::hint_named(pcm, direction, max_alsa_devices);
  if (!h) return nullptr;
  return std::make_shared<AlsaDevice>(std::move(h->name), std::move(h->display), scheduling_);
}

}  // namespace vorn_platform::audio
