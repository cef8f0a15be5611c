/*
 * Runs a background worker that turns queued recordings into instruments one by one, and keeps the
 * record of its progress that the page is shown. Paths come from a drop or from the file panel,
 * pass through a bounded channel and reach `make` on the worker. `Shared` holds the record under
 * one lock; the maker and the worker each own a handle to it. Each change to the record raises its
 * revision, and calls that change nothing leave it alone.
 */
#include "desktop/src/make/maker.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/src/thread_name.h"
#include "core/src/strict/strict.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/make/names.h"
#include "desktop/src/song_file/waiting.h"

namespace vorn_desktop::make {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace strict = vorn_core::strict;
using protocol::CaptureStep;

namespace {

// Only A to Z are folded, whatever the locale, so "WAV" equals "wav" while bytes outside ASCII
// must match exactly.
bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The extension without its dot: "take.WAV" gives "WAV". A name ending in a dot has the extension
// ".", which becomes empty, and so does a bare ".wav", which the standard library treats as a name
// without extension.
std::string extension_of(const fs::path& path) {
  const std::string ext = path.extension().native();
  return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

// Decided by the name alone, without opening the file; `make` judges the contents later.
bool is_recording(const fs::path& path) {
  const std::string ext = extension_of(path);
  for (const auto known : recording_extensions)
    if (ascii_equal(ext, known)) return true;
  return false;
}

std::vector<fs::path> recordings(std::span<const fs::path> paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths)
    if (is_recording(p)) out.push_back(p);
  return out;
}

// Each path lands in exactly one list, in its original order. The others are not yet known to be
// recordings; `Maker::dropped` sorts that out.
Routed route_selection(std::span<const fs::path> paths) {
  Routed out;
  for (const auto& p : paths) (song_file::waiting::is_instrument_file(p) ? out.instruments : out.others).push_back(p);
  return out;
}

double epoch_milliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, not a negative start time.
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000;
}

// Returned by value under the lock, so a reader gets one consistent record while the worker goes
// on changing it.
protocol::InstrumentCapture Shared::copy() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool Shared::working() const {
  std::lock_guard lock(mutex_);
  return record_.working;
}

// Sets `working` whatever it was before; the name, step and outcome stay as they are.
void Shared::set(bool working, std::string line) {
  std::lock_guard lock(mutex_);
  ++record_.revision;
  record_.working = working;
  record_.line = std::move(line);
  record_.instrument.reset();
}

void Shared::hint(std::string line) {
  std::lock_guard lock(mutex_);
  // A hover during a capture must not replace the line that tells of it.
  if (record_.working) return;
  ++record_.revision;
  record_.line = std::move(line);
  record_.instrument.reset();
}

// Unlike `hint`, this replaces the line during a capture too, and leaves `working` alone.
void Shared::say(std::string line) {
  std::lock_guard lock(mutex_);
  ++record_.revision;
  record_.line = std::move(line);
  record_.instrument.reset();
}

void Shared::step(CaptureStep step) {
  std::lock_guard lock(mutex_);
  // A repeated step is no change. The worker's `taken` has already set Reading, so the first
  // report from `make` stops here.
  if (!record_.working || record_.step == step) return;
  ++record_.revision;
  record_.step = step;
}

void Shared::begin(std::string name, CaptureStep step) {
  const double started = epoch_milliseconds();
  std::lock_guard lock(mutex_);
  begin_locked(std::move(name), step, started);
}

// The path is sent before this is called, so the worker may have taken it, or even finished it, by
// now. The two counters tell: if `taken_` is already 1 when `accepted_` becomes 1, 1 < 1 is false
// and no stale Waiting appears. With `taken_` still 0 the record shows Waiting. During a capture
// the path is only counted.
void Shared::queued(std::string name) {
  const double started = epoch_milliseconds();
  std::lock_guard lock(mutex_);
  ++accepted_;
  if (!record_.working && taken_ < accepted_) begin_locked(std::move(name), CaptureStep::Waiting, started);
}

// Begins the record anew even if `queued` already showed this path as waiting, so the start time
// becomes the moment the work begins.
void Shared::taken(std::string name) {
  const double started = epoch_milliseconds();
  std::lock_guard lock(mutex_);
  ++taken_;
  begin_locked(std::move(name), CaptureStep::Reading, started);
}

// The caller must hold `mutex_`; no lock is taken here.
void Shared::begin_locked(std::string name, CaptureStep step, double started) {
  ++record_.revision;
  record_.working = true;
  // Built before `name` is moved into the record below.
  record_.line = "Capturing " + name + "…";
  record_.instrument.reset();
  record_.name = std::move(name);
  record_.step = step;
  record_.started = started;
  record_.outcome.reset();
  record_.made.reset();
}

// Ends the capture either way. `instrument` gets the id and `made` the display name; both are
// cleared on failure. With more paths queued, `working` stays false until the worker's next
// `taken`.
void Shared::ended(const vorn_base::Result<Made>& result) {
  std::lock_guard lock(mutex_);
  ++record_.revision;
  record_.working = false;
  record_.step.reset();
  if (result) {
    record_.line = "Captured · " + result->name;
    if (result->builtin) record_.line += " · its sound on " + *result->builtin;
    // What the summary warns of is said where the person looks.
    for (const auto& warning : result->warnings) record_.line += " · " + warning;
    record_.instrument = result->id;
    record_.outcome = protocol::CaptureOutcome::Made;
    record_.made = result->name;
  } else {
    record_.line = result.error();
    record_.instrument.reset();
    record_.outcome = protocol::CaptureOutcome::Failed;
    record_.made.reset();
  }
}

void Shared::window(bool open) {
  std::lock_guard lock(mutex_);
  // Reporting the same state twice does not raise the revision.
  if (record_.window == open) return;
  ++record_.revision;
  record_.window = open;
}

Maker::Maker() : shared_(std::make_shared<Shared>()) {}

vorn_base::Result<std::shared_ptr<Maker>> Maker::start(Setup setup, WorkerGates gates) {
  auto [sender, receiver] = vorn_platform::channel<fs::path>(queue_capacity);
  auto shared = std::make_shared<Shared>();
  // The worker owns its setup and its own handle to the record, so a maker
  // dropped in the middle of a making leaves it nothing dangling.
  auto work = [receiver = std::move(receiver), shared, setup = std::move(setup), gates = std::move(gates)]() mutable {
    vorn_base::set_current_thread_name("vorn-make");
    for (;;) {
      if (gates.before_receive) gates.before_receive();
      auto path = receiver.receive();
      // Getting no path is what ends the loop. A failed making does not: it goes into the record
      // and the next path is received.
      if (!path) break;
      if (gates.after_receive) gates.after_receive();
      const std::string name = display_name(*path);
      shared->taken(name);
      if (gates.begun) gates.begun();
      auto made = make(setup, *path, name, [&shared](CaptureStep step) { shared->step(step); });
      shared->ended(made);
    }
    // The callback is moved out first and called last, so whoever it tells finds the receiver, the
    // record handle and the setup already released by this thread.
    auto exited = std::move(gates.exited);
    { auto gone = std::move(receiver); }
    shared.reset();
    { Setup gone = std::move(setup); }
    if (exited) exited();
  };
  try {
    // Detached, so dropping the maker does not wait for a making in progress. If the system cannot
    // start a thread, the constructor throws, and the caller gets that as an error.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::shared_ptr<Maker>(new Maker(std::move(sender), std::move(shared)));
}

protocol::InstrumentCapture Maker::state() const { return shared_->copy(); }

void Maker::window(bool open) { shared_->window(open); }

void Maker::hovering(const std::vector<fs::path>& paths) {
  const auto found = recordings(paths);
  // Only the first recording is named, even when several are held or other files are among them.
  // An empty list leaves the line as it is.
  if (!found.empty()) {
    shared_->hint("Drop to make an instrument from " + display_name(found.front()));
  } else if (!paths.empty()) {
    shared_->hint(std::string(not_a_recording));
  }
}

void Maker::left() { shared_->hint(std::string()); }

void Maker::dropped(const std::vector<fs::path>& paths) {
  const auto found = recordings(paths);
  if (found.empty()) {
    shared_->say(std::string(not_a_recording));
    return;
  }
  // Other files in a mixed drop are passed over silently. Each recording is offered on its own, so
  // some may be queued and a later one refused.
  for (const auto& recording : found) {
    fs::path offered = recording;
    // `try_send` does not wait for room, so a drop returns at once even while the worker is busy.
    // It is given a copy, which leaves `recording` intact for the lines below.
    const auto sent = sender_.try_send(offered);
    if (sent.closed()) {
      shared_->set(false, std::string(not_available));
    } else if (sent.full()) {
      shared_->set(true, "Still capturing. Drop " + display_name(recording) + " again when it's done.");
    } else {
      shared_->queued(display_name(recording));
    }
  }
}

// Accepts {"action": "fromRecording"} and nothing more: a value that is no object, a missing or
// unknown action and an extra key are each refused, in that order. With one possible action, the
// request has nothing to carry.
vorn_base::Result<Request> Request::read(const json::Value& value) {
  static constexpr std::array<std::string_view, 1> actions{"fromRecording"};
  static constexpr std::array<std::string_view, 1> fields{"action"};
  if (!json::is_object(value)) return std::unexpected(strict::invalid_type(value, "internally tagged enum Request"));
  const json::Value* tag = json::find(value, "action");
  if (tag == nullptr) return std::unexpected(strict::missing_field("action"));
  if (auto action = strict::unit_variant(*tag, actions); !action) return std::unexpected(std::move(action).error());
  if (auto stray = strict::unknown_key(value, fields, false)) return std::unexpected(std::move(*stray));
  return Request{};
}

namespace {

// A picked entry as a local path: a file URL is decoded, any other URL is
// not a local file and is left out.
std::optional<fs::path> local_path(const fs::path& entry) {
  const std::string& text = entry.native();
  constexpr std::string_view file_url = "file://";
  if (text.starts_with(file_url)) {
    std::string rest = text.substr(file_url.size());
    // Dropping 9 characters removes "localhost" but keeps its slash: "localhost/tmp/a.wav" becomes
    // "/tmp/a.wav". Any other host leaves no leading slash and is refused next.
    if (rest.starts_with("localhost/")) rest = rest.substr(9);
    if (!rest.starts_with("/")) return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // "%20" becomes 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it is
      // kept as it stands.
      if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
        const char c = static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
        // A zero byte would cut the path short in system calls, so the whole entry is dropped.
        if (c == '\0') return std::nullopt;
        decoded.push_back(c);
        i += 2;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    return fs::path(decoded);
  }
  if (text.find("://") != std::string::npos || text.empty()) return std::nullopt;
  return entry;
}

using Pick = std::function<vorn_base::Result<std::vector<fs::path>>()>;

}  // namespace

// Shows the file panel and hands the picks on. The coroutine keeps its own copies of the caller's
// label and the maker handle, but `runtime` and `shell` are references and must outlive it.
vorn_platform::tasks::Job<vorn_platform::shell::Answer> desktop_make(vorn_platform::tasks::Runtime& runtime,
                                                                     vorn_platform::shell::Shell& shell,
                                                                     std::shared_ptr<Maker> maker,
                                                                     QueueInstruments queue, std::string caller,
                                                                     std::uint32_t version, Request request) {
  (void)request;
  if (version != 47) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  vorn_platform::shell::FilePanel panel;
  panel.title = std::string(panel_title);
  panel.filter = vorn_platform::shell::FileFilter{std::string(panel_filter),
                                                  {instrument_extensions.begin(), instrument_extensions.end()}};
  panel.multiple = true;
  // A caller window that has gone leaves the panel without a parent.
  if (shell.window(caller)) panel.parent = caller;
  Pick pick = [&shell, panel] { return shell.open_panel(panel); };
  // The panel blocks until the person answers, so it runs as blocking work while this coroutine is
  // suspended.
  auto shown = runtime.blocking(std::move(pick));
  auto chosen = co_await shown;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  std::vector<fs::path> paths;
  for (const auto& entry : *chosen)
    if (auto local = local_path(entry)) paths.push_back(std::move(*local));
  // False means there was no local path to work with; true means the picks were handed on, not
  // that anything was captured. How a capture ends is told through the maker's record.
  if (paths.empty()) co_return json::Value(false);
  const Routed routed = route_selection(paths);
  if (!routed.instruments.empty()) queue(routed.instruments);
  if (!routed.others.empty()) maker->dropped(routed.others);
  co_return json::Value(true);
}

}  // namespace vorn_desktop::make
