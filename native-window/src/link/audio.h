// Link Audio: the output mix, as the host's audio tap copies it, sent to the
// Link peers through the sink "Mix". Each switch-on starts one thread
// "vorn-send-mix" that owns the tap's packets and the sink; it places every
// packet on the Link timeline by its age and ends by itself once `stop` is
// set, tearing its sink down before a newer send of the same instance can
// make one (the instance's lock).
//
// `Counters` is shared: the session thread sets `stop` and reads the rest
// for its report; the send thread writes `frames`, `dropped` and
// `last_sent`, which the report may read slightly late. The send thread
// allocates nothing per packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/src/result.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-window/src/link/sdk.h"

namespace vorn_native_window::link::audio {

using vorn_native_audio::audio_send::Packet;

// The start's failure: "Couldn’t start Link Audio. " and the reason.
inline constexpr const char* start_failed = "Couldn’t start Link Audio. ";
inline constexpr const char* no_link_audio = "This system's Link library has no audio sharing.";
// A packet older than this, or further ahead than `max_lead_ns`, is dropped.
inline constexpr std::int64_t max_age_ns = 50'000'000;
inline constexpr std::int64_t max_lead_ns = 500'000'000;
// The report calls the send live until this long after its last buffer.
inline constexpr std::uint64_t sending_ns = 300'000'000;

struct Counters {
  std::atomic<std::uint64_t> frames{0};     // stereo frames committed
  std::atomic<std::uint64_t> dropped{0};    // the tap's plus those too early or too late, saturating
  std::atomic<std::uint64_t> last_sent{0};  // `mono_ns` of the last commit; 0 before the first
  std::atomic<bool> stop{false};            // once set, nothing more is committed
};

// Whether a buffer went out less than 0.3 s before `now_ns`.
bool sending(const Counters& counters, std::uint64_t now_ns) noexcept;

// Where the send thread takes its packets and its `mono_ns`: the host's tap,
// or a test's script. Send thread only once the send has started.
class Source {
 public:
  virtual ~Source() = default;
  // The oldest packet waiting, none when there is none.
  virtual std::optional<Packet> pop() noexcept = 0;
  // Frames the source itself dropped so far (saturating).
  virtual std::uint64_t dropped() const noexcept = 0;
  virtual std::uint64_t now_ns() const noexcept = 0;
};

// The host's audio tap as a source.
class TapSource final : public Source {
 public:
  explicit TapSource(vorn_native_audio::audio_send::AudioTap tap) noexcept : tap_(std::move(tap)) {}
  std::optional<Packet> pop() noexcept override { return tap_.pop(); }
  std::uint64_t dropped() const noexcept override { return tap_.dropped(); }
  std::uint64_t now_ns() const noexcept override;

 private:
  vorn_native_audio::audio_send::AudioTap tap_;
};

// The host's answer to enabling its tap, as the send takes it.
vorn_base::Result<std::unique_ptr<Source>> tap_source(
    vorn_base::Result<vorn_native_audio::audio_send::AudioTap> tap);

class SendMix {
 public:
  // Enables Link Audio on the instance and starts the send thread with the
  // source; the send's counters, or "Couldn’t start Link Audio. {}" with the
  // reason (a library without Link Audio is refused before anything starts).
  static vorn_base::Result<std::shared_ptr<Counters>> start(std::shared_ptr<sdk::AblLink> instance,
                                                            std::unique_ptr<Source> source, double quantum);
};

}  // namespace vorn_native_window::link::audio
