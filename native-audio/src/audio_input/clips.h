// Recorded takes played back as clips: whole takes in memory at the output
// rate, started on one of the six tracks at exact output frames.
//
// Two halves joined by two single-producer single-consumer rings. `ClipControl`
// is used only by the control thread: it keeps the books of 256 slots and a
// memory budget, and sends commands. `ClipPlayer` is used only by the thread
// that renders (the output callback, or the bounce thread): it mixes up to 16
// voices into six track buffers. Sample memory reaches the player inside a
// `Load` and comes back through the return ring, so the render side never
// allocates or frees: each buffer belongs to exactly one side at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio-render/src/rings/ring.h"
#include "base/src/frame.h"
#include "base/src/realtime.h"
#include "base/src/result.h"

namespace vorn_native_audio::audio_input::clips {

inline constexpr std::size_t slot_count = 256;
inline constexpr std::size_t voice_count = 16;
inline constexpr std::size_t track_count = 6;
inline constexpr std::size_t max_block = 4'096;
inline constexpr std::size_t command_capacity = 256;
inline constexpr std::size_t return_capacity = 512;
// An install needs more free command places than this, so that plays and stops always fit.
inline constexpr std::size_t install_reserve = 32;
inline constexpr std::uint64_t default_budget = std::uint64_t{1} << 31;
// Loads that met an occupied slot while the return ring was full, held until it has room.
inline constexpr std::size_t kept_capacity = 8;

struct Status {
  std::atomic<std::uint64_t> playing{0};  // voices active after the latest render
  std::atomic<std::uint64_t> refused{0};  // plays that found every voice busy
};

struct ClipHandle {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const ClipHandle&, const ClipHandle&) = default;
};

struct Load {
  std::uint16_t channels = 0;
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  std::vector<float> samples;
};
struct Unload {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
};
struct Play {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  std::uint64_t voice = 0;
  std::uint64_t track = 0;
  std::int64_t offset = 0;  // the output frame at which the clip's frame 0 sounds
  std::uint64_t start = 0;  // the voice sounds in [start, end)
  std::uint64_t end = 0;
};
struct Stop {
  std::uint64_t voice = 0;
  std::uint64_t at = 0;
};
struct StopAll {
  std::uint64_t at = 0;
};
using Command = std::variant<Load, Unload, Play, Stop, StopAll>;

// A buffer on its way back to the control side to be freed.
struct Returned {
  std::uint64_t slot = 0;
  std::vector<float> samples;
};

namespace slot {
struct Free {};
struct Installed {
  std::uint64_t generation = 0;
  std::uint64_t bytes = 0;
};
struct Releasing {
  std::uint64_t bytes = 0;
};
}  // namespace slot
using Slot = std::variant<slot::Free, slot::Installed, slot::Releasing>;

enum class Refusal { accepted, no_free_slot, over_budget, busy };
// The sentence a refusal shows; empty for `accepted`.
std::string refusal_text(Refusal r);

class ClipControl {
 public:
  ClipControl(vorn_audio_render::ring::Producer<Command> commands,
              vorn_audio_render::ring::Consumer<Returned> returned, std::shared_ptr<Status> status);

  vorn_base::Result<ClipHandle> install(std::vector<float> samples, std::uint16_t channels);
  // Whether an install of `samples` samples would be refused now; frees what came back first.
  Refusal refusal(std::uint64_t samples);
  vorn_base::Result<void> play(ClipHandle clip, std::uint64_t voice, std::uint64_t track,
                               std::int64_t offset, std::uint64_t start, std::uint64_t end);
  vorn_base::Result<void> unload(std::uint64_t slot, std::uint64_t generation);
  vorn_base::Result<void> send(Command command);

  void set_budget(std::uint64_t bytes) noexcept { budget_ = bytes; }
  std::uint64_t budget() const noexcept { return budget_; }
  const Slot& slot(std::size_t index) const { return slots_.at(index); }
  const Status& status() const noexcept { return *status_; }
  // Buffers the player gave back and this side freed.
  std::uint64_t buffers_returned() const noexcept { return buffers_returned_; }

 private:
  void drain();
  vorn_base::Result<void> check_installed(std::uint64_t slot, std::uint64_t generation) const;

  vorn_audio_render::ring::Producer<Command> commands_;
  vorn_audio_render::ring::Consumer<Returned> returned_;
  std::array<Slot, slot_count> slots_{};
  std::shared_ptr<Status> status_;
  std::uint64_t next_generation_ = 1;
  std::uint64_t budget_ = default_budget;
  std::uint64_t buffers_returned_ = 0;
};

class ClipPlayer {
 public:
  ClipPlayer(vorn_audio_render::ring::Consumer<Command> commands,
             vorn_audio_render::ring::Producer<Returned> returned, std::shared_ptr<Status> status,
             std::uint32_t output_rate);

  // Applies every queued command, then mixes the block [position, position +
  // min(frames, 4,096)) into the six track buffers (cleared first, each at
  // least that long); `wrote` tells which tracks got clip audio. With 0 frames
  // it only applies commands, drops ended voices and returns released clips.
  void render(std::uint64_t position, std::size_t frames,
              const std::array<vorn_base::Frames, track_count>& tracks,
              std::array<bool, track_count>& wrote) noexcept VORN_NONBLOCKING;

  std::uint64_t fade() const noexcept { return fade_; }
  const Status& status() const noexcept { return *status_; }

 private:
  struct Clip {
    std::vector<float> samples;
    std::uint64_t channels = 1;
    std::uint64_t frames = 0;
    std::uint64_t generation = 0;
    bool releasing = false;
  };
  struct Voice {
    std::uint64_t voice = 0;
    std::uint64_t slot = 0;
    std::uint64_t generation = 0;
    std::uint64_t track = 0;
    std::int64_t offset = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool fade_in = false;
    bool fade_out = false;
  };

  void apply(Command& command, std::uint64_t p) noexcept;
  void give_back(std::uint64_t slot, std::vector<float>& samples) noexcept;
  void end_at(Voice& v, std::uint64_t at) noexcept;
  void mix(const Voice& v, const Clip& clip, std::uint64_t first, std::uint64_t last,
           std::uint64_t p, vorn_base::Frames out) const noexcept;

  std::array<std::optional<Voice>, voice_count> voices_{};
  vorn_audio_render::ring::Consumer<Command> commands_;
  vorn_audio_render::ring::Producer<Returned> returned_;
  std::array<std::optional<Clip>, slot_count> clips_{};
  std::shared_ptr<Status> status_;
  std::uint64_t releasing_ = 0;
  std::uint64_t fade_ = 1;
  std::array<std::optional<Returned>, kept_capacity> kept_{};
};

struct ClipChannel {
  ClipControl control;
  ClipPlayer player;
};

// Both halves for one output sample rate.
ClipChannel clip_channel(std::uint32_t output_rate);

}  // namespace vorn_native_audio::audio_input::clips
