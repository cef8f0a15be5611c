/*
 * Keeps a list of folders that exports wrote to and clears dead processes' temporaries from them.
 * `note` adds a folder and `sweep` goes through the list, clears each folder and shortens the
 * list; both read the whole record and write it back whole. One mutex spans each read and rewrite,
 * so an entry added on one thread is not lost to a rewrite on another.
 */
#include "native-window/src/export/leftovers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/no_follow.h"
#include "base/src/os_error.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/bounce/stems.h"
#include "native-audio/src/bounce/takes.h"
#include "native-window/src/export/export.h"

namespace vorn_native_window::exports::leftovers {

namespace fs = std::filesystem;
namespace nb = vorn_native_audio::bounce;
using vorn_base::Temporaries;

namespace {

// Pairs a name pattern with whether matching entries are files or folders, as `sweep` has to clear
// both sorts.
struct Kind {
  vorn_base::TemporaryPattern pattern;
  Temporaries temporaries;
};
// Every temporary an export makes beside its destination.
constexpr std::array<Kind, 3> kinds{{{nb::publish::temporaries, Temporaries::files},
                                     {nb::stems::staging_temporaries, Temporaries::folders},
                                     {midi_temporaries, Temporaries::files}}};

// The record's own temporaries beside it.
constexpr vorn_base::TemporaryPattern record_temporaries{".vorn-", ".tmp", record_name};

std::mutex record_lock;

// A record that cannot be read, or is over the limit, gives an empty list. Relative paths and
// repeats are left out: "/a", "/b", "/a", each with its NUL, give /a and /b.
std::vector<fs::path> read_record(const fs::path& file) {
  std::vector<fs::path> out;
  auto text = vorn_base::read_bounded(file, record_limit);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // A record cut short ends at its last whole entry.
    if (end == std::string_view::npos) break;
    const fs::path folder(std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
    if (folder.is_absolute() && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  return out;
}

// An empty list removes the file instead of writing an empty one; removing a file that is not
// there is no error.
vorn_base::Result<void> write_record(const fs::path& file, const std::vector<fs::path>& folders) {
  if (folders.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
    return {};
  }
  std::string bytes;
  for (const fs::path& folder : folders) {
    bytes += folder.native();
    bytes.push_back('\0');
  }
  // A hidden temporary of this process's own, which a sweep clears once the
  // process is gone: a kill in the middle leaves nothing for good here either.
  vorn_base::AtomicWriteOptions options;
  // The process id alone makes the name unique enough, since both callers hold `record_lock`.
  options.temp = file.parent_path() / ("." + file.filename().string() + ".vorn-" + std::to_string(::getpid()) + ".tmp");
  auto written = vorn_base::write_file_atomically(file, bytes, options);
  if (!written) return std::unexpected(written.error().sentence());
  return {};
}

// Matches by name alone, whether or not the writer still runs. A folder that cannot be listed
// counts as holding none.
bool holds_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const Kind& kind : kinds) {
      if (vorn_base::temporary_writer(name, kind.pattern) != 0) return true;
    }
  }
  return false;
}

}  // namespace

vorn_base::Result<void> note(const fs::path& data, const fs::path& folder) {
  std::error_code ec;
  // Made absolute and normalised before the comparison, so "/a/./b" and "/a/b" are one entry, and
  // a later change of the current folder does not alter its meaning.
  const fs::path where = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  const std::scoped_lock hold(record_lock);
  std::vector<fs::path> folders = read_record(data / record_name);
  if (std::find(folders.begin(), folders.end(), where) != folders.end()) return {};
  folders.push_back(where);
  return write_record(data / record_name, folders);
}

// Each folder is cleared first and looked at afterwards, so what is still found there is what the
// clearing left alone, and that keeps the folder listed. A failed rewrite of the record does not
// change the count returned.
std::size_t sweep(const fs::path& data) {
  std::size_t removed = nb::takes::clear_stale_links();
  const std::scoped_lock hold(record_lock);
  removed += vorn_base::clear_stale_temporaries(data, record_temporaries);
  std::vector<fs::path> kept;
  for (const fs::path& folder : read_record(data / record_name)) {
    for (const Kind& kind : kinds) removed += vorn_base::clear_stale_temporaries(folder, kind.pattern, kind.temporaries);
    if (holds_temporaries(folder)) kept.push_back(folder);
  }
  (void)write_record(data / record_name, kept);
  return removed;
}

}  // namespace vorn_native_window::exports::leftovers
