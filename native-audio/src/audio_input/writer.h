// The take writer: the thread "vorn-audio-takes" that drains the record ring,
// places each block in every take being recorded and writes the takes' files,
// and the placement of captured frames on each take's own timeline.
//
// The owner (the audio tracks host's thread) holds the `Recorder`: it sends
// commands and polls events through channels and shares no lock with the
// thread. The thread owns every take; it is the record ring's only consumer,
// the only writer of `InputShared::recording` and `starts_handled`, and reads
// the rest of `InputShared` as single words. It reads time from an injected
// clock (mono_ns in the program), so tests step time instead of sleeping.
//
// `recover_partials` runs on the caller's thread and touches only files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio-render/src/rings/ring.h"
#include "base/src/result.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/wav.h"
#include "platform/src/channel.h"
#include "platform/src/clock.h"

namespace vorn_native_audio::audio_input::writer {

__extension__ using Instant = unsigned __int128;  // capture-clock nanoseconds
__extension__ using Wide = __int128;

using RecordConsumer = vorn_audio_render::ring::Consumer<capture::Block>;

struct Mono {
  std::uint8_t channel = 0;  // 0 keeps the first sample of each pair, any other the second
  friend bool operator==(const Mono&, const Mono&) = default;
};
struct Stereo {
  friend bool operator==(const Stereo&, const Stereo&) = default;
};
using Source = std::variant<Mono, Stereo>;

std::string source_text(const Source& source);
inline std::uint16_t channels_of(const Source& source) {
  return std::holds_alternative<Stereo>(source) ? 2 : 1;
}

struct TakeSpec {
  Instant start = 0;            // the instant the take's first frame belongs to
  std::string id;               // unique among the takes being recorded
  std::filesystem::path path;   // the final file; written under it + ".partial"
  std::int64_t latency = 0;     // ns: frame 0 is the input captured this long after `start`
  std::size_t track = 0;        // tracks 0 to 5 have a record gain
  Source source = Stereo{};
};

// Which captured frames belong to one take and where they go in it.
class TakeWriter {
 public:
  explicit TakeWriter(TakeSpec spec);

  // Places the block's frames; `rate` is the input's sample rate.
  void push(const capture::Block& block, std::uint32_t rate);
  // Ends the take at instant `at` (trimming what was placed past it).
  void stop(Instant at);
  // The input failed: the take takes no more blocks.
  void disconnect() noexcept;
  // Writes the placed samples and pending corrections into `file`.
  vorn_base::Result<void> flush(wav::WavWriter& file);

  // Frames per second of the input against the capture clock, once at least
  // two blocks a second or more apart were seen.
  std::optional<double> measured_input_rate() const noexcept;

  const TakeSpec& spec() const noexcept { return spec_; }
  std::uint16_t channels() const noexcept { return channels_of(spec_.source); }
  std::optional<Wide> anchor() const noexcept { return anchor_; }
  std::optional<std::uint64_t> stop_frame() const noexcept { return stop_frame_; }
  std::optional<std::uint64_t> truncate_to() const noexcept { return truncate_to_; }
  std::optional<std::uint64_t> first_frame_time() const noexcept { return first_frame_time_; }
  const std::vector<float>& pending() const noexcept { return pending_; }
  std::uint64_t placed() const noexcept { return placed_; }
  std::uint64_t padding() const noexcept { return padding_; }
  std::uint64_t gap_frames() const noexcept { return gap_frames_; }
  std::uint32_t rate() const noexcept { return rate_; }
  bool disconnected() const noexcept { return disconnected_; }
  bool done() const noexcept { return done_; }

 private:
  void fix_stop(Instant at);
  void silence(std::uint64_t frames);
  std::uint64_t capped(std::uint64_t frames) const noexcept;
  void observe(const capture::Block& block);

  std::optional<Wide> anchor_;
  std::optional<Instant> stop_at_;
  std::optional<std::uint64_t> stop_frame_;
  std::optional<std::uint64_t> truncate_to_;
  std::optional<std::uint64_t> first_frame_time_;
  TakeSpec spec_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_block_;
  double blocks_ = 0.0;
  double mean_time_ = 0.0;
  double mean_position_ = 0.0;
  double moment_time_ = 0.0;
  double moment_cross_ = 0.0;
  double span_ = 0.0;
  std::vector<float> pending_;
  std::optional<std::uint32_t> epoch_;
  std::uint64_t placed_ = 0;
  std::uint64_t padding_ = 0;
  std::uint64_t gap_frames_ = 0;
  std::uint32_t rate_ = 0;
  bool disconnected_ = false;
  bool done_ = false;
};

// Frames for a time difference at `rate`: rounded, halves away from zero, saturated.
std::int64_t frames_for(Wide nanoseconds, std::uint32_t rate) noexcept;

namespace command {
struct Start {
  TakeSpec spec;
};
struct Stop {
  Instant at = 0;  // ends the latest started take with no stop yet
};
struct Shutdown {};
}  // namespace command
using RecorderCommand = std::variant<command::Start, command::Stop, command::Shutdown>;

struct TakeReport {
  std::optional<double> measured_input_rate;
  std::optional<std::uint64_t> first_frame_time;
  std::string id;
  std::filesystem::path path;
  std::optional<std::string> error;  // for a salvaged take, the failure that cut it short
  std::uint64_t frames = 0;
  std::uint64_t padding = 0;
  std::uint64_t gap_frames = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool disconnected = false;
  bool truncated = false;
  friend bool operator==(const TakeReport&, const TakeReport&) = default;
};

namespace event {
struct Started {
  std::string id;
};
struct Progress {
  std::string id;
  std::uint64_t frames = 0;
};
struct Gap {
  std::string id;
  std::uint64_t added = 0;
  std::uint64_t total = 0;
};
struct Finished {
  TakeReport report;
};
struct Failed {
  std::string id;
  std::string message;
};
}  // namespace event
using RecorderEvent = std::variant<event::Started, event::Progress, event::Gap, event::Finished, event::Failed>;

inline constexpr std::uint64_t tick_ns = 3'000'000;
inline constexpr std::uint64_t progress_ns = 250'000'000;
inline constexpr std::uint64_t stop_wait_ns = 1'000'000'000;

class Recorder {
 public:
  // Starts "vorn-audio-takes" on the record ring. `clock` defaults to mono_ns.
  static vorn_base::Result<Recorder> spawn(RecordConsumer blocks, std::shared_ptr<capture::InputShared> shared,
                                           std::shared_ptr<const vorn_platform::Clock> clock = nullptr);

  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) = delete;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Shuts the thread down in order: every take is finished before this returns.
  ~Recorder();

  vorn_base::Result<void> send(RecorderCommand command);
  std::optional<RecorderEvent> try_event() { return events_->try_receive(); }
  std::optional<RecorderEvent> event_for(std::chrono::milliseconds timeout) { return events_->receive_for(timeout); }

 private:
  Recorder(std::shared_ptr<vorn_platform::Channel<RecorderCommand>> commands,
           std::shared_ptr<vorn_platform::Channel<RecorderEvent>> events, std::thread thread) noexcept;

  std::shared_ptr<vorn_platform::Channel<RecorderCommand>> commands_;
  std::shared_ptr<vorn_platform::Channel<RecorderEvent>> events_;
  std::thread thread_;
};

// Bytes free to the user on the volume holding `path`; none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);
// Tests stand in for the file system's answer; null restores it.
using FreeBytesHook = std::optional<std::uint64_t> (*)(const std::filesystem::path&);
void set_free_bytes_hook(FreeBytesHook hook) noexcept;

// Repairs the ".wav.partial" leftovers of `folder` a crash left behind, apart
// from those of `leave_alone` and any touched in the last 3 seconds; one
// report per repaired take, in the order of their paths. Never fails.
std::vector<TakeReport> recover_partials(const std::filesystem::path& folder,
                                         const std::vector<std::string>& leave_alone);

}  // namespace vorn_native_audio::audio_input::writer
