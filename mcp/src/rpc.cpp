#include "mcp/src/rpc.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "base/src/unicode.h"

namespace vorn_mcp::rpc {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) noexcept { return (bytes + huge_page - 1) / huge_page * huge_page; }

}  // namespace

void* map_line_storage(std::size_t bytes) {
  if (bytes < huge_page) return ::operator new(bytes);
  // Mapped one huge page over and trimmed to an aligned start, since the
  // kernel places huge pages only at aligned addresses.
  const std::size_t size = whole_huge_pages(bytes);
  void* mapped = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const first = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(first);
  char* const at = first + ((huge_page - address % huge_page) % huge_page);
  if (at > first) ::munmap(first, static_cast<std::size_t>(at - first));
  char* const end = first + size + huge_page;
  if (end > at + size) ::munmap(at + size, static_cast<std::size_t>(end - (at + size)));
  // Only a hint: without huge pages the storage works the same.
  (void)::madvise(at, size, MADV_HUGEPAGE);
  return at;
}

void unmap_line_storage(void* at, std::size_t bytes) noexcept {
  if (bytes < huge_page) {
    ::operator delete(at);
    return;
  }
  ::munmap(at, whole_huge_pages(bytes));
}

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

long BufferedReader::fill_into(char* into, int& error) {
  for (;;) {
    error = 0;
    const long n = fill_(into, buffer_.size(), error);
    if (n >= 0 || error != EINTR) return n;
  }
}

void BufferedReader::unread(std::string_view bytes) {
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  begin_ = 0;
  end_ = bytes.size();
}

std::variant<std::string_view, int> BufferedReader::available() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    int error = 0;
    const long n = fill_into(buffer_.data(), error);
    if (n < 0) return error;
    end_ = static_cast<std::size_t>(n);
  }
  return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

void BufferedReader::consume(std::size_t count) { begin_ = std::min(end_, begin_ + count); }

namespace {

// The length of the text's leading ASCII run, 32 bytes at a time: a request
// line is mostly ASCII, and no UTF-8 sequence begins inside that run.
std::size_t ascii_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  // Whole blocks first, with no early exit inside one, so the compiler can
  // use vector registers; then the block that held a high byte, finer.
  constexpr std::size_t block = 256;
  for (; i + block <= text.size(); i += block) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < block; k += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i + k, 8);
      any |= word;
    }
    if ((any & 0x8080808080808080ULL) != 0) break;
  }
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + i, 32);
    if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

struct LineReader {
  static LineRead read(BufferedReader& reader, std::uint64_t limit) {
    auto& line = reader.line_;
    line.clear();
    std::uint64_t count = 0;
    // How much of the line is known to be ASCII, checked a piece at a time
    // while the piece is still in cache.
    std::size_t ascii = 0;
    const auto kept = [&](std::size_t from) {
      if (ascii == from) ascii += ascii_prefix(std::string_view(line).substr(from));
    };
    for (;;) {
      // Past the first fill a long line takes the stream's bytes straight
      // into its storage, and hands back what follows its line feed.
      if (count > 0 && count <= limit && reader.begin_ == reader.end_) {
        const std::size_t old = line.size();
        const std::size_t space = reader.buffer_.size();
        long n = 0;
        int error = 0;
        // The operation's size argument is left alone: g++ 12 passes the
        // grown capacity there, not the size asked for.
        line.resize_and_overwrite(old + space, [&](char* at, std::size_t) {
          n = reader.fill_into(at + old, error);
          return old + static_cast<std::size_t>(std::max<long>(n, 0));
        });
        if (n < 0) return Failed{error};
        if (n == 0) break;
        const std::string_view fresh(line.data() + old, static_cast<std::size_t>(n));
        const std::size_t feed = fresh.find('\n');
        if (feed != std::string_view::npos) {
          reader.unread(fresh.substr(feed + 1));
          line.resize(old + feed);
          count += feed;
          kept(old);
          break;
        }
        count += static_cast<std::uint64_t>(n);
        if (count > limit) line.clear();
        else kept(old);
        continue;
      }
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
      if (count <= limit) {
        const std::size_t old = line.size();
        line.append(bytes.data(), n);
        kept(old);
      } else {
        line.clear();
      }
      reader.consume(feed == std::string_view::npos ? n : n + 1);
      if (feed != std::string_view::npos) break;
    }
    if (count > limit) return TooLong{count};
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!vorn_base::unicode::is_valid_utf8(text.substr(std::min(ascii, text.size())))) return NotUtf8{};
    return Line{text};
  }
};

LineRead read_line(BufferedReader& reader, std::uint64_t limit) { return LineReader::read(reader, limit); }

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
