// What other threads read of `vorn-control` without asking it: the status
// record it replaces whole in its tick, and the visual inbox, the reading
// end of the host's bounded visual channel with the receipts of what came.
//
// Threads: the control thread writes the status and is the only sender of
// visual events; any thread holding a `Handle` copies the status or drains
// the inbox. Each has its own mutex; nothing here holds both. A holder that
// throws unlocks (scoped guards), so the records stay readable after it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/midi_input/records.h"
#include "native-window/src/persistence/persistence.h"
#include "native-window/src/store_host/objects.h"
#include "native-window/src/view/health.h"
#include "native-window/src/view/host.h"
#include "native-window/src/view/lifecycle.h"
#include "native-window/src/view/outputs.h"
#include "native-window/src/view/visuals.h"

namespace vorn_native_audio::control::visuals {
class Receiver;
}

namespace vorn_native_window::session {

inline constexpr std::size_t visual_capacity = 4096;
inline constexpr std::uint32_t lowest_visual_rate = 8000;
inline constexpr std::uint32_t highest_visual_rate = 192000;

struct Status {
  std::optional<view::AudioPressure> audio_pressure;
  std::optional<view::HostSnapshot> host;
  // The session store's readout, as its host publishes it.
  std::optional<store_host::SessionSnapshot> store;
  vorn_core::midi_input::NativeState midi;
  std::optional<std::string> error;
  persistence::StorageStatus storage{.error = {}, .notice = {}, .label = persistence::label::session_only};
  std::optional<view::OutputState> output;
  // The output guard's mutes; none before the device opens.
  std::optional<view::OutputMutes> mutes;
  bool running = false;
  bool done = false;
  bool monitor = false;
  bool hard_muted = false;
  bool midi_out_enabled = false;
  bool link_audio_enabled = false;
};

struct VisualReceipts {
  std::uint64_t resets = 0;
  std::uint64_t dropped = 0;
  std::uint64_t received = 0;
  std::uint64_t voice_on = 0;
  std::uint64_t voice_off = 0;
  std::uint64_t light_on = 0;
  std::uint64_t light_off = 0;
  std::uint64_t moves = 0;
  std::uint64_t last_sequence = 0;
  std::optional<std::uint64_t> last_audio_frame;
  std::optional<double> last_control_seconds;
  bool producer_closed = false;
  std::optional<std::string> fault;

  // The thirteen keys in their order.
  vorn_base::json::Value value() const;
};

struct VisualBatch {
  std::vector<view::VisualEvent> events;
  VisualReceipts receipts;
};

// The reading end and its receipts. Draining checks the order the host
// promises (no gap in the numbering, clocks that never go back, a sane
// rate); the first break faults the inbox for good. Each event is read as
// the page's as it drains.
class VisualInbox {
 public:
  explicit VisualInbox(vorn_native_audio::control::visuals::Receiver receiver);
  VisualInbox(const VisualInbox&) = delete;
  VisualInbox& operator=(const VisualInbox&) = delete;
  ~VisualInbox();

  // At most `visual_capacity` events; fails the lifecycle on a fault.
  VisualBatch take(view::lifecycle::Lifecycle& lifecycle);
  VisualReceipts receipts() const;

 private:
  mutable std::mutex mutex_;
  // The host's channel, which only the session's own code names.
  std::unique_ptr<vorn_native_audio::control::visuals::Receiver> receiver_;
  VisualReceipts receipts_;
  // The last batch's size: a busy page gets its room at once, an idle one
  // little.
  std::size_t last_batch_ = 0;
};

// The status record behind its mutex.
class StatusCell {
 public:
  // A copy; `done` from the lifecycle, never from the stored record.
  Status snapshot(const view::lifecycle::Lifecycle& lifecycle) const;
  void replace(Status status);
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(status_);
  }

 private:
  mutable std::mutex mutex_;
  Status status_;
};

}  // namespace vorn_native_window::session
