// The one-export-at-a-time table the song list keeps: whether an export runs,
// what the page sees of it, how the last one ended (until the page dismisses
// it), the stop flag the page raises, and the last path an export wrote.
//
// `Exports` is one per application; its members are shared, so the running
// export's guard (`Exporting`) and its render threads (`Progress`) hold them
// too. Threads: the export command begins, chooses, ends and drops the
// guard; render threads report through `Progress`; the state poll, cancel,
// dismiss and window events come from the command dispatch thread; the
// settings request reads `last`. The book and `last` each have a mutex held
// only for a few field copies, never together and never across a call out;
// busy and stop are plain atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/exports/progress.h"
#include "desktop-protocol/src/state/songs.h"

namespace vorn_desktop::exports::progress {

namespace text {
inline constexpr std::string_view still_running = "An export is still running.";
inline constexpr std::string_view stopped = "Stopped. Nothing was saved.";
}  // namespace text

struct Book {
  std::optional<vorn_desktop_protocol::exports::ExportProgress> progress;
  std::optional<vorn_desktop_protocol::exports::ExportEnded> ended;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::uint32_t ended_count = 0;
  bool window = false;
};

// The book under its lock. A holder that throws releases the lock as it
// unwinds; what it changed before stays, and later users go on with it.
class Locked {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(book_);
  }

 private:
  std::mutex mutex_;
  Book book_;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// How an export ended, as its command answers: a receipt, null for a file
// dialog the user closed, or the sentence of its failure.
using Ending = vorn_base::Result<std::optional<vorn_desktop_protocol::exports::ExportReceipt>>;

// What render threads and writers report through.
class Progress {
 public:
  explicit Progress(std::shared_ptr<Locked> book) : book_(std::move(book)) {}
  void phase(vorn_desktop_protocol::exports::ExportPhase phase) const;
  void rendering(double fraction) const;
  void renders(std::uint64_t done, std::uint64_t total) const;

 private:
  std::shared_ptr<Locked> book_;
};

// The running export's guard; dropping it clears the progress and releases
// the busy flag, whatever ended the export.
class Exporting {
 public:
  Exporting(vorn_desktop_protocol::exports::ExportKind kind, std::string name, Flag busy, std::shared_ptr<Locked> book,
            Flag stop)
      : kind_(kind), name_(std::move(name)), busy_(std::move(busy)), book_(std::move(book)), stop_(std::move(stop)) {}
  Exporting(Exporting&& other) noexcept = default;
  Exporting& operator=(Exporting&&) = delete;
  Exporting(const Exporting&) = delete;
  ~Exporting();

  // The page sees that the user is choosing where to save.
  void choosing() const;
  // Records a finished, failed or stopped export for the page; an export
  // that never left "choosing" leaves none.
  void end(const Ending& ending) const;
  Progress progress() const { return Progress(book_); }
  const Flag& stop() const noexcept { return stop_; }
  vorn_desktop_protocol::exports::ExportKind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }

 private:
  vorn_desktop_protocol::exports::ExportKind kind_;
  std::string name_;
  Flag busy_;
  std::shared_ptr<Locked> book_;
  Flag stop_;
};

class Exports {
 public:
  Exports();

  // "An export is still running." while another holds the guard.
  vorn_base::Result<Exporting> begin(vorn_desktop_protocol::exports::ExportKind kind, std::string name) const;
  // The song list's state with the four export keys filled.
  vorn_desktop_protocol::SongsState state(std::optional<vorn_desktop_protocol::SongOpening> opening) const;
  void window(bool open) const;
  bool dismiss(std::uint32_t id) const;
  // Raises the stop flag of a running export; false when none runs.
  bool cancel() const;
  void exported(std::filesystem::path path) const;
  std::optional<std::filesystem::path> last() const;

  // For tests of a holder that throws.
  const std::shared_ptr<Locked>& book() const noexcept { return book_; }

 private:
  struct LastPath {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
  };
  Flag busy_;
  std::shared_ptr<Locked> book_;
  Flag stop_;
  std::shared_ptr<LastPath> last_;
};

}  // namespace vorn_desktop::exports::progress
