/*
 * Runs a session on its own control thread, from the spawn to the report collected by `join`. The
 * thread waits for the window to ask for the device, opens everything the session uses, ticks
 * until the session ends and then shuts down in a fixed order. Commands arrive through the inbox,
 * and state goes back through the handle's shared status. An error in `session_error` ends the
 * ticking before closing has begun, while during closing the ticks usually go on so the sound can
 * drain. The final result crosses to the joining thread in `Outcome`, under its mutex.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>
#include <utility>

#include "base/src/invariant.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/control/snapshot.h"
#include "native-audio/src/library/library.h"
#include "native-audio/src/thread_class/thread_class.h"
#include "native-window/src/session/control.h"
#include "native-window/src/session/refuse.h"
#include "native-window/src/view/held_instruments.h"
#include "platform/src/clock.h"

namespace vorn_native_window::session {

namespace {

using detail::Control;
using vorn_base::Result;
using vorn_native_audio::lifecycle::Phase;
namespace json = vorn_base::json;

// The longest pause between passes, 2 ms; the inbox's wake can end it sooner.
constexpr std::int64_t park_ns = 2'000'000;
// Keeps a burst of commands from delaying the next pump of the device.
constexpr std::size_t drain_per_tick = 128;
constexpr const char* scope =
    "continuous native preview; shared music/store/instruments; bounded monitor and diagnostics; incomplete native "
    "product";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

void park(Control& c) { (void)c.inbox.park().wake->wait_until(vorn_platform::monotonic_ns() + park_ns); }

// Waits for the window to ask for the device; what comes first is kept, in
// order, up to the channel's capacity.
Result<> wait_for_device(Control& c) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // What is still in the inbox joins the queue first, so that one loop refuses everything in the
    // order it came and no request is left without an answer.
    if (c.lifecycle().phase() > Phase::Decision) {
      while (auto received = c.inbox.try_receive()) c.start_queue.push_back(std::move(*received));
      while (!c.start_queue.empty()) {
        refuse(std::move(c.start_queue.front().command), text::closed_before_start);
        c.start_queue.pop_front();
      }
      return failure(text::closed_before_device);
    }
    park(c);
    while (auto received = c.inbox.try_receive()) {
      // The kept commands stay in `start_queue`, and `drain` carries them out before anything
      // newer from the inbox.
      if (std::holds_alternative<command::OpenDevice>(received->command)) return {};
      if (c.start_queue.size() < command_capacity) {
        c.start_queue.push_back(std::move(*received));
      } else {
        refuse(std::move(received->command), text::starting);
      }
    }
    // Checked only after the inbox was emptied, so an `OpenDevice` sent just before the owner went
    // away still counts.
    if (c.inbox.finished()) return failure(text::owner_gone);
    if (std::chrono::steady_clock::now() - started > c.start.limits.start_up) return failure(text::never_opened);
  }
}

}  // namespace

namespace detail {

// A store or device that fails to open returns its error at once. After that, refusals from the
// host go through `keep`, and `run` then skips the ticks and goes to `shutdown`, so the opened
// device is still finished properly.
Result<> open(Control& c, vorn_native_audio::control::visuals::Sender visuals) {
  if (auto stored = detail::open_store(c); !stored) return stored;
  auto opened = vorn_native_audio::device::DeviceSession::open_interactive(
      c.start.audible, c.start.hard_mute, c.start.capture_seconds, c.lifecycle(),
      vorn_native_audio::control::device_host(view::held(c.start.instruments)),
      vorn_native_audio::device::OpenOptions{.layer = c.start.device.layer,
                                             .inputs = c.start.device.inputs,
                                             .callback_clock = c.start.device.callback_clock});
  if (!opened) return std::unexpected(std::move(opened).error());
  c.device = std::move(*opened);
  (void)c.lifecycle().opened();
  auto& host = c.host();
  // Holds on to the first error only; the steps after it still run, which leaves the records, MIDI
  // and loader in place for `shutdown` to use.
  const auto keep = [&c](Result<> r) {
    if (!r && !c.session_error) c.session_error = std::move(r).error();
  };
  if (c.start.library) {
    c.start.library->attach(vorn_native_audio::control::snapshot(host).sample_rate);
  } else if (!vorn_native_audio::control::instrument_host::recorded_piano_allowed()) {
    // Without a library nothing installs the suite, and this process may
    // not play the recorded piano: the synthesized one stands in.
    const auto piano = vorn_instrument::suite::suite("vorn-piano");
    VORN_INVARIANT(piano.has_value(), "the shipped suite has its piano");
    keep(vorn_base::without_value(host.put_instrument("vorn-piano", *piano)));
  }
  keep(host.attach_visual_events(std::move(visuals)));
  // A score at 300 starts the loop at 220, and one at 20 starts it at 40.
  keep(host.set_loop_tempo(std::clamp(c.start.score.tempo, 40.0, 220.0)));
  keep(host.set_count_in(1));
  // A host without audio tracks records no takes, so it has no song to name
  // and its refusal must not end a session that plays without an input.
  if (c.start.songs && host.audio_tracks()) {
    keep(host.set_recording_song_source([songs = *c.start.songs] { return songs.recording_song(); }));
  }
  // The looper publishes its state once, so stored or page preferences can
  // be restored over it before anything plays.
  if (auto ticked = host.loop_command(vorn_core::looper::Command::Tick{}); !ticked)
    keep(std::unexpected(std::move(ticked).error()));
  // Takes are written beside the saved session; a folder that cannot be
  // made only costs recording, so the session opens without it.
  if (!c.start.data_dir.empty()) {
    if (auto folder = host.set_audio_directory(c.start.data_dir / "audio"); !folder) {
      std::fprintf(stderr, "VORN audio takes: %s\n", folder.error().c_str());
    }
    // Pad samples live beside the takes; the player's kits in their own folder.
    host.set_drum_sample_store(c.start.data_dir / "audio" / "samples");
    host.set_drum_kit_directory(c.start.data_dir / "drum-kits");
  }
  c.records.start(c.start.data_dir, host, c.lifecycle());
  // MIDI in and MIDI out share this layer, so one supplied at the start replaces the system's for
  // both.
  auto& layer = c.start.midi ? *c.start.midi : vorn_platform::midi::system_layer();
  c.midi.emplace(layer);
  c.midi->set_lifecycle(c.lifecycle());
  (void)c.midi->install_wake(c.inbox.park().wake);
  c.midi_out.emplace(layer);
  c.link.emplace(c.start.link ? c.start.link : link::sdk::real_backend());
  c.loader.emplace(c.start.limits.preparation);
  return {};
}

}  // namespace detail

namespace {

// Replaces the whole status, so a field that is not filled in here falls back to its default for
// every reader. It needs the device, MIDI input and store to exist, which holds from the end of
// `open` until `shutdown`.
void publish(Control& c, double now) {
  auto& host = c.host();
  Status status;
  status.host = view::own(vorn_native_audio::control::snapshot(host));
  status.audio_pressure = view::own(c.device->audio_pressure());
  status.midi = c.midi->snapshot();
  status.error = c.session_error;
  status.output = view::own(c.device->output_status());
  status.mutes = view::own(c.device->output_mutes());
  status.running = true;
  status.monitor = c.device->monitor_enabled();
  status.hard_muted = c.device->hard_mute();
  status.midi_out_enabled = host.midi_out_on();
  status.store = c.store->objects().snapshot();
  status.storage = c.records.status();
  c.handle.shared()->status.replace(std::move(status));
  c.last_publish = now;
}

// Closing, once: silence, fade, stop. False when the stop failed and the
// session must shut down at once.
bool begin_closing(Control& c, double now) {
  auto& host = c.host();
  const Phase phase = c.lifecycle().phase();
  // A failed phase overwrites an error noted earlier, while the steps below only fill an empty
  // one.
  if (phase == Phase::Failed) c.session_error = std::string(text::consumer_fault);
  c.midi_out->panic(host);
  if (auto r = c.midi->disconnect(host); !r && !c.session_error) c.session_error = std::move(r).error();
  if (auto cancelled = c.loader->cancel(host, text::closing); !cancelled) {
    if (!c.session_error) c.session_error = std::move(cancelled).error();
  }
  c.device->fade_for_window_close();
  // `loop_ended` compares the stop reason with this exact text to choose which drain to wait for,
  // so the two must change together.
  auto stopped = host.stop("window-close");
  // Set before the result of the stop is looked at, so that the closing steps run once; the time
  // noted below starts the drain limit.
  c.closing = true;
  c.closing_started = now;
  c.trace({{"kind", "close-request"}, {"wall", now}, {"phase", vorn_native_audio::lifecycle::name(phase)}});
  if (!stopped) {
    if (!c.session_error) c.session_error = std::move(stopped).error();
    return false;
  }
  return true;
}

// Commands kept from before the device opened go first and count towards the same limit: with 100
// of them, one tick takes those and at most 28 from the inbox.
void drain(Control& c) {
  for (std::size_t n = 0; n < drain_per_tick; ++n) {
    std::optional<Received> received;
    if (!c.start_queue.empty()) {
      received.emplace(std::move(c.start_queue.front()));
      c.start_queue.pop_front();
    } else {
      received = c.inbox.try_receive();
      if (!received) {
        // An inbox that is empty and finished has no sender left to ask for a close, so the
        // session closes itself.
        if (c.inbox.finished()) c.lifecycle().close();
        return;
      }
    }
    detail::take(c, std::move(*received));
  }
}

// A window close ends when the device reports its fade drained, and any other stop ends when the
// host has drained. The time limit applies only once `begin_closing` has run.
bool loop_ended(Control& c, double now) {
  auto& host = c.host();
  const auto reason = host.stop_reason();
  if (reason && *reason == "window-close") {
    if (c.device->window_close_drained()) return true;
  } else if (host.stopped() && host.drained()) {
    return true;
  }
  if (!c.closing) return false;
  const double limit = std::chrono::duration<double>(c.start.limits.drain).count();
  if (now - c.closing_started <= limit) return false;
  // Past the limit, a host that was stopped for another reason and has only tails left ends
  // without an error; anything else still sounding is reported as a missed deadline.
  if (!(reason && *reason == "window-close") && host.drained_but_tails()) return true;
  c.session_error = std::string(text::drain_deadline);
  return true;
}

}  // namespace

namespace detail {

// One pass of the session; false ends the loop. The device is pumped first, then storage, closing
// and commands, and only then the loader, Link and MIDI, so these see what the commands of this
// tick changed. The status goes out near the end, before the check whether the loop is over.
bool tick(Control& c) {
  const double now = c.now();
  c.tick_now = now;
  auto pumped = c.device->pump();
  // A final error ends the loop even while closing; any other is printed and traced, and the tick
  // goes on.
  if (!pumped) {
    if (pumped.error().severity == vorn_native_audio::device::TickError::Severity::Final) {
      c.session_error = pumped.error().message;
      return false;
    }
    std::fprintf(stderr, "VORN audio host: %s\n", pumped.error().message.c_str());
    c.trace({{"kind", "notice"}, {"notice", pumped.error().message}, {"wall", now}});
  }
  if (c.start.library && !vorn_native_audio::lifecycle::closing(c.lifecycle().phase())) c.start.library->pump(c.host());
  c.records.pump(c.host(), now);
  // A save asked for while a take is written waits for the take, or for its
  // deadline, so that what is saved holds the take.
  const bool busy = detail::takes_busy(c.host());
  // While a take is being written, a save with its deadline at 12.0 still waits at 11.9 and goes
  // ahead at 12.0.
  const auto ready = [busy, now](const detail::SaveWaiter& w) { return !busy || w.deadline <= now; };
  if (std::ranges::any_of(c.save_waiters, ready)) {
    // One forced save serves every waiter that is ready. It comes before their replies move to
    // `flush_waiters`, or `answer_settled` could find nothing pending and answer before the change
    // was taken.
    c.records.force(c.host(), now);
    std::erase_if(c.save_waiters, [&](detail::SaveWaiter& w) {
      if (!ready(w)) return false;
      c.flush_waiters.push_back(std::move(w.reply));
      return true;
    });
  }
  if (auto kept = detail::after_pump(c); !kept && !c.session_error) c.session_error = std::move(kept).error();
  // The suite is adopted only once the stored settings and loop are in.
  if (c.start.library && !c.suite_admitted) c.suite_admitted = c.records.admit_suite_adoption(c.host());
  if (c.lifecycle().phase() > Phase::Decision && !c.closing) {
    if (!begin_closing(c, now)) return false;
  }
  drain(c);
  // Read after `drain`, since a finished inbox closes the lifecycle there.
  const bool before_closing = !vorn_native_audio::lifecycle::closing(c.lifecycle().phase());
  // The exchange stands first in the condition, so a request is used up even when closing keeps it
  // from being carried out, and no request runs twice.
  if (c.handle.shared()->release_player.exchange(false, std::memory_order_acq_rel) && before_closing) {
    auto reset = c.midi->reset(c.host());
    auto released = c.host().release_player();
    if (!reset) c.session_error = std::move(reset).error();
    else if (!released) c.session_error = std::move(released).error();
  }
  if (before_closing && !c.session_error) {
    if (auto polled = detail::poll_loader(c); !polled) c.session_error = std::move(polled).error();
  }
  if (before_closing && !c.session_error) {
    if (auto linked = detail::pump_link(c); !linked) c.session_error = std::move(linked).error();
  }
  if (before_closing) {
    // One condition steers both directions: without a ready phase, an available device and a
    // finished load, MIDI input is pumped as not live and MIDI output gets a panic instead of its
    // pump.
    const bool live = c.lifecycle().phase() == Phase::Ready && c.device->available() && !c.loading();
    if (auto midi = c.midi->pump(c.host(), !live); !midi) c.session_error = std::move(midi).error();
    if (live) {
      c.midi_out->pump(c.host());
    } else {
      c.midi_out->panic(c.host());
    }
  }
  // During closing the error is only kept, so that the fade can run out; `shutdown` passes it on
  // to the device's `finish`.
  if (c.session_error && !c.closing) return false;
  if (auto settled = c.host().settle_selection(); !settled) {
    c.session_error = std::move(settled).error();
    if (!c.closing) return false;
  }
  detail::answer_settled(c);
  if (auto patched = detail::patch_store(c); !patched) {
    c.session_error = std::move(patched).error();
    if (!c.closing) return false;
  }
  // Between intervals nothing is published, but a stopped host is published on every tick, so
  // readers see the stop without delay.
  if (now - c.last_publish >= publish_interval || c.host().stopped()) publish(c, now);
  return !loop_ended(c, now);
}

// The order matters: the loader's cancel and the MIDI disconnect need the host, the records must
// observe it before the device is finished, and storage is flushed only after the device is gone.
json::Value shutdown(Control& c) {
  auto& host = c.host();
  c.lifecycle().close();
  c.midi_out.reset();
  if (auto r = c.loader->cancel(host, text::closing); !r && !c.session_error) c.session_error = std::move(r).error();
  c.link.reset();
  if (auto r = c.midi->disconnect(host); !r && !c.session_error) c.session_error = std::move(r).error();
  // Taken before `c.midi` is reset below, because the report is filled in only after that.
  const auto midi_state = c.midi->snapshot();
  if (auto r = host.stop("device-close"); !r && !c.session_error) c.session_error = std::move(r).error();
  // The last look at the host: `finish` consumes the device next, and the flush works from what
  // the records hold by then.
  c.records.observe(host, c.now());
  auto finished = std::move(*c.device).finish(c.session_error);
  {
    auto& shared = *c.handle.shared();
    // `Worker::join` moves the frames out under the same mutex.
    std::lock_guard lock(shared.capture_mutex);
    shared.capture = std::move(finished.frames);
    shared.capture_rate = finished.sample_rate;
  }
  c.midi.reset();
  c.device.reset();
  c.lifecycle().flushing();
  json::Value report = std::move(finished.report);
  report["midi"] = vorn_core::midi_input::to_value(midi_state);

  detail::flush_storage(c, report);
  c.handle.shared()->status.update([](Status& s) {
    s.running = false;
    s.monitor = false;
  });

  const bool success = report["success"] == true;
  // Taken before the store is disposed, so the status can go on showing its final state.
  const auto final_store = c.store->objects().snapshot();
  c.store->dispose();
  c.handle.shared()->status.update([success, &final_store](Status& s) {
    s.running = false;
    s.store = final_store;
    // After a success the last published host state stays readable; after a failure it is removed.
    if (!success) s.host.reset();
  });
  report["kind"] = "vorn-native-window-interactive";
  report["scope"] = scope;
  json::Value window = json::Value::object();
  // Counted before the move on the next line, which leaves the trace without its rows.
  const auto retained = c.input_trace.size();
  window["inputEvents"] = std::move(c.input_trace);
  window["storeNotifications"] = c.store_notifications;
  window["storeDisposed"] = true;
  // This runs on the control thread itself, so the thread cannot have been joined yet.
  window["controlThreadJoined"] = false;
  window["interactive"] = {{"enabled", true},
                           {"stopWhilePlaying", c.stop_while_playing},
                           {"inputRows", c.input_rows},
                           {"retainedInputRows", retained},
                           {"inputTraceLimit", input_trace_limit},
                           {"deadline", nullptr}};
  report["window"] = std::move(window);
  if (!success) {
    const auto error = report["error"].is_string() ? report["error"].get<std::string>() : std::string("Device failed.");
    c.handle.shared()->status.update([&error](Status& s) { s.error = error; });
  }
  return report;
}

}  // namespace detail

// A failed wait or a failed `open` returns an error without a report. Once `open` has succeeded,
// every normal path goes through `shutdown`, even when an error was kept and no tick ran.
Result<json::Value> run(Start start, Handle handle, Inbox inbox, vorn_native_audio::control::visuals::Sender visuals) {
  Control c(start, handle, inbox);
  inbox.park().started.store(true, std::memory_order_release);
  if (auto waited = wait_for_device(c); !waited) return std::unexpected(std::move(waited).error());
  if (auto opened = detail::open(c, std::move(visuals)); !opened) return std::unexpected(std::move(opened).error());
  if (!c.session_error) {
    // The first tick installs the library's stock suite, which can take a
    // while; the page and a close see the running host from the start.
    publish(c, c.now());
    while (detail::tick(c)) park(c);
  }
  return detail::shutdown(c);
}

std::string text::join_timed_out(std::chrono::nanoseconds limit) {
  // Whole seconds, cut down: a limit of 1500 ms is reported as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Control thread did not acknowledge shutdown within " + std::to_string(seconds) +
         " seconds; ownership is unconfirmed.";
}

// Owned jointly by the thread and the `Worker`, so it stays valid whichever of them goes first.
struct Worker::Outcome {
  std::mutex mutex;
  std::optional<Result<json::Value>> result;
};

Worker::Worker(Handle handle, vorn_platform::NamedThread thread, std::shared_ptr<Outcome> outcome, Limits limits)
    : handle_(std::move(handle)), thread_(std::move(thread)), outcome_(std::move(outcome)), limits_(limits) {}

// The exchange empties the source's handle. A plain move would leave its optional engaged, and the
// source's destructor would then call `close` on a moved-from handle.
Worker::Worker(Worker&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)),
      thread_(std::move(other.thread_)),
      outcome_(std::move(other.outcome_)),
      limits_(other.limits_) {}

// Only asks the session to close; the report is collected by `join` alone.
Worker::~Worker() {
  if (handle_) handle_->close();
}

Result<Worker> Worker::spawn_owned(Start start) {
  auto [visual_tx, visual_rx] = vorn_native_audio::control::visuals::channel(visual_capacity);
  auto [handle, inbox] = Handle::make(view::lifecycle::Lifecycle::starting(), std::move(visual_rx));
  auto outcome = std::make_shared<Outcome>();
  const auto limits = start.limits;
  try {
    // The thread's handle comes without a sender, so the inbox can finish once the owner's side is
    // gone.
    auto thread = vorn_platform::NamedThread::start(
        "vorn-control", [start = std::make_shared<Start>(std::move(start)), handle = handle.without_sender(), inbox = std::make_shared<Inbox>(std::move(inbox)),
                         visuals = std::make_shared<vorn_native_audio::control::visuals::Sender>(std::move(visual_tx)),
                         outcome]() mutable {
          (void)vorn_native_audio::thread_class::enter(0);
          // Anything thrown inside `run` becomes an error result, since an exception that leaves a
          // thread's function ends the process.
          Result<json::Value> result = failure(text::panicked);
          try {
            result = run(std::move(*start), handle, std::move(*inbox), std::move(*visuals));
          } catch (...) {
            result = failure(text::panicked);
          }
          auto life = handle.lifecycle();
          // The status is updated before the lifecycle reaches its end, so whoever sees the end
          // also finds the error.
          handle.shared()->status.update([&result](Status& s) {
            s.monitor = false;
            s.output.reset();
            if (!result) {
              s.running = false;
              s.host.reset();
              s.store.reset();
              s.error = result.error();
            }
          });
          if (!result) {
            // A report alone is not enough: without `success` set to true the lifecycle fails as
            // well.
            life.fail();
          } else if ((*result)["success"] == true) {
            life.close();
            life.closed();
          } else {
            life.fail();
          }
          std::lock_guard lock(outcome->mutex);
          outcome->result = std::move(result);
        });
    return Worker(std::move(handle), std::move(thread), std::move(outcome), limits);
  } catch (const std::system_error& e) {
    return std::unexpected("Start control thread: " + std::string(e.what()));
  }
}

// Asks for the close before waiting, or a running session would use up the whole limit. The flag
// in the answer is true only on the paths where the thread was seen to end.
Joined Worker::join() {
  if (handle_) handle_->close();
  if (!thread_.joinable()) return {failure(text::already_joined), false, {}, 0};
  const auto deadline = std::chrono::steady_clock::now() + limits_.join;
  if (!thread_.join_until(deadline)) return {std::unexpected(text::join_timed_out(limits_.join)), false, {}, 0};
  std::optional<Result<json::Value>> result;
  {
    std::lock_guard lock(outcome_->mutex);
    result = std::move(outcome_->result);
  }
  if (!result) return {failure(text::join_failed), true, {}, 0};
  // Both batches count as received late, so 5 events and then 2 give 7; the receipts come from the
  // second call, which is the more recent.
  const auto first = handle_->take_visual_events();
  const auto second = handle_->take_visual_events();
  if (*result) {
    auto& report = **result;
    auto lane = second.receipts.value();
    lane["receivedAfterWindow"] = first.events.size() + second.events.size();
    lane["capacity"] = visual_capacity;
    const auto& published = report["cleanup"]["visualEvents"]["published"];
    // A report without a published count reads as null here and is not reconciled. With 40
    // published and 39 received, the report loses its success.
    const bool reconciled = published.is_number_unsigned() && second.receipts.producer_closed &&
                            published.get<std::uint64_t>() == second.receipts.received;
    lane["publishedCountReconciled"] = reconciled;
    report["window"]["visualLane"] = std::move(lane);
    if (second.receipts.fault || !reconciled) {
      report["success"] = false;
      // An error the report already carries is kept, as it came first.
      if (report["error"].is_null()) {
        report["error"] = second.receipts.fault ? *second.receipts.fault : std::string(text::unreconciled);
      }
    }
  }
  handle_->close();
  Joined joined{std::move(*result), true, {}, 0};
  {
    auto& shared = *handle_->shared();
    std::lock_guard lock(shared.capture_mutex);
    // Filled by `shutdown`, so a session that failed before its device opened has no frames here.
    joined.capture = std::move(shared.capture);
    joined.sample_rate = shared.capture_rate;
  }
  return joined;
}

}  // namespace vorn_native_window::session
