// A library of a temporary root as a session runs it, attached to a rig's
// host at the rig's rate and moved by hand: `tick` renders one block, then
// pumps the host and the library once, so a test decides when a load may
// go on. Shared by the tests that watch a library take in what they write.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "native-audio/src/library/library.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace vorn_test::host {

struct RunningLibrary {
  TempFolder root;
  vorn_native_audio::library::Paths paths = vorn_native_audio::library::Paths::under(root.path);
  std::optional<Rig> rig;
  std::optional<vorn_native_audio::library::Library> running;  // none when it did not start

  // With the desktop's budgets; a failure to start is a test failure.
  RunningLibrary() {
    namespace library = vorn_native_audio::library;
    std::filesystem::create_directories(paths.instruments);
    std::filesystem::create_directories(paths.characters);
    auto made = make();
    EXPECT_TRUE(made) << made.error();
    if (!made) return;
    rig.emplace(std::move(*made));
    auto started = library::Library::start(paths, library::desktop_instrument_budget, library::desktop_library_budget);
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    running.emplace(std::move(*started));
    running->attach(rate);
  }
  void tick() {
    rig->render();
    (void)rig->host->pump(rig->host->now());
    running->pump(*rig->host);
  }
};

}  // namespace vorn_test::host
