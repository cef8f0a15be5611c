// The control thread's own state for one session, shared by its loop and its
// command handlers. Control thread only; nothing here is shared.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/device_host.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/device/session.h"
#include "native-window/src/link/link.h"
#include "native-window/src/loop_load/loader.h"
#include "native-window/src/midi/midi.h"
#include "native-window/src/midi_out/midi_out.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/session/records.h"
#include "native-window/src/session/worker.h"
#include "native-window/src/store_host/session_store.h"

namespace vorn_native_window::session::detail {

struct SaveWaiter {
  double deadline = 0.0;
  Reply<void> reply;
};

// What the last session patch a tick sent carried; the next goes only on a change.
struct StorePatchMark {
  std::string turn;
  std::string note;
  vorn_native_audio::instrument_choice::Choice instrument;
  double tempo = 0.0;
  bool loading = false;
  friend bool operator==(const StorePatchMark&, const StorePatchMark&) = default;
};

struct Control {
  Control(Start& s, Handle& h, Inbox& i) : start(s), handle(h), inbox(i) {}

  Start& start;
  Handle& handle;
  Inbox& inbox;
  std::unique_ptr<vorn_native_audio::device::DeviceSession> device;
  std::optional<midi::Midi> midi;
  std::optional<midi_out::MidiOut> midi_out;
  std::optional<link::Link> link;
  std::optional<loop_load::Loader> loader;
  std::optional<store_host::NativeSessionStore> store;
  std::optional<StorePatchMark> last_patch;

  std::deque<Received> start_queue;
  std::vector<SaveWaiter> save_waiters;
  std::vector<Reply<void>> flush_waiters;
  vorn_base::json::Value input_trace = vorn_base::json::Value::array();
  std::optional<std::string> session_error;
  bool closing = false;
  double closing_started = 0.0;
  double last_publish = -1.0;
  // The session time read at the top of the running tick: what its trace
  // rows carry as "wall", so that the rows of one tick tell it apart.
  double tick_now = 0.0;
  std::uint64_t stop_while_playing = 0;
  std::uint64_t input_rows = 0;
  std::uint64_t store_notifications = 0;
  bool play_started = false;
  // The host may adopt its instrument suite; asked each tick until granted.
  bool suite_admitted = false;
  Records records;

  vorn_native_audio::control::Host& host() { return vorn_native_audio::control::host_of(device->host()); }
  vorn_native_audio::lifecycle::Lifecycle& lifecycle() { return handle.lifecycle().shared(); }
  double now() const { return device ? device->elapsed() : 0.0; }
  // Appends to the input trace while it holds fewer than the limit.
  void trace(vorn_base::json::Value event);
  bool tracing() const { return input_trace.size() < input_trace_limit; }
  // The saved session is still being read back.
  bool loading() const { return records.loading(); }
};

// The arrangement-load control's lock held, the loader polled; its error is
// the control loop's.
vorn_base::Result<> poll_loader(Control& c);
// With a Link session on, its pump, told whether the session may follow.
vorn_base::Result<> pump_link(Control& c);

// The session thread's function: the report, or the error that ended it
// before one.
vorn_base::Result<vorn_base::json::Value> run(Start start, Handle handle, Inbox inbox,
                                              vorn_native_audio::control::visuals::Sender visuals);
// The opening once the window asked for the device.
vorn_base::Result<> open(Control& c, vorn_native_audio::control::visuals::Sender visuals);
// One control tick, without the park after it; false once the loop has ended.
bool tick(Control& c);
// The ordered shutdown after the loop: the session report.
vorn_base::json::Value shutdown(Control& c);
// A take is being recorded, or finished takes are still being written.
bool takes_busy(vorn_native_audio::control::Host& host);

// The session store and its first patch, before the device opens.
vorn_base::Result<> open_store(Control& c);
// The tick's patch, sent when what it carries changed, then the deliveries.
vorn_base::Result<> patch_store(Control& c);

// One command through the admission rules, the trace and its handler.
void take(Control& c, Received received);
// What a handler answers for a command with no reply: none, or its error.
vorn_base::Result<> handle_command(Control& c, Command& command, std::uint64_t received_ns);

}  // namespace vorn_native_window::session::detail
