// What a render's song holds, for the session's own layer and for tests that
// make a song by hand.
#pragma once

#include "native-audio/src/bounce/song.h"
#include "native-window/src/export/render.h"

namespace vorn_native_window::exports::render {

// The offline render's own song, its setup and its instrument choice, for a
// test that makes a song by hand.
namespace bounce_song = vorn_native_audio::bounce::song;

struct Song::Held {
  vorn_native_audio::bounce::song::Song song;
  vorn_native_audio::bounce::song::Setup setup;
};

// A song to render with `setup`.
Song holding(vorn_native_audio::bounce::song::Song song, vorn_native_audio::bounce::song::Setup setup = {});

}  // namespace vorn_native_window::exports::render
