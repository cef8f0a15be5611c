// A session on the virtual output device and the in-process MIDI bus, and a
// wait on a condition with a generous bound, never on a guess of time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/bus.h"

namespace vorn_test::session {

inline const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

struct Fixture {
  Fixture() {
    start.device.layer = std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{},
                                                                                 granting());
    start.midi = &bus;
    start.score.tempo = 120.0;
  }
  vorn_native_window::session::Worker spawn() {
    auto worker = vorn_native_window::session::Worker::spawn_owned(start);
    EXPECT_TRUE(worker) << worker.error();
    return std::move(*worker);
  }
  vorn_platform::midi::Bus bus;
  vorn_native_window::session::Start start;
};

template <class F>
bool eventually(F ready) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A request's answer, waited for with the same generous bound; a request
// that was not queued or not answered is an error naming which.
template <class T>
vorn_base::Result<T> ask(vorn_base::Result<vorn_native_window::session::Answer<T>> asked) {
  using namespace std::chrono_literals;
  if (!asked) return std::unexpected("not queued: " + asked.error());
  auto got = asked->wait_for(60s);
  if (!got) return std::unexpected(std::string("no answer"));
  return std::move(*got);
}

// Asks for the device and waits until the session runs.
inline void open(const vorn_native_window::session::Handle& handle) {
  ASSERT_TRUE(handle.try_send(vorn_native_window::session::command::OpenDevice{}));
  ASSERT_TRUE(eventually([&] { return handle.snapshot().running; }));
}

}  // namespace vorn_test::session
