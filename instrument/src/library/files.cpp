/*
 * Recognises ignored names by their bytes alone and moves files by rename, falling back to copy
 * and unlink across file systems. Failures come back as generic-category errno codes.
 */
#include "instrument/src/library/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "instrument/src/library/open.h"
#include "instrument/src/library/write.h"

namespace vorn_instrument::library {
namespace {

std::unexpected<std::error_code> system_error(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

}  // namespace

bool hidden_file(std::string_view name) noexcept {
  return !name.empty() && (name.starts_with('.') || name.ends_with('~') || name.ends_with(".tmp"));
}

std::expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_file_with(from, to, &::rename);
}

std::expected<void, std::error_code> move_file_with(const std::filesystem::path& from,
                                                    const std::filesystem::path& to, RenameFn rename) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return system_error(errno);

  // With O_NOFOLLOW a symbolic link at `from` fails here, where the rename would have moved the
  // link itself. The size is then taken from this descriptor, so it belongs to the file being
  // read.
  OpenFile file{Fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), 0};
  if (!file.fd) return system_error(errno);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return system_error(errno);
  file.bytes = static_cast<std::uint64_t>(st.st_size);
  auto bytes = read_all(file, no_byte_limit);
  if (!bytes) return system_error(EIO);
  // `from` is unlinked only after this succeeds, so a failed write keeps the source. EIO replaces
  // a zero error, which would read as success.
  if (auto written = write_atomic(to, *bytes); !written) {
    return system_error(written.error().error != 0 ? written.error().error : EIO);
  }
  if (::unlink(from.c_str()) != 0) return system_error(errno);
  return {};
}

}  // namespace vorn_instrument::library
