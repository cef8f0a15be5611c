// The output worker's view of the platform's output devices: `Native` finds a
// device (a chosen one or the system default), picks a stream configuration
// at the session rate, opens and starts the stream with the callbacks of
// stream.h, and answers a `Prepared` stream, through which the worker lends
// the one renderer to the stream's callback and takes it back.
//
// Threads: everything here runs on the output worker thread, except
// `output_devices`, which the output chooser calls on a task of its own. A
// `Prepared` shares with its callbacks only the `detach` flag, the notices,
// the lease ring and the return ring; while a lease is in the ring or held by
// the callback, nothing here touches the renderer.
//
// Identifiers from outside reach the device layer only when they name a
// listed device or the default: the layer never opens a PCM of a page's making.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/result.h"
#include "native-audio/src/device/buffers.h"
#include "native-audio/src/device/notices.h"
#include "native-audio/src/device/stream.h"
#include "platform/src/audio/device.h"
#include "platform/src/audio/virtual_backend.h"

namespace vorn_native_audio::device {

// An open output as the worker describes it.
struct OutputInfo {
  std::string name;
  std::string sample_format;                  // "F32", "I16" or "U16"
  std::optional<std::uint32_t> buffer_frames;  // frames per callback, once known
  std::optional<std::uint32_t> buffer;         // the fixed size opened with; none: the device's default
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 2;
  friend bool operator==(const OutputInfo&, const OutputInfo&) = default;
};

// One entry of the output chooser's list.
struct OutputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

inline constexpr std::size_t max_output_devices = 128;

// The device layer the program plays through (platform/src/audio/system.h),
// the virtual device's sink being the WAV file `VORN_VIRTUAL_OUTPUT_WAV`
// names.
std::shared_ptr<vorn_platform::audio::Backend> system_layer();
// The virtual device's sink as a float WAV file at `path`, made by the first
// stream over any regular file there; where it cannot be written the stream
// is refused with a sentence naming it.
vorn_platform::audio::SinkOpener wav_sink(std::filesystem::path path);

// The devices that play, at most 128, as the output chooser shows them.
vorn_base::Result<std::vector<OutputDevice>> output_devices(vorn_platform::audio::Backend& layer);

// The texts of a refused output.
inline constexpr std::string_view invalid_identity = "Invalid output device identity.";
inline constexpr std::string_view no_longer_connected = "This output device is no longer connected.";
inline constexpr std::string_view no_system_output = "No system output device is connected.";
inline constexpr std::string_view no_session_rate =
    "This output does not support the session sample rate. Your current output is unchanged.";
inline constexpr std::string_view unsupported_channels = "Unsupported output channel count.";

// The configuration a stream opens with.
struct ChosenConfig {
  std::uint16_t channels = 2;
  vorn_platform::audio::SampleFormat format = vorn_platform::audio::SampleFormat::F32;
  std::optional<vorn_platform::audio::BufferRange> buffer;
  friend bool operator==(const ChosenConfig&, const ChosenConfig&) = default;
};

// The device's default configuration when it runs at `rate` in a format we
// play, else the first listed one that covers `rate`; `configs` is read only
// when needed.
vorn_base::Result<ChosenConfig> choose_config(const vorn_platform::audio::Device& device, std::uint32_t rate);


// A stream opened and started; the renderer goes to its callback by `attach`
// and comes back by `detach` or `close`. Destroying it closes it, and a
// renderer that then comes back is destroyed: the worker detaches or closes
// a stream that may hold the renderer first.
template <class G>
class Prepared {
 public:
  using Renderer = typename G::Renderer;

  Prepared(OutputInfo info, output_worker::BuiltStream<G> built) noexcept
      : info_(std::move(info)), notices_(std::move(built.notices)), detach_(std::move(built.detach)),
        stream_(std::move(built.stream)), leases_(std::move(built.leases)) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { (void)close(); }

  const OutputInfo& info() const noexcept { return info_; }
  OutputInfo& info() noexcept { return info_; }
  const std::shared_ptr<StreamNotices>& notices() const noexcept { return notices_; }
  bool binding() const noexcept { return binding_; }
  bool lent() const noexcept { return returned_.has_value(); }

  // Lends the renderer to the stream's callback; refused (the slot still
  // full, or the callback gone), the renderer comes straight back.
  std::optional<Renderer> attach(Renderer renderer) {
    binding_ = G::bind_workers(renderer);
    detach_->store(false, std::memory_order_release);
    auto [lease, returned] = G::lend(std::move(renderer));
    if (!leases_ || leases_->consumer_gone() || !leases_->push(lease)) {
      { auto dropped = std::move(lease); }
      auto back = G::reclaim(returned);
      VORN_INVARIANT(back.has_value(), "a refused lease did not return its renderer at once");
      binding_ = false;
      return std::move(*back);
    }
    returned_.emplace(std::move(returned));
    notices_->attached.store(true, std::memory_order_release);
    return std::nullopt;
  }

  // Takes the renderer back and leaves the stream playing silence; a
  // renderer that does not come back in time falls back to `close`.
  vorn_base::Result<std::optional<Renderer>> detach() {
    if (!returned_) return std::optional<Renderer>();
    detach_->store(true, std::memory_order_release);
    auto back = G::reclaim(*returned_);
    if (!back) return close();
    returned_.reset();
    binding_ = false;
    notices_->attached.store(false, std::memory_order_release);
    return std::optional<Renderer>(std::move(*back));
  }

  // Stops the stream for good and takes back a lent renderer.
  vorn_base::Result<std::optional<Renderer>> close() {
    notices_->attached.store(false, std::memory_order_release);
    leases_.reset();
    stream_.reset();
    if (!returned_) return std::optional<Renderer>();
    auto returned = std::move(*returned_);
    returned_.reset();
    auto back = G::reclaim(returned);
    if (!back) return std::unexpected(std::move(back.error()));
    binding_ = false;
    G::unbind_workers(*back);
    return std::optional<Renderer>(std::move(*back));
  }

 private:
  OutputInfo info_;
  std::shared_ptr<StreamNotices> notices_;
  std::shared_ptr<std::atomic<bool>> detach_;
  std::unique_ptr<vorn_platform::audio::Stream> stream_;
  // A device's audio workgroup: Linux has none, so the track workers of an
  // attached renderer run outside any.
  bool binding_ = false;
  std::optional<vorn_audio_render::ring::Producer<typename G::Lease>> leases_;
  std::optional<typename G::Returned> returned_;
};

// A device's audio workgroup, which the renderer's track workers would join:
// Linux schedules no such groups, so there is none.
inline std::nullptr_t device_group(const vorn_platform::audio::Device&) noexcept { return nullptr; }

namespace output_worker {

// The output worker's device work.
template <class G>
class Backend {
 public:
  virtual ~Backend() = default;
  // The display name of the system default output; none when there is none.
  virtual std::optional<std::string> default_name() = 0;
  virtual vorn_base::Result<std::unique_ptr<Prepared<G>>> prepare(std::optional<std::string_view> id,
                                                                   std::uint32_t rate, std::uint32_t buffer) = 0;
  // Whether the chosen device (by identifier, else the default by its display name) is still there.
  virtual bool connected(std::optional<std::string_view> id, std::string_view name) = 0;
};

}  // namespace output_worker

// The one backend: the platform's device layer.
template <class G>
class Native final : public output_worker::Backend<G> {
 public:
  Native(std::shared_ptr<vorn_platform::audio::Backend> layer, typename G::Context context,
         output_worker::RenderMode mode, const vorn_platform::Clock* clock = nullptr)
      : layer_(std::move(layer)), context_(std::move(context)), mode_(mode), clock_(clock) {}

  std::optional<std::string> default_name() override {
    auto device = layer_->default_output();
    if (device == nullptr) return std::nullopt;
    return device->name();
  }

  vorn_base::Result<std::unique_ptr<Prepared<G>>> prepare(std::optional<std::string_view> id, std::uint32_t rate,
                                                          std::uint32_t buffer) override {
    std::shared_ptr<vorn_platform::audio::Device> device;
    if (id) {
      if (!vorn_platform::audio::parses_as_device_id(*id)) return std::unexpected(std::string(invalid_identity));
      device = layer_->find(*id);
      if (device == nullptr) return std::unexpected(std::string(no_longer_connected));
    } else {
      device = layer_->default_output();
      if (device == nullptr) return std::unexpected(std::string(no_system_output));
    }
    VORN_TRY(config, choose_config(*device, rate));
    const InputBuffer size = buffer_size_for(config.buffer, buffer, rate);
    output_worker::StreamPlan<G> plan{device, config.channels, rate, config.format, context_, mode_, clock_};
    BufferRequest request;
    if (size.fits) request.fixed = size.frames;
    // A fixed size the device refuses is asked once more as the device's own.
    auto built = open_with_buffer(request, [&](BufferRequest r) { return output_worker::build_stream(plan, r.fixed); });
    if (!built) return std::unexpected(std::move(built.error()));
    const std::optional<std::uint32_t> fixed = built->used.fixed;
    OutputInfo info{device->name(), std::string(vorn_platform::audio::format_name(config.format)), fixed, fixed,
                    rate, config.channels};
    return std::make_unique<Prepared<G>>(std::move(info), std::move(built->stream));
  }

  bool connected(std::optional<std::string_view> id, std::string_view name) override {
    if (id) return vorn_platform::audio::parses_as_device_id(*id) && layer_->find(*id) != nullptr;
    auto devices = layer_->devices();
    if (!devices) return true;
    for (const auto& d : *devices) {
      if (d->supports_output() && d->name() == name) return true;
    }
    return false;
  }

  vorn_platform::audio::Backend& layer() noexcept { return *layer_; }

 private:
  std::shared_ptr<vorn_platform::audio::Backend> layer_;
  typename G::Context context_;
  output_worker::RenderMode mode_;
  const vorn_platform::Clock* clock_;
};

}  // namespace vorn_native_audio::device
