// Reply waiters: the page commands whose message needs the session's answer
// wait for it here. A waiter is a job that owns the receiving end a `Handle`
// request returned, waits on a blocking thread of the task runtime for the one
// answer within its kind's limit (whole seconds on the runtime's clock), and
// gives the answer, or the kind's sentence when the limit passes or the
// session drops the reply unanswered. The receiver goes before the job goes
// on, so an answer that comes later is dropped by the session side without
// it waiting.
//
// Threads: the jobs run on the runtime; each wait holds one blocking thread
// for at most its limit. The runtime outlives every job started here.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/rack/view.h"
#include "desktop-protocol/src/events/events.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/view/audio_tracks.h"
#include "native-window/src/view/choice.h"
#include "native-window/src/view/instrument_set.h"
#include "native-window/src/view/outputs.h"
#include "native-window/src/view/sound.h"
#include "platform/src/reply.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::waiters {

// How long one kind of answer may take, and what the page is told when it
// does not come.
struct Limit {
  std::chrono::seconds limit;
  std::string_view failure;
};

namespace kind {
using namespace std::chrono_literals;
// The output worker answers within seconds; the bound only keeps a worker
// that holds its channel and never answers from pinning a thread for ever.
inline constexpr Limit output_state{60s, "The output owner closed before responding."};
inline constexpr Limit audio_peaks{5s, "The take's waveform was not ready. Try again."};
inline constexpr Limit sound{5s, "The sound change was not acknowledged. Try again."};
inline constexpr Limit drum_sample{5s, "The drum change was not acknowledged. Try again."};
inline constexpr Limit rack{5s, "The effects change was not acknowledged. Try again."};
inline constexpr Limit drum_edit{5s, "The drum edit was not acknowledged. Try again."};
inline constexpr Limit edit_receipt{5s, "The edit was not acknowledged. Check the timeline before trying again."};
inline constexpr Limit recall{5s, "Recall did not respond. Check your tracks before retrying."};
inline constexpr Limit loop_capture{5s, "The native capture was not acknowledged. Please retry."};
inline constexpr Limit music_capture{5s, "The native music capture was not acknowledged. Please retry."};
inline constexpr Limit loop_load{35s, "The native load was not acknowledged. Check the arrangement before opening again."};
inline constexpr Limit kit_adoption{5s, "The session did not answer. Try the import again."};
inline constexpr Limit saved_sound{5s, "The session did not answer. Nothing was saved; try again."};
inline constexpr Limit leave_instrument{
    5s, "The session did not answer in time. The instrument was not deleted, but tracks that play it may still move to "
        "the Piano; try again."};
}  // namespace kind

using Reply = vorn_base::Result<std::optional<vorn_desktop_protocol::CommandReply>>;
template <class Form>
Reply protocol_reply(Form form) {
  return std::optional<vorn_desktop_protocol::CommandReply>(vorn_desktop_protocol::CommandReply(std::move(form)));
}

// The deadline `limit` from now on the runtime's clock.
std::int64_t deadline(const vorn_platform::tasks::Runtime& runtime, const Limit& limit);

// One answer of a receiver of plain values (the take peaks): the value, or
// the kind's sentence.
template <class T>
vorn_platform::tasks::Job<vorn_base::Result<T>> await_value(vorn_platform::tasks::Runtime& runtime,
                                                            vorn_platform::ReplyReceiver<T> receiver, Limit limit) {
  // A named wait: g++ 12 destroys a temporary awaitable that owns values twice.
  auto wait = runtime.blocking([&runtime, receiver = std::move(receiver), limit]() mutable -> vorn_base::Result<T> {
    auto mine = std::move(receiver);
    auto got = mine.wait_on(runtime.clock(), deadline(runtime, limit));
    if (!got) return std::unexpected(std::string(limit.failure));
    return std::move(*got);
  });
  co_return co_await wait;
}

// One answer of a session request: the session's value, its own error text
// unchanged, or the kind's sentence.
template <class T>
vorn_platform::tasks::Job<vorn_base::Result<T>> await(vorn_platform::tasks::Runtime& runtime,
                                                      vorn_native_window::session::Answer<T> receiver, Limit limit) {
  auto got = co_await await_value(runtime, std::move(receiver), limit);
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return std::move(*got);
}

// The output device choice and the buffer change: the worker's answer as it
// came (its state or its error), or `kind::output_state`'s sentence outside.
vorn_platform::tasks::Job<vorn_base::Result<vorn_native_window::view::OutputAnswer>> await_output(
    vorn_platform::tasks::Runtime& runtime, vorn_native_window::view::OutputReply reply);

// The test sound: the session's outcome as it came, or `kind::output_state`'s
// sentence when the worker neither answers nor lets its end go in time.
vorn_platform::tasks::Job<vorn_base::Result<void>> await_test_output(vorn_platform::tasks::Runtime& runtime,
                                                                     vorn_native_window::session::Answer<void> receiver);

// The answers turned into the page's replies.
vorn_base::Result<vorn_desktop_protocol::DrumSampleReply> drum_sample_reply(
    const vorn_native_window::session::DrumSampleReceipt& receipt);
vorn_desktop_protocol::DrumEditReply drum_edit_reply(const vorn_native_window::session::DrumAnswer& answer);
// A copy of every field; the share of the session's state is let go after.
vorn_core::rack::RackState rack_reply(std::shared_ptr<const vorn_core::rack::RackState> shared);
vorn_base::Result<vorn_desktop_protocol::LoopCapture> loop_capture_reply(
    vorn_native_window::session::CapturedLoop captured);

vorn_desktop_protocol::TakePeaksReply take_peaks_reply(std::string id, const vorn_native_window::view::Peaks& peaks);

// A take's waveform: its summary under the take's id, or null when the
// session has none for it.
vorn_platform::tasks::Job<Reply> audio_peaks(vorn_platform::tasks::Runtime& runtime,
                                             vorn_platform::ReplyReceiver<std::optional<vorn_native_window::view::Peaks>> receiver,
                                             std::string id);

// The waiters whose replies are built here.
vorn_platform::tasks::Job<Reply> drum_sample(
    vorn_platform::tasks::Runtime& runtime,
    vorn_native_window::session::Answer<vorn_native_window::session::DrumSampleReceipt> receiver);
vorn_platform::tasks::Job<Reply> drum_edit(
    vorn_platform::tasks::Runtime& runtime,
    vorn_native_window::session::Answer<vorn_native_window::session::DrumAnswer> receiver);
vorn_platform::tasks::Job<Reply> rack(
    vorn_platform::tasks::Runtime& runtime,
    vorn_native_window::session::Answer<std::shared_ptr<const vorn_core::rack::RackState>> receiver);
vorn_platform::tasks::Job<Reply> loop_capture(
    vorn_platform::tasks::Runtime& runtime,
    vorn_native_window::session::Answer<vorn_native_window::session::CapturedLoop> receiver);

// The waiters whose conversion another part of the desktop owns: the
// session's answer goes through `convert`, whose refusal is the reply.
template <class T, class Form>
using Convert = std::function<vorn_base::Result<Form>(T)>;
vorn_platform::tasks::Job<Reply> edit_receipt(
    vorn_platform::tasks::Runtime& runtime, vorn_native_window::session::Answer<vorn_native_window::session::NoteActionResult> receiver,
    Convert<vorn_native_window::session::NoteActionResult, vorn_desktop_protocol::EditReceipt> convert);
vorn_platform::tasks::Job<Reply> sound(
    vorn_platform::tasks::Runtime& runtime, vorn_native_window::session::Answer<vorn_native_window::view::sound::SoundView> receiver,
    Convert<vorn_native_window::view::sound::SoundView, vorn_desktop_protocol::sound::SoundDescription> convert);
vorn_platform::tasks::Job<Reply> music_capture(
    vorn_platform::tasks::Runtime& runtime, vorn_native_window::session::Answer<vorn_native_window::session::CapturedMusic> receiver,
    Convert<vorn_native_window::session::CapturedMusic, vorn_desktop_protocol::MusicCaptureReply> convert);

// An arrangement load, after the dispatcher reserved its generation: what it
// moves into the waiter.
struct LoopLoad {
  vorn_native_window::session::Handle session;
  vorn_base::json::Value loop;
  std::string request_id;
  std::uint64_t generation = 0;
  vorn_native_window::loop_load::LoopLoadGuard guard;
  double tempo = 0;
  // What the read names the piano samples by: the player's instrument, the
  // engine's rate and the instruments the desktop holds.
  vorn_native_window::view::Choice choice{};
  std::uint32_t sample_rate = 48'000;
  vorn_native_window::view::InstrumentSet instruments = vorn_native_window::view::InstrumentSet::create();
  bool suite_adopted = false;  // the host's: the load moves the song onto the suite
};
// Reads and sends the load and waits for its receipt. Every failure cancels
// the reserved generation, which leaves a newer load alone.
vorn_platform::tasks::Job<Reply> loop_load(vorn_platform::tasks::Runtime& runtime, LoopLoad load);

}  // namespace vorn_desktop::waiters
