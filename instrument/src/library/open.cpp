/*
 * Opens a file by walking its relative path one part at a time, each part opened against the
 * descriptor of the folder before it, so a link is refused at the moment of opening. open_under
 * turns away paths that are not plain, descends, then judges type and size on the opened file
 * itself. read_all later reads through that same descriptor, up to the size recorded then.
 * Failures travel as OpenError values, and errno must be handed over before another system call
 * replaces it.
 */
#include "instrument/src/library/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "instrument/src/library/paths.h"

namespace vorn_instrument::library {
namespace {

std::unexpected<OpenError> fail(OpenFault fault, std::string message) {
  return std::unexpected(OpenError{fault, std::move(message)});
}

// Why opening `name` in the folder `dir` failed with `error`. O_NOFOLLOW
// refuses a link with ELOOP, or with ENOTDIR where a folder was asked for.
std::unexpected<OpenError> fail_open(int dir, const std::string& name, int error) {
  if (error == ENOENT) return fail(OpenFault::Missing, "is missing from the instrument's folder");
  struct stat st {};
  // ENOTDIR also comes back for a part that is an ordinary file, so the entry is looked up again
  // to tell the two apart. For "a/b.wav" where "a" is a regular file, the answer is Unreadable,
  // not SymbolicLink.
  if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return fail(OpenFault::SymbolicLink, std::string(symbolic_link_message));
  }
  return fail(OpenFault::Unreadable, cannot_read_message(error));
}

int open_at(int dir, const std::string& name, int flags) {
  for (;;) {
    // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal when it is
    // opened.
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const OpenError& error) {
  return out << "OpenError{" << static_cast<int>(error.fault) << ", \"" << error.message << "\"}";
}

std::string too_large_message(std::uint64_t bytes, std::uint64_t max_bytes) {
  return "is " + std::to_string(bytes) + " bytes; at most " + std::to_string(max_bytes) + " are read";
}

std::string cannot_read_message(int error) { return "cannot read: " + std::string(std::strerror(error)); }

std::expected<Fd, OpenError> open_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Copied first, because building the message may itself change errno.
    const int error = errno;
    return fail(error == ENOENT ? OpenFault::Missing : OpenFault::Unreadable, cannot_read_message(error));
  }
  return Fd(fd);
}

std::expected<OpenFile, OpenError> open_under(const Fd& root, std::string_view relative,
                                              std::uint64_t max_bytes) {
  // A plain path has no empty part and no "..", so each name below is a single step that cannot
  // climb, and the loop runs at most four times.
  if (!plain_path(relative)) return fail(OpenFault::NotPlain, not_plain_message());
  Fd folder;  // the part opened last, when it is not the root
  std::size_t start = 0;
  for (;;) {
    const int at = folder ? folder.get() : root.get();
    const std::size_t slash = relative.find('/', start);
    // For "samples/a.wav" the first turn has the slash at 7 and takes "samples"; the next starts
    // at 8, finds no slash and takes "a.wav".
    const std::string name(relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start));
    if (slash != std::string_view::npos) {
      const int fd = open_at(at, name, O_RDONLY | O_DIRECTORY);
      if (fd < 0) return fail_open(at, name, errno);
      folder = Fd(fd);
      start = slash + 1;
      continue;
    }
    // O_NONBLOCK keeps a pipe from holding the open; reads of regular files ignore it.
    const int fd = open_at(at, name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return fail_open(at, name, errno);
    OpenFile file{Fd(fd), 0};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(OpenFault::Unreadable, cannot_read_message(errno));
    // Opening a folder for reading succeeds, so a path whose last part is a folder gets this far
    // and is refused here.
    if (!S_ISREG(st.st_mode)) return fail(OpenFault::NotFile, "is not a file");
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    if (file.bytes > max_bytes) return fail(OpenFault::TooLarge, too_large_message(file.bytes, max_bytes));
    return file;
  }
}

std::expected<OpenFile, OpenError> open_under(const std::filesystem::path& folder, std::string_view relative,
                                              std::uint64_t max_bytes) {
  // Tested before the folder is opened, so a bad path gives NotPlain even when the folder is
  // missing too.
  if (!plain_path(relative)) return fail(OpenFault::NotPlain, not_plain_message());
  auto root = open_folder(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  return open_under(*root, relative, max_bytes);
}

std::expected<std::string, OpenError> read_all(const OpenFile& file, std::uint64_t max_bytes) {
  if (file.bytes > max_bytes) return fail(OpenFault::TooLarge, too_large_message(file.bytes, max_bytes));
  std::string bytes(static_cast<std::size_t>(file.bytes), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so the same
    // OpenFile can be read again from its start.
    const ssize_t n = ::pread(file.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OpenFault::Unreadable, cannot_read_message(errno));
    }
    // The file ended before its recorded size; the resize below drops the zero bytes that were
    // never filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace vorn_instrument::library
