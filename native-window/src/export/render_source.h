// What a render's song holds, for the session's own layer and for tests that
// make a song by hand.
#pragma once

#include "native-audio/src/bounce/song.h"
#include "native-window/src/export/render.h"

namespace vorn_native_window::exports::render {

struct Song::Held {
  vorn_native_audio::bounce::song::Song song;
  vorn_native_audio::bounce::song::Setup setup;
};

// A song to render with `setup`.
Song holding(vorn_native_audio::bounce::song::Song song, vorn_native_audio::bounce::song::Setup setup = {});

}  // namespace vorn_native_window::exports::render
