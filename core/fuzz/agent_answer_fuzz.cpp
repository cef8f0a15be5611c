// Bytes as the app's answer line: read through the framing with a small
// limit, then interpreted. Whatever arrives, the reader stays inside its
// limit and the interpretation gives a value or one of the answer's texts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/agent_socket.h"

namespace as = vorn_core::agent_socket;
namespace json = vorn_base::json;
using vorn_core::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  int buffer = 1 << 20;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(ends[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(ends[0]);
  const std::uint64_t limit = 4096;
  auto answer = as::read_message(ends[1], limit);
  ::close(ends[1]);
  if (!answer) {
    require(!answer.error().message.empty(), "a failed read says why");
    return 0;
  }
  auto outcome = as::interpret(*answer);
  if (outcome) {
    const json::Value* result = json::find(*answer, "result");
    require(result != nullptr && json::same(*result, *outcome), "a result is the answer's own");
    require(!json::find_str(*answer, "error"), "an error text wins over a result");
  } else {
    const auto text = json::find_str(*answer, "error");
    require(text ? *text == outcome.error() : outcome.error() == "Invalid VORN response.", "the error is the app's text");
  }
  return 0;
}
