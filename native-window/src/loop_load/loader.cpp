/*
 * Takes one load at a time from request to answer. `begin` checks the revisions and starts
 * preparing the piano samples, and repeated `poll` calls wait for them and then open the song.
 * Refusals go to the request's reply, while a returned error means that the host failed to release
 * a preparation.
 */
#include "native-window/src/loop_load/loader.h"

#include <string>
#include <utility>

#include "native-window/src/loop_load/prepared.h"

namespace vorn_native_window::loop_load {

namespace {

using vorn_base::Result;

void answer(Request& request, Result<LoopLoadReceipt> outcome) { request.reply.offer(std::move(outcome)); }

std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Result<> Loader::begin(vorn_native_audio::control::Host& host, Request request, bool current, double now) {
  if (!current) {
    answer(request, refusal(cancelled_or_superseded));
    return {};
  }
  // The older load ends before the new one is checked, so it is gone even when the new one is then
  // refused.
  if (auto cancelled = cancel(host, superseded); !cancelled) return cancelled;
  if (auto checked = host.check_loop_load(request.guard.revision, request.guard.settings_revision); !checked) {
    answer(request, std::unexpected(std::move(checked).error()));
    return {};
  }
  auto preparation = host.prepare_piano_samples(host_keys(request.prepared.keys));
  if (!preparation) {
    answer(request, std::unexpected(std::move(preparation).error()));
    return {};
  }
  pending_.emplace(Pending{std::move(request), *preparation, now});
  return {};
}

Result<> Loader::poll(vorn_native_audio::control::Host& host, const Control& control, double now) {
  if (!pending_) return {};
  Result<LoopLoadReceipt> outcome = refusal(cancelled_or_superseded);
  bool ready = false;
  const auto& guard = pending_->request.guard;
  if (!control.is_current(pending_->request.generation)) {
    // The refusal above stands.
  } else if (now - pending_->started >= std::chrono::duration<double>(limit_).count()) {
    outcome = refusal(preparation_timed_out);
  } else if (auto checked = host.check_loop_load(guard.revision, guard.settings_revision); !checked) {
    outcome = std::unexpected(std::move(checked).error());
  } else {
    auto done = host.piano_preparation_ready(pending_->preparation);
    if (!done) {
      outcome = std::unexpected(std::move(done).error());
    } else if (!*done) {
      // The one path that keeps the load pending; every other outcome falls through and ends it.
      return {};
    } else {
      ready = true;
    }
  }
  // Taken out before the host is called again, so nothing stays pending whichever way those calls
  // end.
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (ready) {
    auto& prepared = pending.request.prepared;
    // Passes the revisions the request was made against, the same pair checked above.
    auto opened = host.open_song_document(std::move(prepared.document), prepared.mix, pending.request.guard.revision,
                                          pending.request.guard.settings_revision, prepared.tempo);
    if (opened) {
      outcome = own(std::move(*opened));
    } else {
      outcome = std::unexpected(std::move(opened).error());
    }
  }
  // Released on success as well, but only after the song has been opened.
  if (auto released = host.cancel_piano_preparation(pending.preparation); !released) {
    return std::unexpected(std::move(released).error());
  }
  answer(pending.request, std::move(outcome));
  return {};
}

Result<> Loader::cancel(vorn_native_audio::control::Host& host, std::string_view message) {
  if (!pending_) return {};
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (auto released = host.cancel_piano_preparation(pending.preparation); !released) {
    return std::unexpected(std::move(released).error());
  }
  answer(pending.request, refusal(message));
  return {};
}

}  // namespace vorn_native_window::loop_load
