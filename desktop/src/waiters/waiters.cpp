/*
 * Waits for session answers and shapes them into replies for the page. Most waiters follow one
 * path: `await` yields the value or an error text, and `converted` applies a conversion and wraps
 * the outcome as a `Reply`. `audio_peaks` builds its own reply because it has a third outcome, no
 * waveform. `loop_load` also sends its request itself, and so has to cancel the reserved
 * generation on each failure.
 */
#include "desktop/src/waiters/waiters.h"

#include <utility>

#include "native-window/src/loop_load/request.h"
#include "native-window/src/persistence/preferences.h"

namespace vorn_desktop::waiters {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
namespace view = vorn_native_window::view;
using vorn_base::Result;
using vorn_platform::tasks::Job;
using vorn_platform::tasks::Runtime;

// An absolute time in nanoseconds: with the clock at 2,000,000,000 and a limit of 5 s, the result
// is 7,000,000,000.
std::int64_t deadline(const Runtime& runtime, const Limit& limit) {
  return runtime.clock().now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit.limit).count();
}

Job<Result<vorn_native_window::view::OutputAnswer>> await_output(Runtime& runtime,
                                                                 vorn_native_window::view::OutputReply reply) {
  using Answer = vorn_native_window::view::OutputAnswer;
  auto wait = runtime.blocking([&runtime, reply = std::move(reply)]() mutable -> Result<Answer> {
    // The deadline is computed on the blocking thread, so time spent queued for that thread does
    // not shorten the wait.
    auto got = reply.receive(runtime.clock(), deadline(runtime, kind::output_state));
    if (!got) return std::unexpected(std::string(kind::output_state.failure));
    // An error inside the answer passes through as a value; only a wait that brought no answer
    // gets the fixed sentence.
    return std::move(*got);
  });
  co_return co_await wait;
}

Job<Result<void>> await_test_output(Runtime& runtime, session::Answer<void> receiver) {
  auto got = co_await await(runtime, std::move(receiver), kind::output_state);
  co_return got;
}

protocol::TakePeaksReply take_peaks_reply(std::string id, const vorn_native_window::view::Peaks& peaks) {
  protocol::TakePeaksReply out;
  out.id = std::move(id);
  out.buckets_per_second = peaks.bins_per_second;
  out.seconds = peaks.seconds;
  // Either side may be absent, and the reply's field then keeps its initial value.
  if (peaks.min) out.min = *peaks.min;
  if (peaks.max) out.max = *peaks.max;
  return out;
}

Job<Reply> audio_peaks(Runtime& runtime, vorn_platform::ReplyReceiver<std::optional<view::Peaks>> receiver,
                       std::string id) {
  auto got = co_await await_value(runtime, std::move(receiver), kind::audio_peaks);
  if (!got) co_return std::unexpected(std::move(got).error());
  // The first star opens the wait's result, the second the optional inside it. An empty optional
  // is a successful answer and falls through to the null reply.
  if (*got) co_return protocol_reply(take_peaks_reply(std::move(id), **got));
  co_return Reply(std::optional<vorn_desktop_protocol::CommandReply>());
}

Result<protocol::DrumSampleReply> drum_sample_reply(const session::DrumSampleReceipt& receipt) {
  protocol::DrumSampleReply out;
  out.revision = receipt.revision;
  out.kit = receipt.kit;
  return out;
}

protocol::DrumEditReply drum_edit_reply(const session::DrumAnswer& answer) {
  return protocol::DrumEditReply{answer.first, answer.second};
}

vorn_core::rack::RackState rack_reply(std::shared_ptr<const vorn_core::rack::RackState> shared) {
  // The pointer must not be null. The copy has to be finished before the reset, which may free the
  // state.
  vorn_core::rack::RackState out = *shared;
  shared.reset();
  return out;
}

Result<protocol::LoopCapture> loop_capture_reply(session::CapturedLoop captured) {
  protocol::LoopCapture out;
  out.revision = captured.snapshot.revision;
  out.tempo = captured.snapshot.tempo;
  out.settings_revision = captured.settings_revision;
  const auto& document = captured.snapshot.document;
  // Absence has two levels, a null pointer and an empty optional. Both give a successful reply
  // with no document, and the pointer must be tested first.
  if (document && document->has_value()) {
    auto loop = vorn_native_window::persistence::public_loop_document(**document);
    if (!loop) return std::unexpected(std::move(loop).error());
    out.document = std::move(*loop);
  }
  return out;
}

namespace {
// Lets one waiter body serve conversions that can fail and those that cannot. A failed wait
// returns before `convert` is called.
template <class T, class Convert>
Reply converted(Result<T> got, Convert convert) {
  if (!got) return std::unexpected(std::move(got).error());
  // Only the return type is examined here, so `convert` still runs once. A `CommandReply` is
  // passed on as it is; anything else is taken as a result whose error becomes the reply's error.
  if constexpr (std::is_same_v<decltype(convert(std::move(*got))), protocol::CommandReply>) {
    return convert(std::move(*got));
  } else {
    auto reply = convert(std::move(*got));
    if (!reply) return std::unexpected(std::move(reply).error());
    return protocol::CommandReply(std::move(*reply));
  }
}
}  // namespace

Job<Reply> drum_sample(Runtime& runtime, session::Answer<session::DrumSampleReceipt> receiver) {
  co_return converted(co_await await(runtime, std::move(receiver), kind::drum_sample),
                      [](session::DrumSampleReceipt r) { return drum_sample_reply(r); });
}

Job<Reply> drum_edit(Runtime& runtime, session::Answer<session::DrumAnswer> receiver) {
  // This conversion cannot fail, so the lambda wraps the form itself and takes the direct branch
  // of `converted`.
  co_return converted(co_await await(runtime, std::move(receiver), kind::drum_edit),
                      [](session::DrumAnswer a) { return protocol::CommandReply(drum_edit_reply(a)); });
}

Job<Reply> rack(Runtime& runtime, session::Answer<std::shared_ptr<const vorn_core::rack::RackState>> receiver) {
  co_return converted(co_await await(runtime, std::move(receiver), kind::rack),
                      [](std::shared_ptr<const vorn_core::rack::RackState> s) {
                        // Moved at each step, so the reset in `rack_reply` lets go of the very
                        // share this waiter received.
                        return protocol::CommandReply(rack_reply(std::move(s)));
                      });
}

Job<Reply> loop_capture(Runtime& runtime, session::Answer<session::CapturedLoop> receiver) {
  co_return converted(co_await await(runtime, std::move(receiver), kind::loop_capture),
                      [](session::CapturedLoop c) { return loop_capture_reply(std::move(c)); });
}

// Here and in the next two waiters `convert` returns a result, so a refusal by the caller's
// function reaches the page as an error.
Job<Reply> edit_receipt(Runtime& runtime, session::Answer<session::NoteActionResult> receiver,
                        Convert<session::NoteActionResult, protocol::EditReceipt> convert) {
  co_return converted(co_await await(runtime, std::move(receiver), kind::edit_receipt), std::move(convert));
}

Job<Reply> sound(Runtime& runtime, session::Answer<view::sound::SoundView> receiver,
                 Convert<view::sound::SoundView, protocol::sound::SoundDescription> convert) {
  co_return converted(co_await await(runtime, std::move(receiver), kind::sound), std::move(convert));
}

Job<Reply> music_capture(Runtime& runtime, session::Answer<session::CapturedMusic> receiver,
                         Convert<session::CapturedMusic, protocol::MusicCaptureReply> convert) {
  co_return converted(co_await await(runtime, std::move(receiver), kind::music_capture), std::move(convert));
}

Job<Reply> loop_load(Runtime& runtime, LoopLoad load) {
  // The one way out for all three failures: reading, sending and waiting. It refers to `load`,
  // which stays alive in the coroutine's frame across the wait.
  const auto fail = [&load](std::string text) -> Reply {
    load.request_id.clear();
    load.session.cancel_loop_load_generation(load.generation);
    return std::unexpected(std::move(text));
  };
  // Nothing has been sent yet, so a loop that cannot be read ends here without a request to the
  // session.
  auto prepared =
      vorn_native_window::loop_load::Prepared::read(load.loop, load.choice, load.sample_rate, load.instruments, load.tempo,
                                                    load.suite_adopted);
  if (!prepared) co_return fail(std::move(prepared).error());
  // Sends under the same generation that `fail` would cancel, so the two always concern the same
  // load.
  auto receiver = load.session.request_loop_load(load.generation, std::move(*prepared), load.guard);
  if (!receiver) co_return fail(std::move(receiver).error());
  auto receipt = co_await await(runtime, std::move(*receiver), kind::loop_load);
  if (!receipt) co_return fail(std::move(receipt).error());
  protocol::LoopLoadReply out;
  // Moved out only after the last possible failure, so the page gets back the id it sent along
  // with the receipt's figures.
  out.request_id = std::move(load.request_id);
  out.revision = receipt->revision;
  out.settings_revision = receipt->settings_revision;
  out.tempo = receipt->tempo;
  co_return protocol::CommandReply(std::move(out));
}

}  // namespace vorn_desktop::waiters
