// The desktop over a session handle whose control side is the test: no
// session thread runs; the test takes each queued request and answers it (or
// leaves it unanswered), and sets the published status itself. Jobs run on a
// runtime with a manual clock, so the session waits end when the test says.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "desktop/src/desktop.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"
#include "test-support/src/shell/jobs.h"
#include "test-support/src/temp_folder.h"

namespace vorn_desktop_test {

struct Scripted {
  vorn_test::TempFolder data;
  std::optional<vorn_native_window::session::Inbox> inbox;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
  vorn_test::Clocked clocked;

  Scripted() {
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(16);
    auto [handle, in] = vorn_native_window::session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(),
                                                                  std::move(visual_rx));
    inbox.emplace(std::move(in));
    desktop = std::make_shared<vorn_desktop::Desktop>(std::move(handle), data.path);
  }
  void status(const std::function<void(vorn_native_window::session::Status&)>& change) {
    desktop->handle.shared()->status.update(change);
  }
  // A running session whose settings are restored: ready for edits.
  void ready() {
    status([](vorn_native_window::session::Status& st) {
      st.running = true;
      st.host.emplace().restored_revision = 1;
    });
  }
  // Hands the next queued request, when it is a `C`, to `answer`; false when
  // none comes within a few seconds or it is of another kind.
  template <class C>
  bool take(const std::function<void(C&)>& answer) {
    for (int tries = 0; tries < 5000; ++tries) {
      if (auto got = inbox->try_receive()) {
        auto* request = std::get_if<C>(&got->command);
        if (request == nullptr) return false;
        answer(*request);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

}  // namespace vorn_desktop_test
