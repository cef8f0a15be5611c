// The only way into `vorn-control` from any other thread. A `Handle` is a
// small value every user copies: the sending end of the bounded command
// channel, and shared references to the lifecycle, the release-player flag,
// the arrangement-load control, the published status and the visual inbox.
//
// Played gestures must reach the control thread quickly or be dropped in a
// way the player can live with: on a full queue a sounding gesture is
// skipped at once, a release turns into the release-player flag, and only
// other commands retry, every 1 ms for at most 750 ms. Requests carry a
// one-slot reply whose receiving end they return; the caller waits on it as
// long as it chooses.
//
// Threads: every operation is safe from any thread at once. Only the
// arrangement-load operations take a lock (the load control's), and the
// load request sends while holding it; the admission loop sleeps holding
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "native-window/src/loop_load/control.h"
#include "native-window/src/session/command.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/loop.h"
#include "native-window/src/view/outputs.h"
#include "native-window/src/view/lifecycle.h"
#include "platform/src/channel.h"
#include "platform/src/wake.h"

namespace vorn_native_window::session {

inline constexpr std::size_t command_capacity = 128;
inline constexpr std::chrono::nanoseconds admission_deadline = std::chrono::milliseconds(750);
inline constexpr std::chrono::nanoseconds longest_age = std::chrono::seconds(1);

namespace text {
inline constexpr std::string_view closing = "The native session is closing.";
inline constexpr std::string_view starting = "The native session is still starting.";
inline constexpr std::string_view closed = "The native session has closed.";
inline constexpr std::string_view skipped = "VORN is busy for a moment; that gesture was skipped.";
inline constexpr std::string_view busy = "VORN is busy for a moment. Try that again.";
}  // namespace text

// The park of the control thread: after each successful send the sender
// wakes it, once the thread has said it is there.
// The wake is shared so the MIDI ports can ring it for an input packet.
struct Park {
  std::shared_ptr<vorn_platform::Wake> wake = std::make_shared<vorn_platform::Wake>();
  std::atomic<bool> started{false};
};

// What one queue attempt did.
enum class Sent : std::uint8_t { sent, full, closed };

// The sending half of the command channel.
class Commands {
 public:
  Commands(vorn_platform::Sender<Received> sender, std::shared_ptr<Park> park)
      : sender_(std::move(sender)), park_(std::move(park)) {}

  // One attempt: the stamp is the clock less the age (capped at 1 s, a
  // negative one counting as 0), or 0. On "full" the command stays with the
  // caller; on "closed" it is dropped.
  Sent try_send_aged(Command& command, std::chrono::nanoseconds age) const;
  Sent try_send_aged_at(Command& command, std::chrono::nanoseconds age, std::uint64_t now_ns) const;
  Commands without_sender() const { return Commands({}, park_); }

 private:
  vorn_platform::Sender<Received> sender_;
  std::shared_ptr<Park> park_;
};

// The receiving half, owned by the control thread.
class Inbox {
 public:
  Inbox(vorn_platform::Receiver<Received> receiver, std::shared_ptr<Park> park)
      : receiver_(std::move(receiver)), park_(std::move(park)) {}
  std::optional<Received> try_receive() { return receiver_.try_receive(); }
  // Every sender gone and nothing left.
  bool finished() const { return receiver_.finished(); }
  Park& park() noexcept { return *park_; }
  void close() { receiver_.close(); }

 private:
  vorn_platform::Receiver<Received> receiver_;
  std::shared_ptr<Park> park_;
};

// The records the handle and the thread share.
struct Shared {
  explicit Shared(vorn_native_audio::control::visuals::Receiver visuals);
  std::atomic<bool> release_player{false};
  std::mutex load_mutex;
  loop_load::Control loop_load;
  StatusCell status;
  VisualInbox visual_inbox;
  // The recording the control thread leaves at its shutdown, for the join.
  std::mutex capture_mutex;
  std::vector<vorn_base::Frame> capture;
  std::uint32_t capture_rate = 0;
};

template <class T>
using Requested = vorn_base::Result<Answer<T>>;

class Handle {
 public:
  Handle(Commands commands, view::lifecycle::Lifecycle lifecycle, std::shared_ptr<Shared> shared)
      : commands_(std::move(commands)), lifecycle_(std::move(lifecycle)), shared_(std::move(shared)) {}

  // A fresh channel of 128 commands, its inbox, and the shared records
  // around the given visual receiver: for whoever makes a session, whose
  // code names the host's channel.
  static std::pair<Handle, Inbox> make(view::lifecycle::Lifecycle lifecycle,
                                       vorn_native_audio::control::visuals::Receiver visuals);

  // The same shared records without a sending end, for the control thread:
  // the channel must close when the last other holder goes.
  Handle without_sender() const { return Handle(commands_.without_sender(), lifecycle_, shared_); }

  // Played gestures and plain commands.
  vorn_base::Result<> try_send_played(Command command, std::chrono::nanoseconds age) const;
  vorn_base::Result<> try_send(Command command) const { return try_send_played(std::move(command), {}); }
  void send(Command command) const;
  void close() const;
  void release_player() const noexcept { shared_->release_player.store(true, std::memory_order_release); }
  vorn_base::Result<> require_playing() const;

  // The admission of one command: output cut for a stop, then sends until
  // sent, refused or the deadline (below one second) passes.
  vorn_base::Result<> admit_aged(Command command, std::chrono::nanoseconds deadline,
                                 std::chrono::nanoseconds age) const;

  // Requests.
  Requested<vorn_base::json::Value> request_link(LinkSetting setting) const;
  Requested<std::shared_ptr<const vorn_core::rack::RackState>> request_rack(vorn_core::rack::RackAction action,
                                                                            std::optional<std::uint64_t> gesture) const;
  Requested<void> request_save() const;
  Requested<void> request_close_save() const;
  Requested<SoundView> request_sound(SoundAction action) const;
  Requested<RecallResult> request_recall(vorn_core::recall::RecallAction action) const;
  Requested<DrumAnswer> request_drum_at(vorn_core::drum_machine::DrumEdit edit, std::optional<std::uint64_t> gesture,
                                        std::optional<std::uint64_t> expected_revision) const;
  Requested<DrumAnswer> request_drum(vorn_core::drum_machine::DrumEdit edit,
                                     std::optional<std::uint64_t> gesture) const;
  vorn_base::Result<vorn_platform::ReplyReceiver<std::optional<Peaks>>> request_audio_peaks(
      std::string id) const;
  Requested<DrumSampleReceipt> request_drum_sample(DrumSampleAction action) const;
  Requested<NoteActionResult> request_note_action(std::uint64_t revision,
                                                        vorn_core::timeline_notes::commands::NoteAction action) const;
  Requested<void> request_output_test() const;
  Requested<SavedSound> request_saved_sound(std::size_t track) const;
  Requested<CapturedLoop> request_loop_capture() const;
  // The arrangement for a MIDI export, as it stands at `revision`.
  Requested<view::LoopSnapshot> request_export_midi(std::uint64_t revision) const;
  Requested<CapturedMusic> request_music_capture() const;
  // Asks the output worker to reopen at a buffer of `frames`, or to play
  // through `id` (none: the system default).
  vorn_base::Result<view::OutputReply> request_output_buffer(std::uint32_t frames) const;
  vorn_base::Result<view::OutputReply> request_output_select(std::optional<std::string> id) const;
  Requested<std::vector<std::uint32_t>> request_leave_instrument(std::string id) const;
  Requested<loop_load::LoopLoadReceipt> request_loop_load(std::uint64_t generation, loop_load::Prepared prepared,
                                                     loop_load::LoopLoadGuard guard) const;

  // Arrangement loads.
  vorn_base::Result<std::uint64_t> reserve_loop_load(std::string_view identity) const;
  bool cancel_loop_load(std::optional<std::string_view> identity) const;
  void cancel_loop_load_generation(std::uint64_t generation) const;
  bool current_loop_load(std::uint64_t generation) const;

  // What other threads read.
  Status snapshot() const { return shared_->status.snapshot(lifecycle_); }
  VisualBatch take_visual_events() const;

  const view::lifecycle::Lifecycle& lifecycle() const noexcept { return lifecycle_; }
  view::lifecycle::Lifecycle& lifecycle() noexcept { return lifecycle_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  const Commands& commands() const noexcept { return commands_; }

 private:
  enum class Gate : std::uint8_t { none, closing, open };
  enum class Queue : std::uint8_t { once, aged };
  vorn_base::Result<> gate(Gate gate) const;
  bool queue(Command command, Queue how) const;
  template <class T, class Make>
  Requested<T> request(Gate gate, Queue how, std::string_view busy, Make make) const;

  Commands commands_;
  mutable view::lifecycle::Lifecycle lifecycle_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_native_window::session
