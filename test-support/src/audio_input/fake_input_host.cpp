/*
 * Plays the part of an audio input system for tests, with scripted devices, refusals, signals and
 * errors. The host, its devices and their streams share one State through a shared_ptr, so a
 * device or stream can outlive the host. Tests add specs, get a FakeDevice from the host and build
 * a FakeStream, whose own thread delivers paced buffers once play() is called. State's mutex
 * guards all of it except the atomic buffer count, and where a stream's callback lock is also
 * needed the state lock is taken first.
 */
#include "test-support/src/audio_input/fake_input_host.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>
#include <utility>

#include "base/src/thread_name.h"
#include "platform/src/audio/pacer.h"
#include "platform/src/clock.h"

namespace vorn_test {

using namespace vorn_platform::audio_input;

class FakeStream;

// Devices refer to specs by index, so entries are only ever appended. answered runs parallel to
// specs and must grow with it.
struct FakeInputHost::State {
  mutable std::mutex mutex;
  std::vector<FakeInputSpec> specs;
  std::vector<std::size_t> answered;  // builds answered per spec
  std::string default_id;
  std::string listing_error;
  std::vector<FakeBuild> builds;
  // Not owned: each stream adds itself when constructed and removes itself when destroyed, both
  // under the mutex.
  std::vector<FakeStream*> live;
  bool hold = false;
  // Callbacks of refused or destroyed streams, kept alive while hold is set until hand_back()
  // drops them.
  std::vector<std::unique_ptr<DataCallback>> held_data;
  std::vector<std::unique_ptr<ErrorCallback>> held_errors;
  std::atomic<std::uint64_t> buffers{0};
};

namespace {

template <class S>
S convert(float v) noexcept {
  // Full scale does not fit the signed formats exactly: 1.0 becomes 32768 for 16 bits and is
  // clamped to 32767, while -1.0 reaches -32768.
  const float c = std::clamp(v, -1.0f, 1.0f);
  if constexpr (std::is_same_v<S, float>) {
    return c;
  } else if constexpr (std::is_same_v<S, std::int16_t>) {
    return static_cast<std::int16_t>(std::lround(std::clamp(c * 32'768.0f, -32'768.0f, 32'767.0f)));
  } else if constexpr (std::is_same_v<S, std::uint16_t>) {
    // Unsigned samples are centred on 32768, so silence is 32768 and not 0.
    return static_cast<std::uint16_t>(std::lround(std::clamp(c * 32'768.0f + 32'768.0f, 0.0f, 65'535.0f)));
  } else {
    // Computed in double because float cannot represent 2147483647 exactly.
    return static_cast<std::int32_t>(std::llround(std::clamp(static_cast<double>(c) * 2'147'483'648.0,
                                                             -2'147'483'648.0, 2'147'483'647.0)));
  }
}

}  // namespace

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeInputHost::State> state, StreamConfig config, SampleFormat format,
             std::uint32_t period, FakeSignal signal, std::unique_ptr<DataCallback> data,
             std::unique_ptr<ErrorCallback> error)
      : state_(std::move(state)), config_(config), format_(format), period_(std::max<std::uint32_t>(period, 1)),
        signal_(std::move(signal)), data_(std::move(data)), error_(std::move(error)) {
    // Buffers for all four formats are sized here once, so the delivery thread does not need to
    // grow them.
    const std::size_t n = std::size_t{period_} * config_.channels;
    f32_.assign(n, 0.0f);
    i32_.assign(n, 0);
    i16_.assign(n, 0);
    u16_.assign(n, 0);
    // Registering comes last, so inject() cannot reach a stream whose members are not yet set up.
    std::lock_guard lock(state_->mutex);
    state_->live.push_back(this);
  }

  ~FakeStream() override {
    stop_.store(true, std::memory_order_release);
    // Joined before the callbacks are moved or destroyed, since the thread uses data_, and before
    // the state lock is taken.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mutex);
    std::erase(state_->live, this);
    if (state_->hold) {
      state_->held_data.push_back(std::move(data_));
      state_->held_errors.push_back(std::move(error_));
    }
  }

  vorn_base::Result<void> play() override {
    // A second call finds the thread already running and does nothing.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return {};
  }

  // Called with the state's lock held.
  void inject(ErrorKind kind) {
    // These three kinds leave the stream delivering; after any other it counts as dead and stops
    // filling buffers.
    if (kind != ErrorKind::Xrun && kind != ErrorKind::DeviceChanged && kind != ErrorKind::RealtimeDenied) {
      dead_.store(true, std::memory_order_release);
    }
    // Waits for a buffer in progress, so the data and error callbacks of one stream do not
    // overlap.
    std::lock_guard lock(callback_);
    error_->error({kind, kind == ErrorKind::PermissionDenied ? "Permission denied" : "Injected by the test"});
  }

 private:
  void fill() noexcept {
    const std::size_t ch = config_.channels;
    for (std::size_t f = 0; f < period_; ++f) {
      for (std::size_t c = 0; c < ch; ++c) {
        float v = 0.0f;
        switch (signal_.kind) {
          case FakeSignal::Kind::Sine:
            // The phase comes from the running frame number, so it carries on across buffers. At
            // 12000 Hz and a rate of 48000, frame 1 is a quarter turn, the positive peak.
            v = signal_.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * signal_.frequency *
                                                                static_cast<double>(frame_) / config_.rate));
            break;
          case FakeSignal::Kind::Samples: {
            // Samples are interleaved: frame 3, channel 1 of a stereo stream reads index 7. Past
            // the end the signal is silent.
            const std::size_t i = static_cast<std::size_t>(frame_) * ch + c;
            v = i < signal_.samples.size() ? signal_.samples[i] : 0.0f;
            break;
          }
          case FakeSignal::Kind::Silence: break;
        }
        const std::size_t i = f * ch + c;
        f32_[i] = v;
        i32_[i] = convert<std::int32_t>(v);
        i16_[i] = convert<std::int16_t>(v);
        u16_[i] = convert<std::uint16_t>(v);
      }
      ++frame_;
    }
  }

  void run() noexcept {
    vorn_base::set_current_thread_name("vorn-fake-in");
    vorn_platform::audio::Pacer pacer(period_, config_.rate);
    // Length of one buffer in nanoseconds; 256 frames at 48000 give 5333333.
    const std::int64_t span = static_cast<std::int64_t>(std::uint64_t{period_} * 1'000'000'000ULL / config_.rate);
    while (!stop_.load(std::memory_order_acquire)) {
      const std::int64_t at = pacer.wait();
      // Tested again after the wait, because either flag may have been set meanwhile. A dead
      // stream keeps pacing without output until it is destroyed.
      if (stop_.load(std::memory_order_acquire) || dead_.load(std::memory_order_acquire)) continue;
      fill();
      // The first time lies one buffer length before the moment the pacer returned; the second is
      // the clock just before delivery.
      const Timing t{at - span, vorn_platform::monotonic_ns()};
      std::lock_guard lock(callback_);
      switch (format_) {
        case SampleFormat::I16: data_->input(std::span<const std::int16_t>(i16_), config_.channels, t); break;
        case SampleFormat::I32: data_->input(std::span<const std::int32_t>(i32_), config_.channels, t); break;
        case SampleFormat::U16: data_->input(std::span<const std::uint16_t>(u16_), config_.channels, t); break;
        case SampleFormat::F32:
        case SampleFormat::Other: data_->input(std::span<const float>(f32_), config_.channels, t); break;
      }
      // Raised after the callback returns, so a test that sees the count knows those buffers were
      // handed over.
      state_->buffers.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  std::shared_ptr<FakeInputHost::State> state_;
  StreamConfig config_;
  SampleFormat format_;
  std::uint32_t period_;
  FakeSignal signal_;
  std::unique_ptr<DataCallback> data_;
  std::unique_ptr<ErrorCallback> error_;
  std::vector<float> f32_;
  std::vector<std::int32_t> i32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
  std::uint64_t frame_ = 0;
  // Keeps an injected error off a buffer in progress, as a device's own
  // thread would; taken only by this stream's thread and an injecting test.
  std::mutex callback_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dead_{false};
  std::thread thread_;
};

namespace {

// A handle on one spec. Id and name are copied at construction, so reading them needs no lock,
// while the other properties are read from the shared state on every call.
class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<FakeInputHost::State> state, std::size_t index)
      : state_(std::move(state)), index_(index), id_(state_->specs[index].id), name_(state_->specs[index].name) {}

  const std::string& id() const noexcept override { return id_; }
  const std::string& name() const noexcept override { return name_; }
  bool supports_input() const noexcept override {
    std::lock_guard lock(state_->mutex);
    return state_->specs[index_].supports_input;
  }
  vorn_base::Result<DefaultConfig> default_input_config() const override {
    std::lock_guard lock(state_->mutex);
    return state_->specs[index_].config;
  }

  // Decides under the lock whether this attempt is refused, records it either way, and creates the
  // stream only afterwards.
  vorn_base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                 std::unique_ptr<DataCallback> data,
                                                                 std::unique_ptr<ErrorCallback> error) override {
    std::uint32_t period = 256;
    FakeSignal signal;
    {
      std::lock_guard lock(state_->mutex);
      const FakeInputSpec& spec = state_->specs[index_];
      // Counts every attempt on the device, refused or not, and across all handles to the same
      // spec.
      const std::size_t n = state_->answered[index_]++;
      FakeBuild b{id_, config, format, false};
      std::optional<std::string> refusal;
      // A non-empty answer refuses the attempt of that number. With answers {"busy", ""} the first
      // build fails with "busy", and the second and later ones go on to the format check.
      if (n < spec.build_answers.size() && !spec.build_answers[n].empty()) {
        refusal = spec.build_answers[n];
      } else if (format == SampleFormat::Other || config.channels == 0 || config.rate == 0) {
        refusal = std::string(vorn_platform::audio::config_not_supported);
      }
      if (refusal) {
        state_->builds.push_back(b);
        // A layer slow to let go of a refused stream keeps its callbacks a while.
        if (state_->hold) {
          state_->held_data.push_back(std::move(data));
          state_->held_errors.push_back(std::move(error));
        }
        return std::unexpected(std::move(*refusal));
      }
      b.built = true;
      state_->builds.push_back(b);
      // A requested buffer size wins over the spec's default period.
      period = config.buffer_frames.value_or(spec.default_period);
      signal = spec.signal;
    }
    // Has to stay outside the locked block: the stream's constructor takes the same non-recursive
    // mutex.
    return std::make_unique<FakeStream>(state_, config, format, period, std::move(signal), std::move(data),
                                        std::move(error));
  }

 private:
  std::shared_ptr<FakeInputHost::State> state_;
  std::size_t index_;
  std::string id_;
  std::string name_;
};

}  // namespace

FakeInputHost::FakeInputHost() : state_(std::make_shared<State>()) {}

FakeInputHost::~FakeInputHost() { hand_back(); }

void FakeInputHost::add(FakeInputSpec spec) {
  std::lock_guard lock(state_->mutex);
  // The first device added becomes the default unless one was already named.
  if (state_->specs.empty() && state_->default_id.empty()) state_->default_id = spec.id;
  state_->specs.push_back(std::move(spec));
  state_->answered.push_back(0);
}

void FakeInputHost::set_default(std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->default_id = std::move(id);
}

// Affects devices() only; find() and default_input() still answer. An empty text makes listing
// work again.
void FakeInputHost::fail_listing(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->listing_error = std::move(text);
}

vorn_base::Result<std::vector<std::shared_ptr<Device>>> FakeInputHost::devices() {
  std::size_t n = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->listing_error.empty()) return std::unexpected(state_->listing_error);
    n = state_->specs.size();
  }
  std::vector<std::shared_ptr<Device>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<FakeDevice>(state_, i));
  return out;
}

std::shared_ptr<Device> FakeInputHost::default_input() {
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    // Copied out and the lock released, because find() locks the same mutex.
    id = state_->default_id;
  }
  return id.empty() ? nullptr : find(id);
}

// Makes a new handle on each call, so two results for one id are distinct objects sharing a spec.
// An unknown id gives null.
std::shared_ptr<Device> FakeInputHost::find(std::string_view id) {
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->specs.size(); ++i) {
    if (state_->specs[i].id == id) return std::make_shared<FakeDevice>(state_, i);
  }
  return nullptr;
}

std::vector<FakeBuild> FakeInputHost::builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->builds;
}

std::size_t FakeInputHost::live_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->live.size();
}

std::uint64_t FakeInputHost::buffers() const noexcept { return state_->buffers.load(std::memory_order_acquire); }

// The lock is held throughout so that no stream can unregister during the loop. An error callback
// must therefore not call a host method that locks, or it would deadlock.
void FakeInputHost::inject(ErrorKind kind) {
  std::lock_guard lock(state_->mutex);
  for (FakeStream* s : state_->live) s->inject(kind);
}

// Turning this off does not drop callbacks already held; that takes hand_back().
void FakeInputHost::hold_hand_back(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold = hold;
}

void FakeInputHost::hand_back() {
  std::vector<std::unique_ptr<DataCallback>> data;
  std::vector<std::unique_ptr<ErrorCallback>> errors;
  {
    std::lock_guard lock(state_->mutex);
    // Swapped into locals that die after the lock is released, so the callbacks' destructors run
    // without it.
    data.swap(state_->held_data);
    errors.swap(state_->held_errors);
  }
}

}  // namespace vorn_test
