// The drum_reference kind. The recording is opened once, here, and decoded
// from that descriptor alone: its size is checked on the file that is read,
// and no name reaches the decoder for it to resolve.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "mcp/src/drum_reference/decode.h"
#include "mcp/src/drum_reference/drum_reference.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {

namespace json = vorn_base::json;

namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<Value, std::string> drum_job(const Value& job) {
  auto file = path(job, "path");
  if (!file) return std::unexpected(file.error());
  Descriptor opened;
  // Not blocking: a FIFO put at the name is refused below rather than waited on.
  opened.fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(opened.fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Invalid reference audio path."));

  const Value* limits = json::find_object(job, "limits");
  const auto max_bytes = limits ? json::find_u64(*limits, "input_bytes") : std::nullopt;
  const double input_seconds = (limits ? json::find_f64(*limits, "input_seconds") : std::nullopt).value_or(60.0);
  if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes)
    return std::unexpected(std::string("reference exceeds the configured input file size limit"));

  // A count past 255 stays out of range rather than wrapping into it.
  const std::uint64_t bars = json::find_u64(job, "bars").value_or(1);
  const auto count = static_cast<std::uint8_t>(std::min<std::uint64_t>(bars, 255));

  progress("transcribing the drum reference");
  const int fd = opened.fd;
  const drum_reference::Decoder decoder = [fd](double start, double seconds) {
    return drum_reference::decode::excerpt(fd, start, seconds);
  };
  return drum_reference::analyze(decoder, json::find_f64(job, "start_seconds"), count, json::find_f64(job, "bpm"),
                                 input_seconds);
}

}  // namespace vorn_mcp::worker
