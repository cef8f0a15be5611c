/*
 * Runs store commands against the host's objects and collects after each one, whether it succeeded
 * or not. An update builds a patch in the arena and hands it to the store; deliveries queued by
 * commands wait for a flush, which returns their snapshots. After disposal, commands return an
 * error while a flush returns an empty list.
 */
#include "native-window/src/store_host/session_store.h"

#include <utility>

namespace vorn_native_window::store_host {

namespace {
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
}  // namespace

vorn_base::Result<NativeSessionStore> NativeSessionStore::create() {
  NativeSessionStore made;
  if (auto subscribed = made.run(st::request::SubscribeKeys{}); !subscribed) {
    made.dispose();
    return std::unexpected(std::move(subscribed).error());
  }
  return made;
}

NativeSessionStore::~NativeSessionStore() {
  // A moved-from store has no parts, so there is nothing left to dispose.
  if (parts_) dispose();
}

vorn_base::Result<st::Outcome> NativeSessionStore::execute(st::StoreRequest request) {
  if (disposed()) return failure(disposed_text);
  auto& p = *parts_;
  auto ran = st::run(p.store, std::move(request), p.objects);
  // Comes before the error check so that objects left by a failed command are dropped too.
  p.objects.collect();
  if (!ran) return std::unexpected(std::string(store_failure) + st::text_form(ran.error()));
  return std::move(*ran);
}

vorn_base::Result<> NativeSessionStore::run(st::StoreRequest request) {
  if (disposed()) return failure(disposed_text);
  auto& p = *parts_;
  auto ran = st::run(p.store, std::move(request), p.objects);
  p.objects.collect();
  if (!ran) return std::unexpected(std::string(store_failure) + st::text_form(ran.error()));
  return {};
}

// The new objects are unreachable until the command links them in, so nothing may collect between
// the first allocation and `run`.
vorn_base::Result<> NativeSessionStore::update(const SessionPatch& patch) {
  if (disposed()) return failure(disposed_text);
  auto& arena = parts_->objects.arena;
  Entries entries;
  if (patch.readout) {
    const auto& r = *patch.readout;
    // The readout is replaced whole: an unset tempo writes null instead of keeping the old one.
    entries.emplace_back("readout", arena.allocate({{"note", FieldValue::text(r.note_name)},
                                                    {"bpm", r.bpm ? FieldValue(*r.bpm) : FieldValue::null()},
                                                    {"key", FieldValue::text(r.key)},
                                                    {"sound", FieldValue::text(r.sound)}}));
  }
  if (patch.input_ready) entries.emplace_back("inputReady", FieldValue(*patch.input_ready));
  if (patch.loading) entries.emplace_back("loading", FieldValue(*patch.loading));
  if (patch.played) entries.emplace_back("played", FieldValue(*patch.played));
  if (patch.record_status) entries.emplace_back("recordStatus", FieldValue::text(*patch.record_status));
  const FieldValue object = arena.allocate(std::move(entries));
  return run(st::request::SetSession{object});
}

vorn_base::Result<std::vector<SessionSnapshot>> NativeSessionStore::flush_notifications() {
  if (disposed()) return std::vector<SessionSnapshot>{};
  auto& objects = parts_->objects;
  while (objects.queued > 0) {
    // Counted off before delivery, so a failing one is not repeated by the next flush. Snapshots
    // already taken stay pending for that flush.
    --objects.queued;
    if (auto delivered = run(st::request::Deliver{}); !delivered) {
      return std::unexpected(std::move(delivered).error());
    }
  }
  return std::exchange(objects.pending, {});
}

void NativeSessionStore::dispose() {
  if (disposed()) return;
  auto& p = *parts_;
  p.disposed = true;
  // The store is disposed while the host's objects still exist; they are cleared afterwards.
  p.store.dispose();
  p.objects.queued = 0;
  p.objects.pending.clear();
  p.objects.subscriptions.clear();
  p.objects.arena.objects().clear();
}

}  // namespace vorn_native_window::store_host
