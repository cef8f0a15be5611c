/*
 * Simulates output devices on the monotonic clock, with controls that script their failures. The
 * backend, its device handles and each stream's `Core` share one `State`, so it outlives whichever
 * of them goes first. Building a stream checks the request against the scripted device, registers
 * the `Core` in `State::streams` and wraps it in a `VirtualStream`; `play` starts the thread,
 * which waits for each period, calls for data and copies it to the sink. The control methods
 * change `State` under its mutex, and those that report errors reach the registered streams
 * directly.
 */
#include "platform/src/audio/virtual_backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/src/thread_name.h"
#include "platform/src/audio/pacer.h"
#include "platform/src/clock.h"

namespace vorn_platform::audio {

namespace {

constexpr std::string_view prefix = "virtual:";

// -32,768 becomes -1.0 and 32,767 just under 1.0.
float to_float(std::int16_t s) noexcept { return static_cast<float>(s) / 32'768.0f; }
// Unsigned silence is the midpoint: 32,768 becomes 0.0 and 0 becomes -1.0.
float to_float(std::uint16_t s) noexcept { return (static_cast<float>(s) - 32'768.0f) / 32'768.0f; }

// Both ends of the rate range are included; channels and format must match exactly.
bool covers(const OutputConfig& c, const StreamConfig& want, SampleFormat format) noexcept {
  return c.channels == want.channels && c.min_rate <= want.rate && want.rate <= c.max_rate && c.format == format;
}

bool fits(const std::optional<BufferRange>& range, std::uint32_t frames) noexcept {
  return !range || (range->min <= frames && frames <= range->max);
}

}  // namespace

struct Core;

// `mutex` guards the script and the stream list, `sink_mutex` the sink and its fields; no code
// here holds both at once.
struct VirtualBackend::State {
  explicit State(SinkOpener opener, const SchedulingCalls& calls) : open_sink(std::move(opener)), scheduling(calls) {}

  // The caller holds `mutex`, and the pointer is good only until it is released, since the vector
  // may then change. With duplicate names the first one wins.
  const VirtualDevice* device(std::string_view name) const {
    for (const auto& d : devices) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }

  mutable std::mutex mutex;
  std::condition_variable unstalled;
  std::vector<VirtualDevice> devices{VirtualDevice{}};
  std::optional<std::string> default_name{"default"};
  std::optional<std::string> list_error;
  std::optional<std::string> refusal;
  // Narrows `refusal` to requests for exactly this buffer size; when unset, every build is
  // refused.
  std::optional<std::uint32_t> refused_frames;
  bool stalled = false;
  // Not owned. `VirtualStream` removes its entry before the `Core` is freed, so each pointer here
  // is live while `mutex` is held.
  std::vector<Core*> streams;
  std::uint64_t built = 0;

  SinkOpener open_sink;
  std::mutex sink_mutex;
  std::unique_ptr<Sink> sink;
  // Set only after a successful open, so a failed one is tried again by the next build, while a
  // sink once opened stays for all later streams.
  bool sink_opened = false;
  std::uint16_t sink_channels = 0;

  // Atomic because stream threads read it every period without taking `mutex`.
  std::atomic<std::int64_t> delay_ns{0};
  std::atomic<std::uint64_t> callbacks{0};
  const SchedulingCalls& scheduling;
};

// One stream's thread and what it calls.
struct Core {
  std::shared_ptr<VirtualBackend::State> state;
  std::string name;
  StreamConfig config;
  std::uint32_t frames = 0;
  SampleFormat format = SampleFormat::F32;
  std::int64_t latency_ns = 0;
  std::unique_ptr<DataCallback> data;
  std::unique_ptr<ErrorCallback> error;
  // Only the buffer of the stream's format is given a size. It is not cleared between periods, so
  // a callback finds what the last one left there.
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  // Sized when the stream is built, so converting for the sink allocates nothing on the stream's
  // thread.
  std::vector<float> sink_scratch;
  std::atomic<bool> stop{false};
  // Set when the device is unplugged: the thread keeps its pace but asks for no more data until
  // the stream is destroyed.
  std::atomic<bool> halted{false};
  std::thread thread;

  template <class S>
  void call(std::vector<S>& buffer, const Timing& timing) noexcept {
    data->output(std::span<S>(buffer), config.channels, timing);
    feed_sink(buffer);
  }

  template <class S>
  void feed_sink(const std::vector<S>& buffer) noexcept {
    // Streams on several threads may share the sink; the lock keeps each buffer whole in it.
    std::lock_guard lock(state->sink_mutex);
    // The sink was opened for one channel count, so a stream with another plays without being
    // recorded.
    if (state->sink == nullptr || state->sink_channels != config.channels) return;
    std::span<const float> out;
    if constexpr (std::is_same_v<S, float>) {
      out = buffer;
    } else {
      std::transform(buffer.begin(), buffer.end(), sink_scratch.begin(), [](S s) { return to_float(s); });
      out = sink_scratch;
    }
    state->sink->write(out, config.channels);
  }

  void run() noexcept {
    vorn_base::set_current_thread_name("vorn-virtual");
    // A refused realtime priority is reported before the first data callback, and the stream
    // carries on at normal priority.
    if (prepare(true, config.rate, state->scheduling) == Scheduling::Normal) {
      error->error({ErrorKind::RealtimeDenied, virtual_realtime_refused});
    }
    Pacer pacer(frames, config.rate);
    while (!stop.load(std::memory_order_acquire)) {
      const std::int64_t due = pacer.wait();
      // The wait can last a whole period, so `stop` is read again before any callback.
      if (stop.load(std::memory_order_acquire)) break;
      // Tested after the wait, so that a halted stream sleeps through its periods instead of
      // spinning.
      if (halted.load(std::memory_order_acquire)) continue;
      const std::int64_t delay = state->delay_ns.load(std::memory_order_relaxed);
      if (delay > 0) {
        sleep_until(due + delay);
        // A stream dropped during the delay must not hear from its callback again.
        if (stop.load(std::memory_order_acquire)) break;
      }
      // The buffer plays when the device's clock says, however late this
      // thread woke: a thread that lost the processor shifts its callback,
      // not its playback, as a hardware clock would.
      const std::int64_t now = monotonic_ns();
      // With a buffer due at 10 ms, a latency of 5 ms and a thread that woke at 13 ms, the
      // callback time is 13 ms and playback stays at 15 ms.
      const Timing timing{now, due + latency_ns};
      switch (format) {
        case SampleFormat::F32: call(f32, timing); break;
        case SampleFormat::I16: call(i16, timing); break;
        case SampleFormat::U16: call(u16, timing); break;
      }
      state->callbacks.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

namespace {

class VirtualStream final : public Stream {
 public:
  explicit VirtualStream(std::unique_ptr<Core> core) : core_(std::move(core)) {}
  // The order matters: the thread is joined before its callbacks go, and the stream leaves the
  // list before `error` is freed, because `unplug` and `inject` call it under the mutex. The
  // stream must not be destroyed from its own callbacks, as a thread cannot join itself and the
  // mutex is not recursive.
  ~VirtualStream() override {
    core_->stop.store(true, std::memory_order_release);
    if (core_->thread.joinable()) core_->thread.join();
    {
      // No scripted error reaches the callbacks once they are gone.
      std::lock_guard lock(core_->state->mutex);
      auto& streams = core_->state->streams;
      streams.erase(std::remove(streams.begin(), streams.end(), core_.get()), streams.end());
    }
    core_->data.reset();
    core_->error.reset();
  }

  vorn_base::Result<void> play() override {
    // A second `play` finds the thread running and changes nothing.
    if (core_->thread.joinable()) return {};
    Core* core = core_.get();
    // The raw pointer holds because the destructor joins the thread before `core_` is released.
    core_->thread = std::thread([core] { core->run(); });
    return {};
  }

 private:
  std::unique_ptr<Core> core_;
};

// Keeps the device's name rather than a pointer and looks it up again for each query, so a handle
// to an unplugged device answers with an error. The display name and output flag stay as they were
// when the handle was made.
class VirtualDeviceHandle final : public Device {
 public:
  VirtualDeviceHandle(std::shared_ptr<VirtualBackend::State> state, const VirtualDevice& device)
      : state_(std::move(state)), name_(device.name), id_(std::string(prefix) + device.name),
        display_(device.display_name), output_(device.output) {}

  const std::string& id() const noexcept override { return id_; }
  const std::string& name() const noexcept override { return display_; }
  bool supports_output() const noexcept override { return output_; }

  vorn_base::Result<DefaultConfig> default_output_config() const override {
    std::lock_guard lock(state_->mutex);
    const VirtualDevice* d = state_->device(name_);
    if (d == nullptr) return std::unexpected(std::string(virtual_device_gone));
    if (d->default_config_error) return std::unexpected(*d->default_config_error);
    return d->default_config;
  }

  vorn_base::Result<std::vector<OutputConfig>> output_configs() const override {
    std::lock_guard lock(state_->mutex);
    const VirtualDevice* d = state_->device(name_);
    if (d == nullptr) return std::unexpected(std::string(virtual_device_gone));
    if (d->configs_error) return std::unexpected(*d->configs_error);
    return d->configs;
  }

  vorn_base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                  std::unique_ptr<DataCallback> data,
                                                                  std::unique_ptr<ErrorCallback> error,
                                                                  std::chrono::nanoseconds timeout) override {
    auto core = std::make_unique<Core>();
    {
      std::unique_lock lock(state_->mutex);
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      // Waiting releases the mutex, so `stall_builds` can get in. The result is false only if
      // builds are still stalled at the deadline; a timeout of zero fails at once while stalled.
      if (!state_->unstalled.wait_until(lock, deadline, [&] { return !state_->stalled; })) {
        return std::unexpected(std::string(build_timed_out));
      }
      // Looked up after the wait, during which the device may have been removed.
      const VirtualDevice* d = state_->device(name_);
      if (d == nullptr) return std::unexpected(std::string(virtual_device_gone));
      if (state_->refusal && (!state_->refused_frames || state_->refused_frames == config.buffer_frames)) {
        return std::unexpected(*state_->refusal);
      }
      const OutputConfig* match = nullptr;
      for (const auto& c : d->configs) {
        if (covers(c, config, format)) {
          match = &c;
          break;
        }
      }
      const DefaultConfig& dc = d->default_config;
      const bool default_fits = dc.channels == config.channels && dc.rate == config.rate && dc.format == format;
      // The default configuration is accepted even when the list does not contain it; a listed
      // match takes precedence for the buffer range.
      if (match == nullptr && !default_fits) return std::unexpected(std::string(config_not_supported));
      const std::optional<BufferRange> range = match != nullptr ? match->buffer : dc.buffer;
      std::uint32_t frames = config.buffer_frames.value_or(d->default_buffer);
      // An explicit size outside the range is refused, while the device's own default is moved
      // into it: with a range of 1,024 to 4,096, asking for 512 fails but a default of 512 becomes
      // 1,024.
      if (config.buffer_frames && !fits(range, frames)) return std::unexpected(std::string(config_not_supported));
      if (!config.buffer_frames && range) frames = std::clamp(frames, range->min, range->max);
      if (frames == 0 || config.channels == 0) return std::unexpected(std::string(config_not_supported));
      core->frames = frames;
      core->latency_ns = d->latency_ns;
      ++state_->built;
    }
    core->state = state_;
    core->name = name_;
    core->config = config;
    core->format = format;
    core->data = std::move(data);
    core->error = std::move(error);
    // One sample per channel and frame: 480 stereo frames need 960.
    const std::size_t samples = std::size_t{core->frames} * config.channels;
    switch (format) {
      case SampleFormat::F32: core->f32.assign(samples, 0.0f); break;
      case SampleFormat::I16: core->i16.assign(samples, 0); break;
      // The midpoint is silence for unsigned samples.
      case SampleFormat::U16: core->u16.assign(samples, 32'768); break;
    }
    core->sink_scratch.assign(format == SampleFormat::F32 ? 0 : samples, 0.0f);
    // Streams of more than two channels never open the sink, so a later mono or stereo one still
    // can.
    if (config.channels <= 2) {
      std::lock_guard lock(state_->sink_mutex);
      if (!state_->sink_opened && state_->open_sink) {
        auto sink = state_->open_sink(config.rate, config.channels);
        if (!sink) return std::unexpected(std::move(sink.error()));
        state_->sink_opened = true;
        state_->sink = std::move(*sink);
        state_->sink_channels = config.channels;
      }
    }
    std::lock_guard lock(state_->mutex);
    // Moving the unique_ptr leaves the `Core` where it is, so this address stays valid.
    state_->streams.push_back(core.get());
    return std::make_unique<VirtualStream>(std::move(core));
  }

 private:
  std::shared_ptr<VirtualBackend::State> state_;
  std::string name_;
  std::string id_;
  std::string display_;
  bool output_;
};

}  // namespace

VirtualBackend::VirtualBackend(SinkOpener sink, const SchedulingCalls& scheduling)
    : state_(std::make_shared<State>(std::move(sink), scheduling)) {}

VirtualBackend::~VirtualBackend() = default;

// A scripted list error affects only this call; `default_output` and `find` go on answering.
vorn_base::Result<std::vector<std::shared_ptr<Device>>> VirtualBackend::devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->list_error) return std::unexpected(*state_->list_error);
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(state_->devices.size());
  for (const auto& d : state_->devices) out.push_back(std::make_shared<VirtualDeviceHandle>(state_, d));
  return out;
}

// Null when no default is set, when its name matches no device, or when that device has no output.
std::shared_ptr<Device> VirtualBackend::default_output() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_name) return nullptr;
  const VirtualDevice* d = state_->device(*state_->default_name);
  if (d == nullptr || !d->output) return nullptr;
  return std::make_shared<VirtualDeviceHandle>(state_, *d);
}

std::shared_ptr<Device> VirtualBackend::find(std::string_view id) {
  if (!id.starts_with(prefix)) return nullptr;
  std::lock_guard lock(state_->mutex);
  const VirtualDevice* d = state_->device(id.substr(prefix.size()));
  if (d == nullptr) return nullptr;
  return std::make_shared<VirtualDeviceHandle>(state_, *d);
}

// Streams already built are not told and keep running, unlike with `unplug`.
void VirtualBackend::set_devices(std::vector<VirtualDevice> devices) {
  std::lock_guard lock(state_->mutex);
  state_->devices = std::move(devices);
}

void VirtualBackend::add_device(VirtualDevice device) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back(std::move(device));
}

void VirtualBackend::set_default(std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  state_->default_name = std::move(name);
}

// The device leaves the list first, so new lookups fail, then its streams are halted and told. A
// data callback already under way still finishes.
void VirtualBackend::unplug(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  auto& devices = state_->devices;
  devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const VirtualDevice& d) { return d.name == name; }),
                devices.end());
  for (Core* core : state_->streams) {
    if (core->name != name) continue;
    core->halted.store(true, std::memory_order_release);
    // Runs on the caller's thread with `mutex` held, so an error callback must not call backend or
    // device methods that lock it.
    core->error->error({ErrorKind::DeviceNotAvailable, virtual_device_gone});
  }
}

// Only reports: the streams keep calling back, and ones not yet played are reached too. `text` is
// passed on as a view and must outlive any use the callback makes of it.
void VirtualBackend::inject(std::string_view name, ErrorKind kind, std::string_view text) {
  std::lock_guard lock(state_->mutex);
  for (Core* core : state_->streams) {
    if (core->name == name) core->error->error({kind, text});
  }
}

// No text lifts the refusal, whatever `frames` says.
void VirtualBackend::refuse_builds(std::optional<std::string> text, std::optional<std::uint32_t> frames) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = std::move(text);
  state_->refused_frames = frames;
}

void VirtualBackend::stall_builds(bool on) {
  {
    std::lock_guard lock(state_->mutex);
    state_->stalled = on;
  }
  // Wakes every waiting build to look at the flag again; if it is still set, they go back to
  // waiting.
  state_->unstalled.notify_all();
}

// Running streams pick this up at their next period; zero or less means no delay.
void VirtualBackend::delay_callbacks(std::int64_t ns) { state_->delay_ns.store(ns, std::memory_order_relaxed); }

void VirtualBackend::fail_list(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->list_error = std::move(text);
}

std::uint64_t VirtualBackend::builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

// Counts streams from build to destruction, whether or not they were played or have been halted.
std::size_t VirtualBackend::live_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams.size();
}

// A total over all streams of this backend, past ones included; relaxed order suffices for a count
// that publishes no other data.
std::uint64_t VirtualBackend::callbacks() const { return state_->callbacks.load(std::memory_order_relaxed); }

}  // namespace vorn_platform::audio
