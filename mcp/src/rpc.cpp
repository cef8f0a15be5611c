#include "mcp/src/rpc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/src/unicode.h"

namespace vorn_mcp::rpc {

BufferedReader::BufferedReader(Fill fill, std::size_t capacity)
    : fill_(std::move(fill)), buffer_(std::max<std::size_t>(capacity, 1)) {}

BufferedReader BufferedReader::from_fd(int fd, std::size_t capacity) {
  return BufferedReader(
      [fd](char* into, std::size_t space, int& error) -> long {
        ssize_t n = ::read(fd, into, space);
        if (n < 0) error = errno;
        return static_cast<long>(n);
      },
      capacity);
}

std::variant<std::string_view, int> BufferedReader::available() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    for (;;) {
      int error = 0;
      long n = fill_(buffer_.data(), buffer_.size(), error);
      if (n >= 0) {
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (error != EINTR) return error;
    }
  }
  return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

void BufferedReader::consume(std::size_t count) { begin_ = std::min(end_, begin_ + count); }

namespace {

// The length of the text's leading ASCII run, eight bytes at a time: a
// request line is mostly ASCII, and no UTF-8 sequence begins inside that run.
std::size_t ascii_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

LineRead read_line(BufferedReader& reader, std::uint64_t limit) {
  std::uint64_t count = 0;
  std::string line;
  for (;;) {
    auto got = reader.available();
    if (const int* error = std::get_if<int>(&got)) return Failed{*error};
    std::string_view bytes = std::get<std::string_view>(got);
    if (bytes.empty()) {
      if (count == 0) return End{};
      break;
    }
    std::size_t feed = bytes.find('\n');
    std::size_t n = feed == std::string_view::npos ? bytes.size() : feed;
    count += n;
    if (count <= limit) line.append(bytes.data(), n);
    else std::string().swap(line);
    reader.consume(feed == std::string_view::npos ? n : n + 1);
    if (feed != std::string_view::npos) break;
  }
  if (count > limit) return TooLong{count};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!vorn_base::unicode::is_valid_utf8(std::string_view(line).substr(ascii_prefix(line)))) return NotUtf8{};
  return Line{std::move(line)};
}

std::shared_ptr<Out> Out::make(Sink sink) { return std::shared_ptr<Out>(new Out(std::move(sink))); }

std::shared_ptr<Out> Out::make_fd(int fd) {
  return make([fd](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // EPIPE once the client has gone
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
}

void Out::send(const Value& message) {
  std::string text = vorn_base::json::dump(message);
  text.push_back('\n');
  std::lock_guard guard(lock_);
  (void)sink_(text);
}

Value response(const Value& id, Value result) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

Value error(const Value& id, std::int64_t code, std::string_view message) {
  Value body = Value::object();
  body["code"] = code;
  body["message"] = std::string(message);
  Value record = Value::object();
  record["jsonrpc"] = "2.0";
  record["id"] = id;
  record["error"] = std::move(body);
  return record;
}

Value notification(std::string_view method, Value params) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return message;
}

std::string_view negotiate(std::optional<std::string_view> requested) {
  if (requested) {
    for (std::string_view version : supported_versions) {
      if (*requested == version) return version;
    }
  }
  return supported_versions.front();
}

}  // namespace vorn_mcp::rpc
