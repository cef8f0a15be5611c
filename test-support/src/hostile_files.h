// The things a careless or hostile user can leave where a program expects a
// small file: a FIFO nobody writes, a link to an endless device, a sparse file
// of a gigabyte, a folder, a socket. Readers must answer at once over each.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vorn_test {

enum class Hostile { fifo, link_to_zero, gigabyte, folder, socket };

inline constexpr std::array<Hostile, 4> hostile_kinds = {Hostile::fifo, Hostile::link_to_zero, Hostile::gigabyte,
                                                         Hostile::folder};
// The same with a Unix socket bound where the file was.
inline constexpr std::array<Hostile, 5> special_kinds = {Hostile::fifo, Hostile::link_to_zero, Hostile::gigabyte,
                                                         Hostile::folder, Hostile::socket};

inline std::string_view hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::fifo: return "fifo";
    case Hostile::link_to_zero: return "link_to_zero";
    case Hostile::gigabyte: return "gigabyte";
    case Hostile::folder: return "folder";
    case Hostile::socket: return "socket";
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
    case Hostile::socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (file.native().size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, file.c_str(), file.native().size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      // The socket file stays after its descriptor is closed.
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }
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

// Runs `work` on a thread of its own and gives its answer, or nothing when it
// gave none within `limit`: a reader then stuck on a FIFO at `file` is let
// go by a writer that opens and closes it, so a failing test still ends.
template <class Work>
std::optional<std::invoke_result_t<Work>> answered_within(std::chrono::seconds limit, const std::filesystem::path& file,
                                                          Work work) {
  auto answer = std::async(std::launch::async, std::move(work));
  if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
  for (int tries = 0; answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && tries < 600;
       ++tries) {
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  (void)answer.get();
  return std::nullopt;
}

}  // namespace vorn_test
