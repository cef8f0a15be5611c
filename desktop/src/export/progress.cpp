#include "desktop/src/export/progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vorn_desktop::exports::progress {

namespace protocol = vorn_desktop_protocol;
using protocol::exports::ExportPhase;

namespace {

double now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(since).count();
  return ms > 0.0 ? ms : 0.0;
}

void set_phase(Book& book, ExportPhase phase) {
  if (!book.progress) return;
  auto& p = *book.progress;
  p.phase = phase;
  if (phase == ExportPhase::Choosing || phase == ExportPhase::Preparing) {
    p.fraction.reset();
    p.renders.reset();
  }
  if (phase != ExportPhase::Choosing && !p.started) {
    p.started = now_unix_ms();
    book.started_at = std::chrono::steady_clock::now();
    // The last export's end stays until this one has really started.
    book.ended.reset();
  }
}

void set_rendering(Book& book, double fraction) {
  set_phase(book, ExportPhase::Rendering);
  if (!book.progress) return;
  auto& kept = book.progress->fraction;
  if (std::isnan(fraction)) {
    if (kept && std::isnan(*kept)) kept = 0.0;
    return;
  }
  const double previous = kept && !std::isnan(*kept) ? *kept : 0.0;
  kept = std::max(previous, std::clamp(fraction, 0.0, 1.0));
}

}  // namespace

void Progress::phase(ExportPhase phase) const {
  book_->with([&](Book& book) { set_phase(book, phase); });
}

void Progress::rendering(double fraction) const {
  book_->with([&](Book& book) { set_rendering(book, fraction); });
}

void Progress::renders(std::uint64_t done, std::uint64_t total) const {
  const std::uint64_t whole = total == 0 ? 1 : total;
  const std::uint64_t reached = std::min(done, whole);
  book_->with([&](Book& book) {
    set_rendering(book, static_cast<double>(reached) / static_cast<double>(whole));
    if (!book.progress) return;
    const auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
    book.progress->renders = protocol::exports::ExportRenders{.done = clamp32(reached), .total = clamp32(whole)};
    if (done >= whole) set_phase(book, ExportPhase::Finishing);
  });
}

Exporting::~Exporting() {
  if (!busy_) return;  // moved from
  book_->with([](Book& book) {
    book.progress.reset();
    book.started_at.reset();
  });
  stop_->store(false);
  busy_->store(false);
}

void Exporting::choosing() const {
  book_->with([&](Book& book) {
    book.progress = protocol::exports::ExportProgress{.kind = kind_, .name = name_, .phase = ExportPhase::Choosing,
                                                      .fraction = std::nullopt, .renders = std::nullopt,
                                                      .started = std::nullopt};
    book.started_at.reset();
  });
}

void Exporting::end(const Ending& ending) const {
  const auto now = std::chrono::steady_clock::now();
  book_->with([&](Book& book) {
    auto progress = std::exchange(book.progress, std::nullopt);
    auto started_at = std::exchange(book.started_at, std::nullopt);
    if (!progress || !progress->started || !started_at) return;
    if (ending && !*ending) return;  // a closed dialog
    protocol::exports::ExportEnded ended;
    ended.id = ++book.ended_count;
    ended.kind = kind_;
    ended.name = name_;
    ended.took = std::chrono::duration<double>(now - *started_at).count();
    if (ending) {
      ended.outcome = protocol::exports::ExportOutcome::Finished;
      ended.receipt = **ending;
      ended.fraction = 1.0;
    } else if (ending.error() == text::stopped) {
      ended.outcome = protocol::exports::ExportOutcome::Stopped;
      ended.fraction = progress->fraction;
    } else {
      ended.outcome = protocol::exports::ExportOutcome::Failed;
      ended.message = ending.error();
      ended.fraction = progress->fraction;
    }
    book.ended = std::move(ended);
  });
}

Exports::Exports()
    : busy_(std::make_shared<std::atomic<bool>>(false)),
      book_(std::make_shared<Locked>()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      last_(std::make_shared<LastPath>()) {}

vorn_base::Result<Exporting> Exports::begin(protocol::exports::ExportKind kind, std::string name) const {
  if (busy_->exchange(true)) return std::unexpected(std::string(text::still_running));
  stop_->store(false);
  return Exporting(kind, std::move(name), busy_, book_, stop_);
}

protocol::SongsState Exports::state(std::optional<protocol::SongOpening> opening) const {
  protocol::SongsState out;
  out.opening = std::move(opening);
  book_->with([&](Book& book) {
    out.export_progress = book.progress;
    out.ended = book.ended;
    out.export_window = book.window;
  });
  out.exporting = busy_->load();
  return out;
}

void Exports::window(bool open) const {
  const bool busy = busy_->load();
  book_->with([&](Book& book) {
    book.window = open;
    // Closing the window while idle forgets the last end.
    if (!open && !busy && !book.progress) book.ended.reset();
  });
}

bool Exports::dismiss(std::uint32_t id) const {
  return book_->with([&](Book& book) {
    if (!book.ended || book.ended->id != id) return false;
    book.ended.reset();
    return true;
  });
}

bool Exports::cancel() const {
  if (!busy_->load()) return false;
  stop_->store(true);
  return true;
}

void Exports::exported(std::filesystem::path path) const {
  std::lock_guard lock(last_->mutex);
  last_->path = std::move(path);
}

std::optional<std::filesystem::path> Exports::last() const {
  std::lock_guard lock(last_->mutex);
  return last_->path;
}

}  // namespace vorn_desktop::exports::progress
