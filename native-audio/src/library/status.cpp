#include "native-audio/src/library/status.h"

#include <chrono>
#include <vector>

#include "base/src/atomic_write.h"
#include "instrument/src/library/status.h"

namespace vorn_native_audio::library {

namespace status_file = vorn_instrument::library::status;

std::string_view state_word(const Entry& entry) noexcept {
  switch (entry.status) {
    case Status::Loading: return status_file::word::loading;
    case Status::Ready: return entry.loaded ? status_file::word::playing : status_file::word::parked;
    case Status::Error: return entry.playing ? status_file::word::last_good : status_file::word::refused;
  }
  return status_file::word::refused;
}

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

bool write_status(const std::filesystem::path& root, const State& state) { return StatusWriter{}.write(root, state); }

void StatusWriter::make_text(const State& state) {
  fill_rows(rows_, state);
  status_file::write_text(text_, state.revision, written_now(), rows_);
  // The rows view the state, which the caller may free next.
  rows_.clear();
}

bool StatusWriter::put(const std::filesystem::path& root) {
  vorn_base::AtomicWriteOptions options;
  options.temp = root / status_file::temp_name;
  options.make_folders = true;
  options.mode = 0666;
  options.flush = false;
  // The target's folder is the root, so `make_folders` creates it.
  return write_file_atomically(root / status_file::file_name, text_, options).has_value();
}

bool StatusWriter::write(const std::filesystem::path& root, const State& state) {
  make_text(state);
  if (!put(root)) return false;
  written_ = state.revision;
  return true;
}

void StatusWriter::tick(const Catalog& catalog, const std::filesystem::path& root) {
  // The revision alone is read first: a quiet tick copies nothing.
  if (written_ == catalog.revision()) return;
  std::uint64_t revision = 0;
  catalog.read([&](const State& state) {
    revision = state.revision;
    make_text(state);
  });
  if (put(root)) written_ = revision;
}

}  // namespace vorn_native_audio::library
