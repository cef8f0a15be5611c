#include "base/src/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn_base {
namespace {

std::string failure(const std::filesystem::path& path, std::string_view what) {
  return "could not " + std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  std::string_view temp_suffix) {
  std::filesystem::path temp = target;
  temp += std::string(temp_suffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(failure(temp, "create"));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = failure(temp, "write");
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  std::string error = synced ? std::string() : failure(temp, "flush");
  if (::close(fd) != 0 && synced) error = failure(temp, "close");
  if (!error.empty()) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto error = failure(target, "replace");
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace vorn_base
