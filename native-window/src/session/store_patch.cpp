/*
 * Keeps the session store's readout in step with the control state. Opening creates the store and
 * writes a first, loading readout; it must come first, since patching uses that store. Patching
 * rewrites the readout only when a mark of its inputs has changed, but flushes notifications
 * either way.
 */
#include <array>
#include <string>

#include "core/src/music/names.h"
#include "native-audio/src/control/snapshot.h"
#include "native-window/src/session/control.h"

namespace vorn_native_window::session::detail {

namespace {

constexpr const char* key = "Chromatic";

std::string turn_text(const vorn_native_audio::control::TurnView& view) {
  static constexpr std::array<const char*, 4> states{"idle", "loading", "playing", "finished"};
  if (view.stopped) return "stopped";
  // Codes past the table read as idle: 2 gives "playing", 4 gives "idle".
  const auto code = static_cast<std::size_t>(view.sequencer_state);
  return code < states.size() ? states[code] : "idle";
}

}  // namespace

vorn_base::Result<> open_store(Control& c) {
  auto made = store_host::NativeSessionStore::create();
  if (!made) return std::unexpected(std::move(made).error());
  c.store.emplace(std::move(*made));
  store_host::SessionPatch first;
  first.readout = store_host::ReadoutPatch{c.start.score.tempo, "", key, "Glass"};
  first.input_ready = false;
  first.loading = true;
  return c.store->update(first);
}

vorn_base::Result<> patch_store(Control& c) {
  auto& host = c.host();
  const auto view = vorn_native_audio::control::turn_view(host);
  const bool loading = c.loading();
  // The turn text does not go into the patch; it is here so that stopping changes the mark and
  // `input_ready` is worked out again.
  StorePatchMark mark{turn_text(view), vorn_core::music::sounding_name(view.lit_pitches).value_or(""),
                      view.player_choice, view.tempo.value_or(c.start.score.tempo), loading};
  if (!c.last_patch || !(*c.last_patch == mark)) {
    store_host::SessionPatch patch;
    patch.readout = store_host::ReadoutPatch{mark.tempo, mark.note, key, host.choice_name(mark.instrument)};
    patch.record_status = c.closing ? "Draining" : "";
    patch.input_ready = !loading && !view.stopped;
    patch.loading = loading;
    patch.played = c.play_started;
    if (auto updated = c.store->update(patch); !updated) return updated;
    // Kept only after the update succeeded, so a failed patch is tried again on the next call.
    c.last_patch = std::move(mark);
  }
  auto flushed = c.store->flush_notifications();
  if (!flushed) return std::unexpected(std::move(flushed).error());
  c.store_notifications += flushed->size();
  return {};
}

}  // namespace vorn_native_window::session::detail
