/*
 * Turns a workgroup binding into one request per live helper, then waits for the answers until a
 * deadline. The limit that `run` reads is changed first, and the helpers join or leave later on
 * their own threads. A helper that answers after the deadline is missing from the result of `bind`
 * but is seen by `joined_count`.
 */
#include "audio-render/src/track_workers/workgroup/control.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace vorn_audio_render::track_workers::workgroup {
namespace {

bool live(const Mailbox& m) noexcept { return m.state.load(std::memory_order_acquire) != State::Exit; }

}  // namespace

TrackWorkgroupControl::TrackWorkgroupControl(std::vector<std::shared_ptr<Mailbox>> mailboxes)
    : mailboxes_(std::move(mailboxes)), allowed_(mailboxes_.size()) {}

std::size_t TrackWorkgroupControl::bind(Handle group, std::chrono::nanoseconds wait) {
  std::lock_guard lock(bind_mutex_);
  const std::uint64_t request = ++last_request_;
  const std::size_t helpers = mailboxes_.size();
  std::size_t allowed = helpers;
  if (group) {
    const std::size_t m = group->max_parallel_threads();
    // One place belongs to the device's callback: a limit of 4 allows 3 helpers, and a limit of 1
    // allows none. A limit of 0 keeps them all.
    if (m > 0) allowed = std::min(m - 1, helpers);
  }
  allowed_.store(allowed, std::memory_order_release);

  std::size_t posted = 0;
  for (const auto& mailbox : mailboxes_) {
    if (!live(*mailbox)) continue;
    mailbox->request.post(group && posted < allowed ? group : nullptr, request);
    ++posted;
    mailbox->wake.notify();
  }

  // Compares with this request's own number, so an answer to an earlier binding does not count.
  const auto acknowledged = [request](const Mailbox& m) {
    return m.request.acknowledged.load(std::memory_order_acquire) == request;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!std::all_of(mailboxes_.begin(), mailboxes_.end(),
                      [&](const auto& m) { return !live(*m) || acknowledged(*m); }) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }

  return static_cast<std::size_t>(std::count_if(mailboxes_.begin(), mailboxes_.end(), [&](const auto& m) {
    return acknowledged(*m) && m->request.joined.load(std::memory_order_acquire);
  }));
}

std::size_t TrackWorkgroupControl::joined_count() const noexcept {
  return static_cast<std::size_t>(std::count_if(mailboxes_.begin(), mailboxes_.end(), [](const auto& m) {
    return live(*m) && m->request.joined.load(std::memory_order_acquire);
  }));
}

}  // namespace vorn_audio_render::track_workers::workgroup
