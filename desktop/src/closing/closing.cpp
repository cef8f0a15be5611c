/*
 * Takes a close, quit or restart from its request to its end. `begin` leaves at once when nothing
 * needs saving; otherwise `ready` goes on after the page's acknowledgement, waits for the song
 * list and calls `save_closing`. Trouble goes to `failed`, and `decide` turns the answer into a
 * new try, a discard or staying open, while `carry_out` does the leaving. Workers and timeouts
 * race, so steps give their attempt number to the lifecycle and stop when it refuses them.
 */
#include "desktop/src/closing/closing.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "core/src/looper/records.h"
#include "desktop/src/desktop.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/update/update.h"
#include "platform/src/tasks/job.h"

namespace vorn_desktop::closing {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace life = vorn_native_window::view::lifecycle;
using life::Phase;

namespace {

// Returns a shared owner, so a worker that captures it keeps the desktop state alive until its
// step is done.
std::shared_ptr<Desktop> desktop_of(shell::Shell& shell) {
  auto found = shell.states().get<Desktop>();
  VORN_INVARIANT(found.has_value(), "the close flow runs without the desktop state");
  return std::move(*found);
}

// Both parameters are taken by value because they live in the coroutine's frame, where references
// could dangle once the caller returns. Holding `runtime` also keeps the pool alive while the work
// runs.
vorn_platform::tasks::Job<void> blocking_job(std::shared_ptr<vorn_platform::tasks::Runtime> runtime,
                                             std::function<void()> work) {
  auto hop = runtime->blocking(std::move(work));
  auto done = co_await hop;
  (void)done;
}

// Starts `work` on the blocking pool; nobody joins it. With the runtime gone
// the application is ending and nothing is left to wait for.
void in_background(const Desktop& desktop, std::function<void(vorn_platform::tasks::Runtime&)> work) {
  auto runtime = desktop.runtime.lock();
  if (!runtime) return;
  // A plain pointer is enough inside the work, since the job around it owns the runtime for that
  // long.
  auto* pool = runtime.get();
  runtime->spawn(blocking_job(runtime, [pool, work = std::move(work)] { work(*pool); }));
}

// The phases in which a close attempt is still open, and so the ones for which a trace asks for
// its request number.
bool conversing(Phase phase) { return phase == Phase::Preparing || phase == Phase::Saving || phase == Phase::Decision; }

// Best effort: a record that cannot be written is dropped, and the close flow goes on without it.
void append_line(const std::filesystem::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write a record, so records of racing steps never interleave.
  std::size_t done = 0;
  // A write may take only part of the line, so the loop continues behind the bytes already taken.
  while (done < line.size()) {
    const auto wrote = ::write(fd, line.data() + done, line.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

std::optional<life::CloseChoice> choice_of(std::string_view word) {
  if (word == "retry") return life::CloseChoice::Retry;
  if (word == "discard") return life::CloseChoice::Discard;
  if (word == "keepOpen") return life::CloseChoice::KeepOpen;
  return std::nullopt;
}

// The numbers are positions in the `buttons` list of `show_failure`, so the two must keep the same
// order. Any other answer keeps VORN open, so an unclear one does not discard anything.
std::string_view word_of(const shell::DialogAnswer& answer) {
  if (answer == std::size_t{0}) return "retry";
  if (answer == std::size_t{1}) return "discard";
  return "keepOpen";
}

void show_failure(shell::Shell& shell, const std::string& reason) {
  shell::MessageDialog dialog;
  dialog.title = std::string(text::dialog_title);
  dialog.message = reason + std::string(text::dialog_tail);
  dialog.level = shell::Level::warning;
  dialog.buttons = {std::string(text::retry_button), std::string(text::discard_button), std::string(text::keep_button)};
  if (shell.window("main")) dialog.parent = "main";
  // The answer comes later, when the attempt may already have been settled in another way. The
  // refusal from `decide` is then only traced.
  shell.message_then(dialog, [&shell](shell::DialogAnswer answer) {
    if (auto done = decide(shell, word_of(answer)); !done) trace(shell, "decision-ignored", done.error());
  });
}

// A staged update that could not be installed after a good save: the
// session is saved, so VORN stays open and says why.
void update_failed(shell::Shell& shell, std::uint32_t attempt, const std::string& reason) {
  const auto desktop = desktop_of(shell);
  // The failure is recorded first, because it is a failed attempt that `decide` answers. An
  // attempt the lifecycle no longer accepts ends here without a message.
  if (!desktop->lifecycle().save_failed(attempt, Phase::Saving)) return;
  (void)decide(shell, "keepOpen");
  trace(shell, "update-failed", reason);
  // An automation run has nobody to dismiss a dialog, so it gets only the trace.
  if (desktop->qa_dir) return;
  shell::MessageDialog dialog;
  dialog.title = "VORN couldn\u2019t update";
  dialog.message = reason;
  dialog.level = shell::Level::warning;
  shell.message_then(dialog, [](shell::DialogAnswer) {});
}

bool update_applied(shell::Shell& shell) {
  auto state = shell.states().get<update::State>();
  return state && (*state)->has_applied();
}

}  // namespace

// Does nothing outside automation runs. Otherwise it adds one JSON object on one line, with null
// for whatever does not apply, such as the held voices without a host.
void trace(shell::Shell& shell, std::string_view stage, std::optional<std::string_view> error) {
  const auto desktop = desktop_of(shell);
  if (!desktop->qa_dir) return;
  const auto status = desktop->handle.snapshot();
  auto& lifecycle = desktop->lifecycle();
  const Phase phase = lifecycle.phase();
  json::Value record = json::Value::object();
  record["stage"] = stage;
  record["phase"] = life::name(phase);
  record["quit"] = life::quits(lifecycle.intent());
  const auto pending = conversing(phase) ? lifecycle.close_request() : std::nullopt;
  record["closeRequest"] = pending ? json::Value(*pending) : json::Value();
  record["error"] = error ? json::Value(*error) : json::Value();
  record["held"] = status.host ? json::Value(status.host->held_voices) : json::Value();
  const bool looping = status.host && status.host->loop;
  record["loopState"] = looping ? json::Value(vorn_core::looper::mode_text(status.host->loop->publication.state)) : json::Value();
  record["cachedStoragePending"] = status.storage.pending;
  record["cachedStorageError"] = status.storage.error ? json::Value(*status.storage.error) : json::Value();
  append_line(*desktop->qa_dir / trace_file, json::dump(record) + "\n");
}

// An accepted request opens a new attempt. If closing has already been granted, the intent is
// carried out straight away; any other answer needs no action here.
void request(shell::Shell& shell, life::Intent intent) {
  const auto desktop = desktop_of(shell);
  const life::Requested asked = desktop->lifecycle().request_close(intent);
  if (const auto* accepted = std::get_if<life::requested::Accepted>(&asked)) {
    begin(shell, accepted->request);
  } else if (const auto* closing = std::get_if<life::requested::Closing>(&asked)) {
    carry_out(shell, closing->intent);
  }
}

void begin(shell::Shell& shell, std::uint32_t attempt) {
  const auto desktop = desktop_of(shell);
  trace(shell, "requested");
  const auto status = desktop->handle.snapshot();
  auto& lifecycle = desktop->lifecycle();
  // Leaving needs the page and a save when storage has failed, has work pending, or a host is
  // present and the lifecycle has not ended. With no host, no error and nothing pending, the close
  // is allowed at once.
  const bool ask = status.storage.error.has_value() || status.storage.pending ||
                   (status.host.has_value() && !life::ended(lifecycle.phase()));
  if (!ask) {
    // Empty when the lifecycle no longer grants this attempt; nothing is closed then.
    if (const auto intent = lifecycle.allow(attempt)) {
      trace(shell, "allowed");
      carry_out(shell, *intent);
    }
    return;
  }
  (void)desktop->handle.cancel_loop_load(std::nullopt);
  desktop->handle.release_player();
  reveal(shell);
  // The timeout is watched on a worker so that the caller is not held up. It reports a failure
  // only when the lifecycle confirms that this attempt timed out.
  in_background(*desktop, [&shell, desktop, attempt](vorn_platform::tasks::Runtime&) {
    if (desktop->lifecycle().frontend_timed_out(attempt, desktop->frontend_wait)) {
      failed(shell, attempt, Phase::Preparing, std::string(text::page_timed_out));
    }
  });
}

void ready(shell::Shell& shell, std::uint32_t attempt) {
  const auto desktop = desktop_of(shell);
  // Lets an acknowledgement through only if the lifecycle takes it, so a late one starts no
  // worker.
  if (!desktop->lifecycle().frontend_acknowledged(attempt)) return;
  auto songs = shell.states().get<songs::State>();
  VORN_INVARIANT(songs.has_value(), "the close flow runs without the song list");
  in_background(*desktop, [&shell, list = (*songs)->list(), attempt](vorn_platform::tasks::Runtime& runtime) {
    const std::int64_t started = runtime.clock().now_ns();
    while (true) {
      // Checked before the time limit, so a list that has become free wins even if the limit has
      // just passed.
      if (list->free_now()) {
        save_closing(shell, attempt);
        return;
      }
      // The division drops fractions and the comparison is strict: with a limit of 10, 10.9
      // seconds counts as 10 and polling goes on, and 11 seconds fails.
      if ((runtime.clock().now_ns() - started) / 1'000'000'000 > song_list_seconds) {
        failed(shell, attempt, Phase::Preparing, std::string(text::song_opening));
        return;
      }
      std::this_thread::sleep_for(song_list_poll);
    }
  });
}

void save_closing(shell::Shell& shell, std::uint32_t attempt) {
  const auto desktop = desktop_of(shell);
  // From here on the attempt is in its saving stage, which is why failures below name `Saving`
  // while those in `ready` name `Preparing`.
  if (!desktop->lifecycle().frontend_flushed(attempt)) return;
  trace(shell, "frontend-flushed");
  auto asked = desktop->handle.request_close_save();
  if (!asked) {
    failed(shell, attempt, Phase::Saving, std::move(asked).error());
    return;
  }
  // `std::function` accepts only copyable callables, so the answer travels in a shared pointer
  // rather than being moved into the lambda.
  auto reply = std::make_shared<vorn_native_window::session::Answer<void>>(std::move(*asked));
  in_background(*desktop, [&shell, desktop, reply, attempt](vorn_platform::tasks::Runtime& runtime) {
    // The deadline is a point on the runtime's own clock, the same one `wait_on` is given.
    const auto deadline = runtime.clock().now_ns() + std::chrono::nanoseconds(save_wait).count();
    auto answer = reply->wait_on(runtime.clock(), deadline);
    // Two layers: an empty outer answer means the deadline passed, while an error inside it means
    // the save itself failed.
    if (!answer) {
      failed(shell, attempt, Phase::Saving, std::string(text::save_incomplete));
      return;
    }
    if (!*answer) {
      failed(shell, attempt, Phase::Saving, std::move(*answer).error());
      return;
    }
    trace(shell, "saved");
    // A staged update is installed only after a good save and before the close is allowed, so a
    // failed installation can still leave VORN open.
    if (shell.states().get<update::State>()) {
      if (auto applied = update::after_save(shell, attempt); !applied) {
        update_failed(shell, attempt, applied.error());
        return;
      }
    }
    if (const auto intent = desktop->lifecycle().allow(attempt)) {
      trace(shell, "allowed");
      carry_out(shell, *intent);
    }
  });
}

// Ends an attempt at the given stage. When a timeout and a real answer race, the lifecycle accepts
// the failure or refuses it, and a refused one returns before it can touch the player, the staged
// update or the dialog.
void failed(shell::Shell& shell, std::uint32_t attempt, Phase stage, std::string reason) {
  const auto desktop = desktop_of(shell);
  if (!desktop->lifecycle().save_failed(attempt, stage)) return;
  desktop->handle.release_player();
  // A later attempt must not install what this one staged.
  if (auto state = shell.states().get<update::State>()) (*state)->drop_pending(attempt);
  trace(shell, "save-failed", reason);
  // Automation runs skip the dialog unless their close mode is `failure_ui`, which goes on to the
  // same window and dialog a user sees.
  if (desktop->qa_dir && desktop->qa_close && *desktop->qa_close != failure_ui) {
    // The automation driver decides; once it has finished nobody will.
    if (!desktop->qa_finished.load(std::memory_order_acquire)) return;
    std::cerr << text::unattended << reason << std::endl;
    trace(shell, "qa-unattended-discard", reason);
    // Stored before the discard, since carrying that out may end the process.
    desktop->qa_exit_status.store(1, std::memory_order_release);
    (void)decide(shell, "discard");
    return;
  }
  reveal(shell);
  show_failure(shell, reason);
}

// Serves both the dialog's answer and the words passed in by other callers. An unknown word, or a
// choice the lifecycle does not accept now, comes back as an error and changes nothing here.
vorn_base::Result<void> decide(shell::Shell& shell, std::string_view word) {
  const auto choice = choice_of(word);
  if (!choice) return std::unexpected(std::string(text::unknown_decision));
  const auto desktop = desktop_of(shell);
  auto decided = desktop->lifecycle().decide(*choice);
  if (!decided) return std::unexpected(std::move(decided).error());
  if (const auto* retry = std::get_if<life::decided::Retry>(&*decided)) {
    trace(shell, "retry");
    // The new try runs under the number the lifecycle hands back, so steps left over from the old
    // attempt cannot pass for it.
    begin(shell, retry->request);
  } else if (const auto* discard = std::get_if<life::decided::Discard>(&*decided)) {
    trace(shell, "discard");
    carry_out(shell, discard->intent);
  } else {
    trace(shell, "kept-open");
  }
  return {};
}

void carry_out(shell::Shell& shell, life::Intent intent) {
  // Once the bundles are swapped the process ends, whatever was asked: the
  // relaunch on the way out starts the new version.
  if (update_applied(shell)) {
    shell.exit(0);
    return;
  }
  switch (intent) {
    case life::Intent::Window:
      // Without a main window there is nothing to close, so the process is ended directly instead
      // of lingering.
      if (auto main = shell.window("main")) {
        (void)main->close();
      } else {
        shell.exit(0);
      }
      return;
    case life::Intent::Quit:
      shell.exit(0);
      return;
    case life::Intent::Restart:
      shell.restart();
      return;
  }
}

void reveal(shell::Shell& shell) {
  auto main = shell.window("main");
  if (!main) return;
  // A minimised window is restored before it is shown. If its state cannot be read, it is simply
  // shown.
  if (auto minimised = main->minimised(); minimised && *minimised) (void)main->unminimise();
  (void)main->show();
}

}  // namespace vorn_desktop::closing
