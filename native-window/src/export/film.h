// The film export's picture source as the layers above read and implement
// it: started once with the plan, then asked for batches of frames until it
// is done or gives up. The render's picture interface and its batches are
// plain already; this door names them without the film's writer.
#pragma once

#include "native-audio/src/bounce/film_writer.h"

namespace vorn_native_window::exports::film {

using vorn_native_audio::bounce::film::Done;
using vorn_native_audio::bounce::film::Failed;
using vorn_native_audio::bounce::film::FilmBatch;
using vorn_native_audio::bounce::film::FilmEvent;
using vorn_native_audio::bounce::film::FilmFrame;
using vorn_native_audio::bounce::film::FilmPicture;
using vorn_native_audio::bounce::film::FilmPlan;
using vorn_native_audio::bounce::film::Frames;

}  // namespace vorn_native_window::exports::film
