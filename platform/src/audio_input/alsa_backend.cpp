/*
 * Lists, finds and opens capture PCMs, and runs each built stream on a thread that gathers whole
 * periods for a data callback. A device keeps only names and opens a fresh handle for each query
 * or build. The build configures that handle and moves it into the stream, which captures nothing
 * until play(). From then on the thread alone reads the PCM and recovers it from errors, until the
 * destructor has joined it.
 */
#include "platform/src/audio_input/alsa_backend.h"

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

namespace vorn_platform::audio_input {

namespace {

constexpr std::string_view prefix = "alsa:";
constexpr std::uint32_t default_period = 512;
constexpr unsigned periods = 4;
// In order of preference: a device that takes both F32 and I16 reports F32 as its default.
constexpr std::array<SampleFormat, 4> preferred{SampleFormat::F32, SampleFormat::I32, SampleFormat::I16,
                                                SampleFormat::U16};

// Other has no ALSA counterpart; it does not get here, since the preferred list lacks it and a
// build refuses it first.
snd_pcm_format_t alsa_format(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::Other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

using alsa::any;
using alsa::failure;
using alsa::HwParams;
using alsa::Pcm;
using alsa::SwParams;
using alsa::to_u32;

constexpr std::string_view direction = "Input";

vorn_base::Result<Pcm> open_pcm(const std::string& name) { return alsa::open(name, SND_PCM_STREAM_CAPTURE); }

// Rounds down: 512 frames at 48,000 Hz give 10,666,666 ns. A rate of 0 counts as 1, so the
// division is always defined.
std::int64_t frames_ns(std::uint64_t frames, std::uint32_t rate) noexcept {
  return static_cast<std::int64_t>(frames * 1'000'000'000ULL / std::max<std::uint32_t>(rate, 1));
}

class AlsaStream final : public Stream {
 public:
  AlsaStream(Pcm pcm, StreamConfig config, SampleFormat format, std::uint32_t period, bool paced,
             std::unique_ptr<DataCallback> data, std::unique_ptr<ErrorCallback> error)
      : pcm_(std::move(pcm)), config_(config), format_(format), period_(period), paced_(paced),
        data_(std::move(data)), error_(std::move(error)) {
    // Only the vector of the stream's format gets samples, 1,024 for 512 stereo frames; the others
    // stay empty. Sizing it here spares the capture thread any allocation.
    const std::size_t samples = std::size_t{period} * config.channels;
    switch (format) {
      case SampleFormat::I16: i16_.assign(samples, 0); break;
      case SampleFormat::I32: i32_.assign(samples, 0); break;
      case SampleFormat::U16: u16_.assign(samples, 32'768); break;
      case SampleFormat::F32:
      case SampleFormat::Other: f32_.assign(samples, 0.0f); break;
    }
  }

  // The order matters: the thread uses the PCM and both callbacks, so it must have ended before
  // the PCM is dropped and the callbacks are destroyed.
  ~AlsaStream() override {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
    data_.reset();
    error_.reset();
  }

  // A second call does nothing, even after the stream has failed, because the thread stays
  // joinable until destruction. When the start fails no thread exists yet, so play() may be called
  // again.
  vorn_base::Result<void> play() override {
    if (thread_.joinable()) return {};
    if (const int e = snd_pcm_start(pcm_.get()); e < 0) return std::unexpected(failure(e));
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); }

  // Fills one period, stamps it and delivers it. False means the stream has failed for good; a
  // stop returns true and drops the partly filled buffer.
  template <class S>
  bool cycle(std::vector<S>& buffer, std::int64_t paced_at) noexcept {
    snd_pcm_uframes_t done = 0;
    while (done < period_ && !stopping()) {
      // A read may return fewer frames than asked. It counts frames while the buffer counts
      // samples: after 200 of 512 stereo frames the next read starts at sample 400 and asks for
      // 312.
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buffer.data() + done * config_.channels, period_ - done);
      if (got >= 0) {
        done += static_cast<snd_pcm_uframes_t>(got);
        continue;
      }
      // Waiting at most 10 ms at a time lets the loop see the stop flag even while no frames
      // arrive.
      if (got == -EAGAIN) {
        // The stream opened without blocking; a device with nothing yet waits for it.
        snd_pcm_wait(pcm_.get(), 10);
        continue;
      }
      if (!recover(static_cast<int>(got))) return false;
    }
    if (stopping()) return true;
    const std::int64_t now = monotonic_ns();
    std::int64_t captured = 0;
    if (paced_) {
      // The frames of a clockless PCM count as captured over the period just paced.
      captured = paced_at - frames_ns(period_, config_.rate);
    } else {
      snd_pcm_uframes_t avail = 0;
      snd_htimestamp_t ts{};
      const std::int64_t at = snd_pcm_htimestamp(pcm_.get(), &avail, &ts) >= 0 && (ts.tv_sec != 0 || ts.tv_nsec != 0)
                                  ? static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec
                                  : now;
      // The newest frame is as old as the stamp, and `avail` frames are still unread behind this
      // period. With 512 read and 128 waiting at 48,000 Hz, the first frame came 640 frames, or
      // 13,333,333 ns, earlier.
      captured = at - frames_ns(period_ + avail, config_.rate);
    }
    // Keeps capture instants strictly rising when the computed one repeats or steps back. The
    // first is at least 1, so it never reads as the 0 that means no instant.
    captured = std::max<std::int64_t>(captured, last_capture_ + 1);
    last_capture_ = captured;
    // The span points into the stream's own buffer, which the next cycle overwrites.
    data_->input(std::span<const S>(buffer), config_.channels, Timing{captured, now});
    return true;
  }

  // Reports exactly one error per call. A fault that can go on is reported only once the PCM runs
  // again; if the restart fails, StreamInvalidated is reported in its place.
  bool recover(int code) noexcept {
    const ReadFault f = read_fault(code);
    if (!f.goes_on) {
      error_->error({f.kind, snd_strerror(code)});
      return false;
    }
    int e = 0;
    if (code == -ESTRPIPE) e = alsa::resume(pcm_, stop_);
    // An overrun always needs a new prepare, a suspend only when resuming failed.
    if (code != -ESTRPIPE || e < 0) e = snd_pcm_prepare(pcm_.get());
    if (e >= 0) e = snd_pcm_start(pcm_.get());
    if (e < 0) {
      error_->error({ErrorKind::StreamInvalidated, snd_strerror(e)});
      return false;
    }
    error_->error({f.kind, snd_strerror(code)});
    return true;
  }

  void run() noexcept {
    vorn_base::set_current_thread_name("vorn-alsa-in");
    audio::Pacer pacer(to_u32(period_), config_.rate);
    bool failed = false;
    while (!stopping()) {
      // Stays 0 for a PCM with its own clock, where cycle() does not read it. A failed stream also
      // waits on the pacer, so that this loop does not spin until destruction.
      std::int64_t paced_at = 0;
      // A failed stream calls back no more; it only waits to be destroyed.
      if (paced_ || failed) paced_at = pacer.wait();
      if (failed || stopping()) continue;
      switch (format_) {
        case SampleFormat::I16: failed = !cycle(i16_, paced_at); break;
        case SampleFormat::I32: failed = !cycle(i32_, paced_at); break;
        case SampleFormat::U16: failed = !cycle(u16_, paced_at); break;
        case SampleFormat::F32:
        case SampleFormat::Other: failed = !cycle(f32_, paced_at); break;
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
  std::vector<float> f32_;
  std::vector<std::int32_t> i32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
  std::int64_t last_capture_ = 0;
  // Set by the destructor and read by the capture thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string pcm, std::string display)
      : pcm_(std::move(pcm)), id_(std::string(prefix) + pcm_), display_(std::move(display)) {}

  const std::string& id() const noexcept override { return id_; }
  const std::string& name() const noexcept override { return display_; }
  bool supports_input() const noexcept override { return true; }

  vorn_base::Result<DefaultConfig> default_input_config() const override {
    VORN_TRY(pcm, open_pcm(pcm_));
    HwParams hw;
    if (auto r = any(pcm, hw); !r) return std::unexpected(r.error());
    DefaultConfig out;
    // Stays Other when the device takes none of the preferred formats; build_input_stream refuses
    // that value.
    out.format = SampleFormat::Other;
    for (SampleFormat f : preferred) {
      // Only tests the format and leaves `hw` unnarrowed, so the channels, rates and periods read
      // below are not limited to it.
      if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), alsa_format(f)) == 0) {
        out.format = f;
        break;
      }
    }
    VORN_TRY(space, alsa::space_of(hw));
    out.channels = alsa::default_channels(space);
    out.rate = alsa::default_rate(space);
    out.buffer = space.periods;
    return out;
  }

  vorn_base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                 std::unique_ptr<DataCallback> data,
                                                                 std::unique_ptr<ErrorCallback> error) override {
    if (format == SampleFormat::Other || config.channels == 0) {
      return std::unexpected(std::string(audio::config_not_supported));
    }
    VORN_TRY(pcm, open_pcm(pcm_));
    snd_pcm_t* p = pcm.get();
    HwParams hw;
    if (auto r = any(pcm, hw); !r) return std::unexpected(r.error());
    // The stream's buffer and timing follow the period returned here, not the requested
    // buffer_frames.
    VORN_TRY(period, alsa::install(pcm, hw,
                                   {alsa_format(format), config.channels, config.rate, config.buffer_frames,
                                    default_period, periods}));
    SwParams sw;
    int e = snd_pcm_sw_params_current(p, sw.get());
    if (e >= 0) e = snd_pcm_sw_params_set_tstamp_mode(p, sw.get(), SND_PCM_TSTAMP_ENABLE);
    // The callback time comes from the monotonic clock, so the PCM's stamps must use it too to be
    // comparable.
    if (e >= 0) e = snd_pcm_sw_params_set_tstamp_type(p, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (e >= 0) e = snd_pcm_sw_params(p, sw.get());
    // A PCM without timestamps is stamped from the clock instead.
    (void)e;
    VORN_TRY(paced, alsa::prepare_clockless(pcm));
    return std::make_unique<AlsaStream>(std::move(pcm), config, format, to_u32(period), paced, std::move(data),
                                        std::move(error));
  }

 private:
  // Must stay declared before id_: the constructor builds id_ from it, and members are initialised
  // in declaration order.
  std::string pcm_;
  std::string id_;
  std::string display_;
};

}  // namespace

ReadFault read_fault(int code) noexcept {
  switch (code) {
    case -EPIPE: return {ErrorKind::Xrun, true};
    case -ESTRPIPE: return {ErrorKind::Xrun, true};
    case -ENODEV:
    case -EBADFD:
    case -EIO: return {ErrorKind::DeviceNotAvailable, false};
    case -EACCES:
    case -EPERM: return {ErrorKind::PermissionDenied, false};
    default: return {ErrorKind::BackendError, false};
  }
}

AlsaBackend::AlsaBackend(std::string default_pcm) : default_pcm_(std::move(default_pcm)) {}

bool AlsaBackend::opens(const std::string& pcm) { return open_pcm(pcm).has_value(); }

// Unlike the default input, a listed PCM is not tried with opens() here, so a build on it may
// still fail.
vorn_base::Result<std::vector<std::shared_ptr<Device>>> AlsaBackend::devices() {
  VORN_TRY(hints, alsa::hints(direction, max_alsa_devices));
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(hints.size());
  for (auto& h : hints) out.push_back(std::make_shared<AlsaDevice>(std::move(h.name), std::move(h.display)));
  return out;
}

std::shared_ptr<Device> AlsaBackend::default_input() {
  if (!opens(default_pcm_)) return nullptr;
  return std::make_shared<AlsaDevice>(default_pcm_, alsa::display_of(default_pcm_, direction, max_alsa_devices));
}

std::shared_ptr<Device> AlsaBackend::find(std::string_view id) {
  if (!id.starts_with(prefix) || id.size() > max_id_bytes) return nullptr;
  const std::string_view pcm = id.substr(prefix.size());
  // Checked before the hints, so the default is found even when they do not list it; if it does
  // not open, the result is null.
  if (pcm == default_pcm_) return default_input();
  auto h = alsa::hint_named(pcm, direction, max_alsa_devices);
  if (!h) return nullptr;
  return std::make_shared<AlsaDevice>(std::move(h->name), std::move(h->display));
}

}  // namespace vorn_platform::audio_input
