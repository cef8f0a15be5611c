// The file-fed virtual input: plays a decoded WAV file into the capture side
// from its own thread, `vorn-virtual-input`, in chunks, paced by the output
// device's clock anchor and delivered a fixed latency after each chunk's last
// frame, optionally running fast or slow by a clock error in parts per
// million. The capture side cannot tell it from a device: it holds the
// processor through an `InputLease` and hands it back when it stops.
//
// Threads: the thread owns the `VirtualInput` and the lent processor; it
// shares only the stop flag and the anchor. After preparation nothing here
// allocates: each chunk is copied into a scratch buffer made by `create`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/result.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_audio::audio_input::virtual_input {

inline constexpr std::size_t max_chunk = 8'192;
inline constexpr std::uint16_t max_channels = 8;
inline constexpr std::uint64_t opened_chunk = 256;

struct VirtualConfig {
  std::uint64_t latency_ns = 0;
  double ppm = 0.0;
  std::uint64_t chunk = opened_chunk;
};

// The input latency a variable's text asks for: milliseconds, 5 when absent
// or unusable, clamped to 0 … 500, as nanoseconds (truncated).
std::uint64_t latency_from(std::optional<std::string_view> text) noexcept;
// The clock error a variable's text asks for: parts per million, 0 when
// absent or unusable, clamped to -1000 … 1000.
double ppm_from(std::optional<std::string_view> text) noexcept;

class VirtualInput {
 public:
  static vorn_base::Result<VirtualInput> create(vorn_audio_assets::wav::Wav wav, const VirtualConfig& config);

  // Delivers every chunk due by `now_ns` on the output device's clock.
  void pull_until(std::uint64_t now_ns, capture::InputProcessor& processor) noexcept;

  std::uint64_t next_frame() const noexcept { return next_frame_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint16_t channels() const noexcept { return channels_; }
  std::uint64_t chunk() const noexcept { return chunk_; }
  // The instant of the file's frame 0 on the output device's clock, once the
  // first pull fixed it.
  std::optional<double> origin() const noexcept { return origin_; }

 private:
  VirtualInput() = default;

  std::vector<float> samples_;
  std::uint64_t frames_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::optional<double> origin_;
  std::vector<float> scratch_;
  double latency_ns_ = 0.0;
  double frame_ns_ = 0.0;
  std::uint64_t chunk_ = 1;
  std::uint64_t next_frame_ = 0;
};

class VirtualHandle {
 public:
  // What the origin holds before the first pull.
  static constexpr std::uint64_t no_origin = ~std::uint64_t{0};

  // Where the running input's file began: the origin (`VirtualInput::origin`,
  // in whole nanoseconds) and the output anchor the first pull read it from.
  // The thread stores the anchor once, then the instant; any thread reads.
  struct Origin {
    std::atomic<std::uint64_t> ns{no_origin};
    clock::AnchorCell anchor;
  };

  VirtualHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const Origin> origin, std::thread thread,
                std::shared_ptr<std::optional<VirtualInput>> result) noexcept;
  VirtualHandle(VirtualHandle&&) noexcept = default;
  VirtualHandle& operator=(VirtualHandle&&) noexcept;
  VirtualHandle(const VirtualHandle&) = delete;
  VirtualHandle& operator=(const VirtualHandle&) = delete;
  ~VirtualHandle();

  // Stops the thread, waits for it and gives its input back; none when the
  // thread ended on a fault or was already waited for.
  std::optional<VirtualInput> stop();

  // The running input's origin and the anchor it was read through; none
  // before its first pull.
  struct Began {
    std::uint64_t origin_ns = 0;
    clock::Anchor anchor;
  };
  std::optional<Began> began() const noexcept;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<const Origin> origin_;
  std::thread thread_;
  std::shared_ptr<std::optional<VirtualInput>> result_;
};

// Starts `vorn-virtual-input`; "Start virtual input: " and the system's text
// when no thread starts (the lease then hands the processor back).
vorn_base::Result<VirtualHandle> spawn_virtual_input(VirtualInput input, capture::InputLease lease,
                                                     std::shared_ptr<const clock::AnchorCell> anchor);

}  // namespace vorn_native_audio::audio_input::virtual_input
