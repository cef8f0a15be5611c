/*
 * Writes the library's state to a status file in the library root. When the catalog's revision has
 * moved on, a tick makes the text on the caller's thread and hands it over a mutex-guarded desk to
 * a background thread, which does the disk work. A direct write waits for that thread to settle,
 * then does everything itself. The row and text buffers are used outside the mutex, so ticks and
 * direct writes on one writer must not overlap.
 */
#include "native-audio/src/library/status.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/thread_name.h"
#include "instrument/src/library/status.h"

namespace vorn_native_audio::library {

namespace status_file = vorn_instrument::library::status;

// Ready splits by whether the entry is loaded, and Error by whether something still plays.
std::string_view state_word(const Entry& entry) noexcept {
  switch (entry.status) {
    case Status::Loading: return status_file::word::loading;
    case Status::Ready: return entry.loaded ? status_file::word::playing : status_file::word::parked;
    case Status::Error: return entry.playing ? status_file::word::last_good : status_file::word::refused;
  }
  return status_file::word::refused;
}

// Milliseconds since the system clock's epoch; a clock set before it gives 0, as a negative count
// would turn into a huge number.
std::uint64_t written_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

void fill_rows(std::vector<status_file::Row>& rows, const State& state) {
  rows.clear();
  rows.reserve(state.instruments.size());
  for (const Entry& entry : state.instruments) {
    rows.push_back(status_file::Row{entry.id, entry.name, entry.stock, entry.origin, state_word(entry), entry.loaded,
                                    entry.generation, entry.errors, entry.warnings});
  }
}

}  // namespace

vorn_base::json::Value status_document(const State& state, std::uint64_t written) {
  std::vector<status_file::Row> rows;
  fill_rows(rows, state);
  return status_file::document(state.revision, written, rows);
}

std::string status_text(const State& state, std::uint64_t written) {
  std::vector<status_file::Row> rows;
  fill_rows(rows, state);
  return status_file::text(state.revision, written, rows);
}

namespace {

bool put(const std::filesystem::path& root, const std::string& text) {
  vorn_base::AtomicWriteOptions options;
  options.temp = root / status_file::temp_name;
  options.make_folders = true;
  options.mode = 0666;
  options.flush = false;
  // The target's folder is the root, so `make_folders` creates it.
  return write_file_atomically(root / status_file::file_name, text, options).has_value();
}

}  // namespace

// No thread is started here: the write runs on the caller's thread, so the temporary writer has
// nothing to join.
bool write_status(const std::filesystem::path& root, const State& state) { return StatusWriter{}.write(root, state); }

// The desk is on the heap, so the thread's reference to it stays valid when the writer is moved.
StatusWriter::StatusWriter() : desk_(std::make_unique<Desk>()) {}

// A text still pending is written before the thread ends, because the loop in run returns only
// when nothing is pending.
StatusWriter::Desk::~Desk() {
  if (!thread.joinable()) return;
  {
    const std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_one();
  thread.join();
}

void StatusWriter::Desk::run() {
  vorn_base::set_current_thread_name("vorn-lib-status");
  std::string mine;
  std::filesystem::path to;
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return pending || stop; });
    if (!pending) return;
    // The buffers change hands, so none is made again.
    mine.swap(text);
    if (to != root) to = root;
    // Copied before unlocking, since a tick may put a newer revision on the desk during the write.
    const std::uint64_t attempt = revision;
    pending = false;
    busy = true;
    lock.unlock();
    const bool ok = put(to, mine);
    lock.lock();
    busy = false;
    // After a failure `handed` is cleared so that the next tick tries again, unless a newer
    // revision was handed over meanwhile: if 7 fails while 8 waits, 8 stays.
    if (ok) {
      written = attempt;
    } else if (handed == attempt) {
      handed.reset();
    }
    if (!pending) idle.notify_all();
  }
}

void StatusWriter::make_text(const State& state) {
  fill_rows(rows_, state);
  status_file::write_text(text_, state.revision, written_now(), rows_);
  // The rows view the state, which the caller may free next.
  rows_.clear();
}

bool StatusWriter::write(const std::filesystem::path& root, const State& state) {
  // The writer thread would share the temporary.
  settle();
  make_text(state);
  if (!put(root, text_)) return false;
  const std::lock_guard lock(desk_->mutex);
  desk_->written = state.revision;
  return true;
}

void StatusWriter::tick(const Catalog& catalog, const std::filesystem::path& root) {
  Desk& desk = *desk_;
  // The revision alone is read first: a quiet tick copies nothing.
  const std::uint64_t now = catalog.revision();
  {
    const std::lock_guard lock(desk.mutex);
    if (desk.written == now || desk.handed == now) return;
  }
  // Taken again together with the state, because the catalog may have moved on since the first
  // look.
  std::uint64_t revision = 0;
  catalog.read([&](const State& state) {
    revision = state.revision;
    make_text(state);
  });
  {
    const std::lock_guard lock(desk.mutex);
    // A text still waiting is older: this one takes its place.
    desk.text.swap(text_);
    if (desk.root != root) desk.root = root;
    desk.revision = revision;
    desk.handed = revision;
    desk.pending = true;
    if (!desk.thread.joinable()) {
      try {
        desk.thread = std::thread([&desk] { desk.run(); });
      } catch (const std::system_error&) {
        // No writer yet: the next tick tries again.
        desk.pending = false;
        desk.handed.reset();
        return;
      }
    }
  }
  desk.wake.notify_one();
}

// Waits until the text has been tried, not until it succeeded. Without a thread it returns at
// once, since a failed start clears `pending`.
void StatusWriter::settle() {
  std::unique_lock lock(desk_->mutex);
  desk_->idle.wait(lock, [&] { return !desk_->pending && !desk_->busy; });
}

std::optional<std::uint64_t> StatusWriter::written() const {
  // A writer moved from has written nothing.
  if (!desk_) return std::nullopt;
  const std::lock_guard lock(desk_->mutex);
  return desk_->written;
}

}  // namespace vorn_native_audio::library
