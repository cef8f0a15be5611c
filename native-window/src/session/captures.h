// The answers to the loop and music captures: what the song list takes out
// of the running session before it saves or switches songs, and what an
// export plays. Copies taken on `vorn-control`; their lists are shared with
// the host's snapshot and never changed in place.
#pragma once

#include <cstdint>
#include <memory>

#include "base/src/json.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/song_mix/song_mix.h"
#include "native-window/src/view/loop.h"

namespace vorn_native_window::session {

// The host's own record of the captured loop, the tracks' instruments with
// it, which an export's bounce plays. Only native-window's own files see
// inside it (session/held_loop.h).
struct HeldLoop;

struct CapturedLoop {
  view::LoopSnapshot snapshot;
  std::uint64_t settings_revision = 0;
  std::shared_ptr<const HeldLoop> held;
};

struct CapturedMusic {
  CapturedLoop captured;
  vorn_core::music_settings::MusicSettings music_settings;
  // The song's mix as the export replays it.
  vorn_core::song_mix::SongMix song_mix;
  bool click = false;
  bool silent = false;
  bool hard_muted = false;
};

}  // namespace vorn_native_window::session
