/*
 * Replaces library files whole and guards read-modify-write changes with a lock per folder.
 * `update_atomic` takes the lock through `lock_folder`, reads the target, passes its text to the
 * callback and gives the result to `write_atomic`. `write_atomic` takes no lock itself, so a
 * change that spans files must hold one from `lock_folder` around its calls.
 */
#include "instrument/src/library/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/src/atomic_write.h"
#include "base/src/unicode.h"
#include "instrument/src/library/open.h"

namespace vorn_instrument::library {
namespace {

std::atomic<std::uint64_t> next_unique{0};

std::unexpected<IoError> fail(int error, std::string message) {
  return std::unexpected(IoError{error, std::move(message)});
}

}  // namespace

std::string unique() {
  // The process id separates programs and the shared counter separates threads: the third call in
  // process 412 gives "412-2".
  return std::to_string(::getpid()) + "-" + std::to_string(next_unique.fetch_add(1, std::memory_order_seq_cst));
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::string name = target.filename().string();
  // A path ending in a slash has an empty file name and is refused here, before a temporary name
  // is built from it.
  if (name.empty() || name == "." || name == ".." || !vorn_base::unicode::is_valid_utf8(name)) {
    return fail(EINVAL, "a file name is needed");
  }
  vorn_base::AtomicWriteOptions options;
  // The temporary stays in the target's own folder because a rename cannot cross file systems.
  options.temp = target.parent_path() / ("." + name + ".vorn-" + unique() + ".tmp");
  options.mode = 0666;
  options.data_sync = true;
  auto written = vorn_base::write_file_atomically(target, bytes, options);
  if (!written) return fail(written.error().error, written.error().sentence());
  return {};
}

std::expected<vorn_base::file_lock::Held, IoError> lock_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which means the working directory.
  auto held = vorn_base::file_lock::acquire(std::filesystem::path(folder.empty() ? "." : folder) /
                                            std::string(lock_file_name));
  if (!held) return fail(0, std::move(held.error()));
  return std::move(*held);
}

std::expected<bool, IoError> update_atomic(const std::filesystem::path& target, const Change& change) {
  // `held` lives until the function returns, so the lock covers the read, the callback and the
  // rename.
  auto held = lock_folder(target.parent_path());
  if (!held) return std::unexpected(std::move(held.error()));

  std::optional<std::string> current;
  const auto unreadable = [&](int error) {
    return fail(error, "could not read " + target.string() + ": " + std::strerror(error));
  };
  OpenFile file{Fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (file.fd) {
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return unreadable(errno);
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    auto text = read_all(file, no_byte_limit);
    if (!text) return fail(EIO, target.string() + ": " + text.error().message);
    current = std::move(*text);
  } else if (errno != ENOENT) {
    // Only a missing file counts as having no text. Other open failures stop here, so the callback
    // never takes an unreadable file for a new one.
    return unreadable(errno);
  }

  std::optional<std::string> next = change(current);
  if (!next) return false;
  auto written = write_atomic(target, *next);
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace vorn_instrument::library
