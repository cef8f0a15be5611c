// The things a careless or hostile user can leave where a program expects a
// small file: a FIFO nobody writes, a link to an endless device, a sparse file
// of a gigabyte, a folder. Readers must answer at once over each.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string_view>

namespace vorn_test {

enum class Hostile { fifo, link_to_zero, gigabyte, folder };

inline constexpr std::array<Hostile, 4> hostile_kinds = {Hostile::fifo, Hostile::link_to_zero, Hostile::gigabyte,
                                                         Hostile::folder};

inline std::string_view hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::fifo: return "fifo";
    case Hostile::link_to_zero: return "link_to_zero";
    case Hostile::gigabyte: return "gigabyte";
    case Hostile::folder: return "folder";
  }
  return "?";
}

// Replaces whatever is at `file`; false when the system refused.
inline bool place_hostile(const std::filesystem::path& file, Hostile kind) {
  std::error_code ec;
  std::filesystem::remove_all(file, ec);
  switch (kind) {
    case Hostile::fifo: return ::mkfifo(file.c_str(), 0600) == 0;
    case Hostile::link_to_zero: return ::symlink("/dev/zero", file.c_str()) == 0;
    case Hostile::folder: return std::filesystem::create_directory(file, ec);
    case Hostile::gigabyte: {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const bool sized = ::ftruncate(fd, off_t{1} << 30) == 0;
      ::close(fd);
      return sized;
    }
  }
  return false;
}

}  // namespace vorn_test
