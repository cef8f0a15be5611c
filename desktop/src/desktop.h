// The application state every page command reads: the session's handle (its
// lifecycle reachable through it), the folders, the instrument set, the
// library's catalog, and the two read models of the polls, each behind a
// mutex of its own. Start-up builds one and registers it as a managed state;
// it lives as long as the application.
//
// Threads: the handle and the catalog are safe from any thread. The delivery
// and the event fan are touched only under their mutexes, on the main thread,
// and never with a session lock held. The panel table and the drags each
// have their own lock, held for one table operation and never across a
// window call. The worker slot has its own mutex,
// held only to put the worker in or take it out, never across its join. The
// automation switches are fixed before the shell runs; the finished flag and
// the exit status are single atomics; the QA MIDI sources have their own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/delivery/events.h"
#include "desktop/src/delivery/state.h"
#include "desktop/src/drop/drop.h"
#include "desktop/src/make/maker.h"
#include "desktop/src/menu/menu.h"
#include "desktop/src/panels/panels.h"
#include "native-window/src/midi/qa_sources.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/session/song_engine.h"
#include "native-window/src/view/instrument_set.h"
#include "native-window/src/view/library.h"
#include "native-window/src/view/lifecycle.h"
#include "platform/src/audio/device.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_native_window::session {
class Worker;
}

namespace vorn_desktop {

// An environment variable's value, or none when it is not set.
using Switches = std::function<std::optional<std::string>(std::string_view)>;
// The process's own environment, read at each call.
Switches process_switches();

struct Desktop {
  Desktop(vorn_native_window::session::Handle session, std::filesystem::path data);
  // Defined where the worker is a whole type: a unit that holds the desktop
  // needs none of the session thread's own headers.
  ~Desktop();

  vorn_native_window::session::Handle handle;
  std::filesystem::path data_dir;
  // Present only in the automation mode.
  std::optional<std::filesystem::path> qa_dir;
  std::filesystem::path library_root;
  vorn_native_window::view::InstrumentSet instruments = vorn_native_window::view::InstrumentSet::create();
  // None when the library did not start.
  std::optional<vorn_native_window::view::library::Catalog> catalog;

  std::mutex delivery_mutex;
  delivery::StateDelivery delivery;
  std::mutex fan_mutex;
  delivery::EventFan fan;
  // The menu bar's mirrored items, once it is built.
  std::shared_ptr<menu::Synced> menu;
  // The open panel windows, their bounds and endings.
  panels::Shared panels;
  // Files dragged over the main window or the drums panel.
  drop::Drags drags;
  // The instrument maker as drags and windows reach it.
  std::shared_ptr<make::Maker> maker = std::make_shared<make::Maker>();

  // The session thread, until the exit handling takes it to join it.
  std::mutex worker_mutex;
  std::unique_ptr<vorn_native_window::session::Worker> worker;

  // Automation switches: an autorun, the focus probe, a restart test, and how
  // an unattended run answers a failed close.
  bool autorun = false;
  bool focus_switch = false;
  bool restart_switch = false;
  std::optional<std::string> qa_close;
  // Set by the automation's own finish command: from then on nobody is left
  // to answer a failed close.
  std::atomic<bool> qa_finished{false};
  // What the process ends with when not 0.
  std::atomic<std::int32_t> qa_exit_status{0};
  // The private MIDI sources of a QA run, made on the first command that
  // needs them, on `layer` (the system's when none). The lock is held for one
  // command, never across a wait for the session.
  struct QaMidi {
    std::mutex lock;
    vorn_platform::midi::Layer* layer = nullptr;
    std::unique_ptr<vorn_native_window::midi::QaSources> sources;
  };
  QaMidi qa_midi;
  // Where the page-load handler reads the scenario switches, which may
  // change between loads; tests give their own.
  Switches qa_switches = process_switches();

  // The device layer the session plays through, which the output chooser
  // lists; start-up sets it.
  std::shared_ptr<vorn_platform::audio::Backend> device_layer;

  // The runtime the close flow's waits run on; start-up owns it.
  std::weak_ptr<vorn_platform::tasks::Runtime> runtime;
  // How long the page has to acknowledge a close; tests shrink it.
  std::chrono::nanoseconds frontend_wait = std::chrono::seconds(5);

  vorn_native_window::view::lifecycle::Lifecycle& lifecycle() noexcept { return handle.lifecycle(); }
  const vorn_native_window::view::library::Catalog* library() const noexcept { return catalog ? &*catalog : nullptr; }

  // The engine a song store operation runs on; building one starts nothing.
  vorn_native_window::session::SongEngine song_engine() const;

  // Empties the worker slot.
  std::unique_ptr<vorn_native_window::session::Worker> take_worker();
};

}  // namespace vorn_desktop
