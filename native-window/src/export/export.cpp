/*
 * Takes a loop snapshot fit for a MIDI export from the host, and puts finished bytes on disk under
 * their final name. `prepare` tests one snapshot from end to end, so what it approves is what it
 * hands back. `publish` writes to a numbered temporary in the destination's folder and renames it,
 * so the destination holds its earlier content or the whole new file. Both answer a refusal with a
 * sentence.
 */
#include "native-window/src/export/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/src/atomic_write.h"
#include "base/src/os_error.h"
#include "native-audio/src/control/loop_host/host.h"
#include "native-audio/src/control/snapshot.h"

namespace vorn_native_window::exports {

namespace fs = std::filesystem;
namespace lp = vorn_core::looper;
using vorn_base::Result;

std::atomic<std::uint64_t> next_temporary{0};

namespace {

// A leftover of a killed run whose process id came back holds a name; the
// next number is taken instead, this many times at most.
constexpr int name_attempts = 1000;

}  // namespace

Result<vorn_native_audio::control::loop_host::LoopSnapshot> prepare(vorn_native_audio::control::Host& host,
                                                                    std::uint64_t revision) {
  auto snapshot = vorn_native_audio::control::snapshot(host);
  if (!snapshot.loop) return std::unexpected(std::string(no_arrangement_text));
  // A reference into the local snapshot, hence the explicit move on return.
  auto& loop = *snapshot.loop;
  const lp::Mode mode = loop.publication.state;
  if ((mode != lp::Mode::Playing && mode != lp::Mode::Paused) || !(loop.publication.beats > 0))
    return std::unexpected(std::string(nothing_text));
  // A note without marks counts, since a missing `active` reads as true; one marked draft or open
  // does not.
  const bool notes = loop.notes && std::any_of(loop.notes->begin(), loop.notes->end(), [](const lp::DrawnNote& n) {
                       return n.active.value_or(true) && !n.draft.value_or(false) && !n.open.value_or(false);
                     });
  const bool drums = loop.document && *loop.document && (*loop.document)->drums;
  if (!notes && !drums) return std::unexpected(std::string(nothing_text));
  // Tested last, so an arrangement with nothing to export gets that answer even when its revision
  // has moved on as well.
  if (loop.revision != revision) return std::unexpected(std::string(changed_text));
  return std::move(loop);
}

Result<void> publish(const fs::path& destination, std::span<const std::uint8_t> bytes) {
  struct stat st{};
  // `lstat` judges a symbolic link itself, so a link is refused as not a regular file. ENOENT just
  // means a new file.
  if (::lstat(destination.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(not_a_file_text));
  } else if (errno != ENOENT) {
    return std::unexpected(vorn_base::os_error_text(errno));
  }
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return std::unexpected(std::string(no_folder_text));
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder / (".vorn-midi-" + std::to_string(::getpid()) + "-" + std::to_string(next_temporary.fetch_add(1)) +
                          ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= name_attempts))
      return std::unexpected(vorn_base::os_error_text(errno));
  }
  // Takes the error by value, because `close` and `unlink` may overwrite `errno` before the
  // sentence is made.
  const auto fail = [&](int error) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(not_exported_prefix + vorn_base::os_error_text(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail(errno);
  const int closing = ::close(fd);
  // Keeps `fail` from closing the descriptor a second time, when its number may already belong to
  // another open file.
  fd = -1;
  if (closing != 0 && errno != EINTR) return fail(errno);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(errno);
  // So the rename survives a power cut too.
  (void)vorn_base::flush_folder(folder);
  return {};
}

}  // namespace vorn_native_window::exports
