/*
 * Carries the session's settings and loop between the running host and two persisted records.
 * While the session runs, each tick pumps the records, hands recovered takes and kept preferences
 * to the host once loading is over, and answers saves when nothing is pending. At shutdown the
 * host's last state is observed first; the flush then works without a host until both records
 * close or its time runs out. Saves waiting for an answer sit in `flush_waiters`, which the tick
 * and the flush both empty.
 */
#include "native-window/src/session/records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "native-window/src/persistence/preferences.h"
#include "native-window/src/session/control.h"
#include "native-window/src/session/refuse.h"

namespace vorn_native_window::session {

namespace {

using vorn_base::Result;
using vorn_native_audio::control::Host;
using persistence::Persistence;
namespace json = vorn_base::json;

static_assert(persistence::RecordHost<Host>);

// Bounds the commands answered in one flush pass, so a busy inbox cannot hold up the writers'
// updates or the check of the time limit.
constexpr std::size_t commands_per_pass = 128;
constexpr auto flush_pass = std::chrono::milliseconds(2);

// Meaningful only for a status with nothing pending, which both callers check first: a storage
// error becomes the save's error, otherwise the save succeeded.
Result<> settled_answer(const persistence::StorageStatus& status) {
  if (status.error) return std::unexpected(*status.error);
  return {};
}

}  // namespace

void Records::start(const std::filesystem::path& data_dir, const Host& host,
                    vorn_native_audio::lifecycle::Lifecycle lifecycle) {
  // The list stays empty, which `enabled` reads as no storage; `loading` is then false and
  // `close_if_ready` true at once.
  if (data_dir.empty()) return;
  const view::lifecycle::Lifecycle door(lifecycle);
  // The order fixes the indexes used elsewhere: `report(true)` reads entry 0 and `loop_set_aside`
  // reads entry 1.
  list_.push_back(Persistence::start_record(data_dir, host, true).with_session(door));
  list_.push_back(Persistence::start_record(data_dir, host, false).with_session(door));
}

bool Records::loading() const noexcept {
  return std::ranges::any_of(list_, [](const Persistence& record) { return record.loading(); });
}

void Records::pump(Host& host, double now) { Persistence::pump_records(list_, &host, now); }

void Records::force(Host& host, double now) {
  for (Persistence& record : list_) {
    // A loop record reads the live looper only once the preferences it plays with are in.
    if (!record.loading()) record.observe(host, now);
    // Asked of a loading record too, only without a fresh observation before it.
    record.force(now);
  }
}

void Records::retry(double now) {
  for (Persistence& record : list_) record.retry(now);
}

void Records::discard(vorn_native_audio::lifecycle::Lifecycle& lifecycle) {
  // The records share the session's lifecycle: once it says discarded, each
  // drops its deadline and captures at its next update.
  if (!lifecycle.discarded()) (void)lifecycle.discard_unsaved();
}

void Records::observe(Host& host, double now) {
  for (Persistence& record : list_) {
    if (!record.loading()) record.observe(host, now);
  }
}

void Records::update(double now) {
  // The null host lets this run after the device is gone. `Host` has to be named because it cannot
  // be deduced from `nullptr`.
  for (Persistence& record : list_) record.update<Host>(nullptr, now);
}

bool Records::close_if_ready() {
  // The call stands left of `&&` below: the other way round, one record that is not ready would
  // keep the next from being asked.
  bool all = true;
  // Every record is asked each pass, so both writers close side by side.
  for (Persistence& record : list_) all = record.close_if_ready() && all;
  return all;
}

namespace detail {

Result<> initialize_preferences(Control& c, json::Value document) {
  Host& host = c.host();
  // Settings already in place win: the page's document is dropped and the call still succeeds.
  if (host.settings_baseline()) return {};
  std::optional<std::string> notice;
  auto read = persistence::read_preferences(document, host.music_settings());
  vorn_core::music_settings::MusicSettings settings;
  if (!read) {
    notice = std::move(read.error()) + std::string(storage_text::kept_defaults);
    // The defaults are what the session plays with now: they count as the
    // initialized settings, or the session would never become ready.
    settings = host.music_settings();
  } else {
    settings = std::move(read->settings);
    notice = std::move(read->notice);
  }
  if (auto initialized = host.initialize_music_settings(std::move(settings)); !initialized) return initialized;
  // Told only after the host took the settings, since the notice speaks of what is now in use.
  if (notice) {
    std::fprintf(stderr, "VORN preferences: %s\n", notice->c_str());
    c.trace({{"kind", "preferences-refused"}, {"notice", *notice}, {"wall", c.tick_now}});
  }
  return {};
}

Result<> take_preferences(Control& c, json::Value document) {
  if (c.records.loading()) {
    // Only one document is kept, so a later one that arrives during loading replaces the earlier.
    c.records.pending_preferences = std::move(document);
    return {};
  }
  return initialize_preferences(c, std::move(document));
}

Result<> after_pump(Control& c) {
  if (c.records.loading()) return {};
  // Takes a crash left go into the loop only once it is restored, and only
  // as restored when the storage read it without an error: a loop kept
  // aside unread is not the one they were recorded into.
  const bool restored = !c.records.status().error.has_value() && !c.records.loop_set_aside();
  // A failure to place the takes is printed and the session goes on, while a refusal from
  // `initialize_preferences` below is returned to the tick as an error.
  if (auto placed = c.host().place_recovered_takes_after_restore(restored); !placed) {
    std::fprintf(stderr, "VORN recovered takes: %s\n", placed.error().c_str());
  }
  if (!c.records.pending_preferences) return {};
  json::Value document = std::move(*c.records.pending_preferences);
  // A moved-from optional still holds a value, so without the reset the next tick would hand over
  // an emptied document.
  c.records.pending_preferences.reset();
  return initialize_preferences(c, std::move(document));
}

void answer_settled(Control& c) {
  if (c.flush_waiters.empty()) return;
  const auto status = c.records.status();
  if (status.pending) return;
  for (auto& reply : c.flush_waiters) reply.offer(settled_answer(status));
  c.flush_waiters.clear();
}

// The tick no longer runs here, so each pass serves the inbox itself, then updates the records,
// answers settled saves, publishes the storage status and tries to close.
void flush_storage(Control& c, json::Value& report) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // The records' clock in this step is the flush's own, from 0.
  const auto seconds = [started] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  bool timed_out = false;
  persistence::StorageStatus status = c.records.status();
  for (;;) {
    if (Clock::now() - started > c.start.limits.flush) {
      timed_out = true;
      break;
    }
    for (std::size_t n = 0; n < commands_per_pass; ++n) {
      auto received = c.inbox.try_receive();
      if (!received) break;
      Command& command = received->command;
      if (auto* save = std::get_if<command::Save>(&command)) {
        // With no host left to read, a save can only retry what the records have already captured;
        // its reply waits with the others.
        c.records.retry(seconds());
        c.flush_waiters.push_back(std::move(save->reply));
      } else if (std::holds_alternative<command::RetrySave>(command)) {
        c.records.retry(seconds());
      } else if (std::holds_alternative<command::DiscardSaving>(command)) {
        Records::discard(c.lifecycle());
      } else {
        refuse(std::move(command), text::closed);
      }
    }
    c.records.update(seconds());
    status = c.records.status();
    if (!status.pending) {
      for (auto& reply : c.flush_waiters) reply.offer(settled_answer(status));
      c.flush_waiters.clear();
    }
    c.handle.shared()->status.update([&status](Status& s) {
      s.running = false;
      s.monitor = false;
      s.storage = status;
    });
    if (c.records.close_if_ready()) break;
    std::this_thread::sleep_for(flush_pass);
  }
  if (timed_out) {
    report["success"] = false;
    // Without a storage error the text ends in "storage did not finish"; with one, it ends in that
    // error.
    report["error"] = std::string(storage_text::unsaved_at_close) +
                      status.error.value_or(std::string(storage_text::did_not_finish));
    for (auto& reply : c.flush_waiters) reply.offer(std::unexpected(std::string(storage_text::save_unfinished)));
    c.flush_waiters.clear();
  }

  const json::Value off_record = {{"enabled", false}, {"savedLatest", false}, {"readError", nullptr},
                                  {"writeError", nullptr}};
  report["persistence"] = c.records.enabled() ? c.records.report(false) : off_record;
  report["settingsPersistence"] = c.records.enabled() ? c.records.report(true) : off_record;
  const json::Value& settings = report["settingsPersistence"];
  // All the conditions must hold: after a timeout `success` is false, so this is false even when
  // the settings record itself had saved its latest state.
  const bool persistent = report["success"] == true && settings["enabled"] == true &&
                          settings["savedLatest"] == true && settings["readError"].is_null() &&
                          settings["writeError"].is_null();
  if (!report["instruments"].is_object()) report["instruments"] = json::Value::object();
  report["instruments"]["settingsPersistent"] = persistent;
}

}  // namespace detail

}  // namespace vorn_native_window::session
