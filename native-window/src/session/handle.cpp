/*
 * Turns calls from other threads into stamped commands on the bounded channel that the control
 * thread drains. Plain gestures go through `admit_aged`, which decides what a full queue means for
 * each kind of command. Most requests go through the `request` template, which checks the
 * lifecycle phase, makes a one-slot reply, queues the command holding its sending end and returns
 * the receiving end. Arrangement loads take their own path, because their check and send must
 * happen under `load_mutex`. Copies of a handle share one `Shared` record and one `Park`, so a
 * flag set or a load cancelled through one copy is seen by the others.
 */
#include "native-window/src/session/handle.h"

#include <algorithm>
#include <thread>

#include "native-audio/src/audio_input/clock.h"
#include "native-window/src/view/output_channel.h"
#include "native-audio/src/control/visuals.h"

namespace vorn_native_window::session {

using view::lifecycle::Phase;

namespace {

// Copies the text into an owned string, and the untyped `unexpected` converts to whichever
// `Result` the calling method returns.
std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Sent Commands::try_send_aged(Command& command, std::chrono::nanoseconds age) const {
  return try_send_aged_at(command, age, vorn_native_audio::audio_input::clock::mono_ns());
}

Sent Commands::try_send_aged_at(Command& command, std::chrono::nanoseconds age, std::uint64_t now_ns) const {
  const auto capped = std::clamp(age, std::chrono::nanoseconds::zero(), longest_age);
  const auto back = static_cast<std::uint64_t>(capped.count());
  // With `now_ns` at 5,000,000,000, an age of 1.5 s is capped to 1 s and the stamp is
  // 4,000,000,000. With `now_ns` at 400,000,000 the subtraction would wrap round as unsigned, so
  // the stamp becomes 0.
  Received received{std::move(command), now_ns >= back ? now_ns - back : 0};
  const auto outcome = sender_.try_send(received);
  if (outcome) {
    // The wake is rung only after the command is in the queue, so a thread it rouses finds
    // something to take. Before `started` is set the command simply waits in the channel.
    if (park_->started.load(std::memory_order_acquire)) park_->wake->notify();
    return Sent::sent;
  }
  if (outcome.closed()) return Sent::closed;
  // The command was moved into `received` for the attempt and has to come back: `admit_aged`
  // classifies this same object after a full queue and may send it again.
  command = std::move(received.command);
  return Sent::full;
}

Shared::Shared(vorn_native_audio::control::visuals::Receiver visuals) : visual_inbox(std::move(visuals)) {}

// Both ends get the same `Park`: `Commands` rings its wake and `Inbox` gives the control thread
// access to it. The pointer is therefore copied into the handle first and moved into the inbox
// last.
std::pair<Handle, Inbox> Handle::make(view::lifecycle::Lifecycle lifecycle,
                                      vorn_native_audio::control::visuals::Receiver visuals) {
  auto park = std::make_shared<Park>();
  auto [sender, receiver] = vorn_platform::channel<Received>(command_capacity);
  Handle handle(Commands(std::move(sender), park), std::move(lifecycle),
                std::make_shared<Shared>(std::move(visuals)));
  return {std::move(handle), Inbox(std::move(receiver), std::move(park))};
}

vorn_base::Result<> Handle::admit_aged(Command command, std::chrono::nanoseconds deadline,
                                       std::chrono::nanoseconds age) const {
  // The output is cut before the first attempt, so a stop that cannot be
  // queued still silences at once.
  if (cuts_output(command)) lifecycle_.cut_output();
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    switch (commands_.try_send_aged(command, age)) {
      case Sent::sent:
        return {};
      case Sent::closed:
        return refusal(text::closed);
      case Sent::full:
        break;
    }
    // The kind of gesture matters only after a full attempt, so even a sounding gesture gets one
    // try. Playing it late would be worse than dropping it, hence no retry.
    if (sounding_gesture(command)) return refusal(text::skipped);
    if (ending_gesture(command)) {
      // The command itself is dropped here, yet the caller is told of success, since the flag does
      // the work of ending the sound without needing a place in the queue.
      release_player();
      return {};
    }
    // The deadline is tested after an attempt, so a deadline of zero still means one try and then
    // a refusal, without sleeping.
    if (std::chrono::steady_clock::now() >= until) return refusal(text::busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

vorn_base::Result<> Handle::try_send_played(Command command, std::chrono::nanoseconds age) const {
  if (view::lifecycle::closing(lifecycle_.phase())) {
    // This path returns before `admit_aged`, which would otherwise make the cut, so a stop asked
    // for during closing has to silence the output here.
    if (cuts_output(command)) lifecycle_.cut_output();
    return refusal(text::closing);
  }
  return admit_aged(std::move(command), admission_deadline, age);
}

// The zero deadline allows a single attempt, and its refusal is discarded. There is no phase
// check, but a stop still cuts the output and an ending gesture on a full queue still raises the
// release flag.
void Handle::send(Command command) const { (void)admit_aged(std::move(command), {}, {}); }

// Nothing goes through the command channel, so a full queue cannot hold back a close.
void Handle::close() const { lifecycle_.close(); }

vorn_base::Result<> Handle::require_playing() const {
  switch (lifecycle_.phase()) {
    case Phase::Starting:
      return refusal(text::starting);
    case Phase::Ready:
      return {};
    // Every phase other than `Starting` and `Ready` is reported as closing.
    default:
      return refusal(text::closing);
  }
}

// `closing` refuses only the phases that count as closing, while `open` demands `Ready`. `none`
// leaves refusal to the channel, which lets a save be asked for in any phase.
vorn_base::Result<> Handle::gate(Gate gate) const {
  switch (gate) {
    case Gate::none:
      return {};
    case Gate::closing:
      if (view::lifecycle::closing(lifecycle_.phase())) return refusal(text::closing);
      return {};
    case Gate::open:
      return require_playing();
  }
  return {};
}

// `aged` means retrying for up to 750 ms, which can block the caller; it does not concern the
// stamp, as both ways pass an age of zero. On false the command is destroyed with its reply
// sender.
bool Handle::queue(Command command, Queue how) const {
  if (how == Queue::aged) return admit_aged(std::move(command), admission_deadline, {}).has_value();
  return commands_.try_send_aged(command, {}) == Sent::sent;
}

// `make` runs at most once and before this returns, so the callers' lambdas may capture arguments
// by reference and move out of them. It is not run when the gate refuses.
template <class T, class Make>
Requested<T> Handle::request(Gate g, Queue how, std::string_view busy, Make make) const {
  if (auto allowed = gate(g); !allowed) return std::unexpected(std::move(allowed).error());
  auto [tx, rx] = vorn_platform::reply<vorn_base::Result<T>>();
  if (!queue(make(std::move(tx)), how)) return refusal(busy);
  // `rx` is a structured binding, which a plain return would not move implicitly, so the move is
  // spelled out.
  return std::move(rx);
}

namespace busy {
// `queue` answers only true or false, so the text chosen from these is what the caller gets
// whether the channel was full or closed.
constexpr std::string_view music = "The music session is busy or closed.";
constexpr std::string_view edit = "The native session is busy or closed. Try that edit again.";
constexpr std::string_view save = "The native session is busy or closed. Please retry saving.";
constexpr std::string_view again = "The native session is busy. Try again.";
constexpr std::string_view recall = "The native session is busy or closed. Try Recall again.";
constexpr std::string_view closed_again = "The native session is busy or closed. Try again.";
constexpr std::string_view testing = "The native session is busy or closed. Try testing again.";
constexpr std::string_view capturing = "The native session is busy or closed. Try capturing again.";
constexpr std::string_view choosing = "The native session is busy or closed. Try choosing again.";
constexpr std::string_view opening = "The native session is busy or closed. Try opening again.";
}  // namespace busy

Requested<vorn_base::json::Value> Handle::request_link(LinkSetting setting) const {
  return request<vorn_base::json::Value>(Gate::open, Queue::once, busy::music, [&](auto reply) {
    return Command(command::Link{std::move(setting), std::move(reply)});
  });
}

Requested<std::shared_ptr<const vorn_core::rack::RackState>> Handle::request_rack(
    vorn_core::rack::RackAction action, std::optional<std::uint64_t> gesture) const {
  return request<std::shared_ptr<const vorn_core::rack::RackState>>(
      Gate::closing, Queue::aged, busy::edit,
      [&](auto reply) { return Command(command::Rack{std::move(action), gesture, std::move(reply)}); });
}

Requested<void> Handle::request_save() const {
  return request<void>(Gate::none, Queue::aged, busy::save,
                       [](auto reply) { return Command(command::Save{false, std::move(reply)}); });
}

// Differs from `request_save` only in the `closing` flag the command carries. It must pass without
// a gate, because the session may already be closing when it is asked for.
Requested<void> Handle::request_close_save() const {
  return request<void>(Gate::none, Queue::aged, busy::save,
                       [](auto reply) { return Command(command::Save{true, std::move(reply)}); });
}

Requested<SoundView> Handle::request_sound(SoundAction action) const {
  return request<SoundView>(Gate::closing, Queue::once, busy::again, [&](auto reply) {
    return Command(command::Sound{std::move(action), std::move(reply)});
  });
}

Requested<RecallResult> Handle::request_recall(vorn_core::recall::RecallAction action) const {
  return request<RecallResult>(Gate::closing, Queue::once, busy::recall, [&](auto reply) {
    return Command(command::Recall{std::move(action), std::move(reply)});
  });
}

Requested<DrumAnswer> Handle::request_drum_at(vorn_core::drum_machine::DrumEdit edit,
                                              std::optional<std::uint64_t> gesture,
                                              std::optional<std::uint64_t> expected_revision) const {
  return request<DrumAnswer>(Gate::closing, Queue::aged, busy::edit, [&](auto reply) {
    return Command(command::Drum{std::move(edit), gesture, expected_revision, std::move(reply)});
  });
}

Requested<DrumAnswer> Handle::request_drum(vorn_core::drum_machine::DrumEdit edit,
                                           std::optional<std::uint64_t> gesture) const {
  return request_drum_at(std::move(edit), gesture, std::nullopt);
}

// Repeats the steps of `request` by hand because this reply carries a bare optional, where the
// template would wrap the answer in a `Result`.
vorn_base::Result<vorn_platform::ReplyReceiver<std::optional<Peaks>>> Handle::request_audio_peaks(
    std::string id) const {
  if (auto allowed = gate(Gate::closing); !allowed) return std::unexpected(std::move(allowed).error());
  auto [tx, rx] = vorn_platform::reply<std::optional<Peaks>>();
  if (!queue(command::AudioPeaks{std::move(id), std::move(tx)}, Queue::once)) return refusal(busy::again);
  return std::move(rx);
}

Requested<DrumSampleReceipt> Handle::request_drum_sample(DrumSampleAction action) const {
  return request<DrumSampleReceipt>(Gate::closing, Queue::aged, busy::closed_again, [&](auto reply) {
    return Command(command::DrumSample{std::move(action), std::move(reply)});
  });
}

// No phase is checked here, so a refusal comes only from the single queue attempt.
Requested<NoteActionResult> Handle::request_note_action(
    std::uint64_t revision, vorn_core::timeline_notes::commands::NoteAction action) const {
  return request<NoteActionResult>(Gate::none, Queue::once, busy::edit, [&](auto reply) {
    return Command(command::NoteAction{revision, std::move(action), std::move(reply)});
  });
}

Requested<void> Handle::request_output_test() const {
  return request<void>(Gate::open, Queue::once, busy::testing,
                       [](auto reply) { return Command(command::TestOutputSound{std::move(reply)}); });
}

Requested<SavedSound> Handle::request_saved_sound(std::size_t track) const {
  return request<SavedSound>(Gate::closing, Queue::aged, busy::again, [&](auto reply) {
    return Command(command::SavedSound{track, std::move(reply)});
  });
}

Requested<CapturedLoop> Handle::request_loop_capture() const {
  return request<CapturedLoop>(Gate::closing, Queue::once, busy::capturing,
                               [](auto reply) { return Command(command::CaptureLoop{std::move(reply)}); });
}

Requested<view::LoopSnapshot> Handle::request_export_midi(std::uint64_t revision) const {
  return request<view::LoopSnapshot>(
      Gate::closing, Queue::once, busy::capturing,
      [&](auto reply) { return Command(command::ExportMidi{revision, std::move(reply)}); });
}

Requested<CapturedMusic> Handle::request_music_capture() const {
  return request<CapturedMusic>(Gate::closing, Queue::once, busy::capturing,
                                [](auto reply) { return Command(command::CaptureMusic{std::move(reply)}); });
}

vorn_base::Result<view::OutputReply> Handle::request_output_buffer(std::uint32_t frames) const {
  if (auto allowed = gate(Gate::open); !allowed) return std::unexpected(std::move(allowed).error());
  // Command and caller share this channel. The local reference keeps it alive for `output_reply`
  // below, even if the control thread has already taken and destroyed the command.
  auto reply = std::make_shared<OutputChannel>();
  if (!queue(command::SelectBuffer{frames, reply}, Queue::once)) return refusal(busy::choosing);
  return view::output_reply(*reply);
}

vorn_base::Result<view::OutputReply> Handle::request_output_select(std::optional<std::string> id) const {
  if (auto allowed = gate(Gate::open); !allowed) return std::unexpected(std::move(allowed).error());
  auto reply = std::make_shared<OutputChannel>();
  if (!queue(command::SelectOutput{std::move(id), reply}, Queue::once)) return refusal(busy::choosing);
  return view::output_reply(*reply);
}

Requested<std::vector<std::uint32_t>> Handle::request_leave_instrument(std::string id) const {
  return request<std::vector<std::uint32_t>>(Gate::closing, Queue::aged, busy::again, [&](auto reply) {
    return Command(command::LeaveInstrument{std::move(id), std::move(reply)});
  });
}

Requested<loop_load::LoopLoadReceipt> Handle::request_loop_load(std::uint64_t generation, loop_load::Prepared prepared,
                                                           loop_load::LoopLoadGuard guard) const {
  auto [tx, rx] = vorn_platform::reply<vorn_base::Result<loop_load::LoopLoadReceipt>>();
  // The check and the send are one step for every other user of the control.
  std::lock_guard lock(shared_->load_mutex);
  if (!shared_->loop_load.is_current(generation) || lifecycle_.phase() != Phase::Ready) {
    return refusal(loop_load::not_current);
  }
  Command command = command::LoadLoop{loop_load::Request{generation, std::move(prepared), guard, std::move(tx)}};
  // One attempt only: `poll_loader` on the control thread needs this same lock, so waiting here
  // for room would hold up the thread that empties the queue.
  if (commands_.try_send_aged(command, {}) != Sent::sent) return refusal(busy::opening);
  return std::move(rx);
}

// The number returned is the generation that `request_loop_load` later checks. The phase is read
// under the lock, together with the admission.
vorn_base::Result<std::uint64_t> Handle::reserve_loop_load(std::string_view identity) const {
  std::lock_guard lock(shared_->load_mutex);
  if (auto open = require_playing(); !open) return std::unexpected(std::move(open).error());
  return shared_->loop_load.admit(identity);
}

bool Handle::cancel_loop_load(std::optional<std::string_view> identity) const {
  std::lock_guard lock(shared_->load_mutex);
  return shared_->loop_load.cancel(identity);
}

void Handle::cancel_loop_load_generation(std::uint64_t generation) const {
  std::lock_guard lock(shared_->load_mutex);
  // A late cancel must not hit a newer load: if generation 4 is cancelled when 5 is already the
  // current one, the test fails and 5 goes on.
  if (shared_->loop_load.is_current(generation)) shared_->loop_load.cancel(std::nullopt);
}

// The answer can be out of date as soon as the lock is released, which is why `request_loop_load`
// tests the generation again under its own lock.
bool Handle::current_loop_load(std::uint64_t generation) const {
  std::lock_guard lock(shared_->load_mutex);
  return shared_->loop_load.is_current(generation);
}

VisualBatch Handle::take_visual_events() const { return shared_->visual_inbox.take(lifecycle_); }

}  // namespace vorn_native_window::session
