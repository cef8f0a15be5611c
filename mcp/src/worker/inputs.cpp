// Job inputs and the render's WAV. Input recordings are checked against the
// job's limits before anything is decoded: the byte limit from the file's
// size, the length limit from the file's own header (WAV, AIFF, FLAC) or from
// ffprobe for other formats, which are converted only up to the limit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio-assets/src/aiff.h"
#include "audio-assets/src/flac.h"
#include "audio-assets/src/sniff.h"
#include "audio-assets/src/wav.h"
#include "base/src/atomic_write.h"
#include "instrument-lab/src/audio_file.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"

extern char** environ;

namespace vorn_mcp::worker {
namespace {

namespace wav = vorn_audio_assets::wav;

std::string system_text(int err) { return std::strerror(err); }

// Halves away from zero, no decimals.
std::string whole(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", std::round(value));
  return text;
}

std::optional<double> seconds_of(std::uint64_t frames, double rate) {
  if (!(rate >= 1.0) || !std::isfinite(rate)) return std::nullopt;
  return static_cast<double>(frames) / rate;
}

// ffprobe's idea of the length, reading files only.
std::optional<double> probed_seconds(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  std::vector<std::string> args{"ffprobe", "-v", "error", "-protocol_whitelist", "file",
                                "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                                "file:" + (ec ? file : absolute).string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "ffprobe", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

struct Header {
  std::optional<std::uint64_t> frames;  // nothing when the header does not say
  double rate = 0;
};

// What a WAV, AIFF or FLAC header says; `other_format` tells a file of
// another format (nothing here, ffprobe may know) from one not readable.
std::optional<Header> header_of(const std::filesystem::path& file, std::uint64_t size, bool& other_format) {
  other_format = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // swapped for a FIFO since its look
  if (fd < 0) return std::nullopt;
  const wav::FileSource source(fd, size);
  std::array<std::uint8_t, 26> head{};
  const std::span<std::uint8_t> magic(head.data(), 4);
  const bool has_magic = source.read_at(0, magic).has_value();
  const auto kind = has_magic ? vorn_audio_assets::kind_of(magic) : std::nullopt;
  std::optional<Header> out;
  if (kind == vorn_audio_assets::FileKind::Wav) {
    if (auto info = wav::info(source)) out = Header{info->frames, static_cast<double>(info->sample_rate)};
  } else if (kind == vorn_audio_assets::FileKind::Aiff) {
    if (auto comm = vorn_audio_assets::aiff::header(source)) out = Header{comm->frames, comm->rate};
  } else if (kind == vorn_audio_assets::FileKind::Flac) {
    // A stream that does not know its length says 0 frames.
    if (source.read_at(0, head)) {
      if (const auto length = vorn_audio_assets::stream_length(head))
        out = Header{length->frames != 0 ? std::optional(length->frames) : std::nullopt,
                     static_cast<double>(length->rate)};
    }
  }
  ::close(fd);
  other_format = has_magic && !kind;
  return out;
}

// The length a file says it has, before decoding; nothing when it cannot say
// (the decoder's own frame budget still bounds it).
std::optional<double> header_seconds(const std::filesystem::path& file, std::uint64_t size) {
  bool other = false;
  const auto header = header_of(file, size, other);
  if (other) return probed_seconds(file);
  if (!header || !header->frames) return std::nullopt;
  return seconds_of(*header->frames, header->rate);
}

std::string too_long(const std::filesystem::path& file, double seconds, double limit) {
  return file.string() + " is " + whole(seconds) + " s long; recordings are read up to " + whole(limit) +
         " s (trim it first)";
}

}  // namespace

std::expected<std::filesystem::path, std::string> path(const Value& job, std::string_view key) {
  const auto value = vorn_base::json::find_str(job, key);
  if (!value) return std::unexpected("job: '" + std::string(key) + "' missing");
  return std::filesystem::path(*value);
}

std::expected<std::string, std::string> s(const Value& job) {
  const auto value = vorn_base::json::find_str(job, "name");
  if (!value) return std::unexpected(std::string("job: 'name' missing"));
  return std::string(*value);
}

std::expected<wav::Audio, std::string> read_input(const Value& job, std::string_view key) {
  auto file = path(job, key);
  if (!file) return std::unexpected(file.error());
  std::optional<std::uint64_t> max_bytes;
  double max_seconds = wav::no_seconds_budget;
  if (const Value* limits = vorn_base::json::find(job, "limits")) {
    max_bytes = vorn_base::json::find_u64(*limits, "input_bytes");
    max_seconds = vorn_base::json::find_f64(*limits, "input_seconds").value_or(max_seconds);
  }

  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::unexpected(file->string() + ": " + system_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file->string() + " is not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes)
    return std::unexpected(file->string() + " is " + std::to_string(size >> 20) + " MiB; recordings are read up to " +
                           std::to_string(*max_bytes >> 20) + " MiB");

  auto folder = path(job, "temp");
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(folder->string() + ": " + ec.message());

  if (std::isfinite(max_seconds)) {
    if (auto seconds = header_seconds(*file, size); seconds && *seconds > max_seconds)
      return std::unexpected(too_long(*file, *seconds, max_seconds));
  }
  // The reader converts other formats through the temporary folder; this
  // process runs one job, so the job's folder stands in for the system's.
  ::setenv("TMPDIR", folder->c_str(), 1);
  auto audio = vorn_instrument_lab::audio_file::read(*file, max_seconds);
  if (!audio) return std::unexpected(audio.error().message);
  if (audio->left.empty()) return std::unexpected(file->string() + " holds no audio");
  const double seconds = static_cast<double>(audio->left.size()) / audio->rate;
  if (seconds > max_seconds) return std::unexpected(too_long(*file, seconds, max_seconds));
  return std::move(*audio);
}

std::optional<std::string> cut_short(const Value& job, std::string_view key) {
  auto file = path(job, key);
  if (!file) return std::nullopt;
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const wav::FileSource source(fd, size);
    std::array<std::uint8_t, 12> head{};
    if (source.read_at(0, head) && std::memcmp(head.data(), "RIFF", 4) == 0 &&
        std::memcmp(head.data() + 8, "WAVE", 4) == 0) {
      // The chunk walk of the reader: the last data chunk is the one read.
      std::optional<std::pair<std::uint64_t, std::uint64_t>> data;  // claimed, present
      for (std::uint64_t at = 12; at + 8 <= size;) {
        std::array<std::uint8_t, 8> chunk{};
        if (!source.read_at(at, chunk)) break;
        const std::uint64_t claimed = static_cast<std::uint64_t>(chunk[4]) | static_cast<std::uint64_t>(chunk[5]) << 8 |
                                      static_cast<std::uint64_t>(chunk[6]) << 16 |
                                      static_cast<std::uint64_t>(chunk[7]) << 24;
        if (std::memcmp(chunk.data(), "data", 4) == 0) data = {claimed, std::min(claimed, size - at - 8)};
        at += 8 + claimed + (claimed & 1u);
      }
      if (data && data->second < data->first)
        out = file->string() + " is cut short: its data chunk claims " + std::to_string(data->first) +
              " bytes and holds " + std::to_string(data->second) + "; only those were read";
    }
  }
  ::close(fd);
  return out;
}

void warn_cut_short(Value& answer, const Value& job, std::initializer_list<std::string_view> keys) {
  Value warnings = Value::array();
  for (std::string_view key : keys)
    if (auto cut = cut_short(job, key)) warnings.push_back(std::move(*cut));
  if (!warnings.empty()) answer["warnings"] = std::move(warnings);
}

std::optional<std::uint32_t> header_rate(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  bool other = false;
  const auto header = header_of(file, static_cast<std::uint64_t>(st.st_size), other);
  if (!header || !(header->rate >= 1.0) || !(header->rate <= 4294967295.0)) return std::nullopt;
  return static_cast<std::uint32_t>(header->rate);
}

std::filesystem::path temporary_for(const std::filesystem::path& target, long pid) {
  std::filesystem::path temporary = target;
  return temporary.replace_extension(std::to_string(pid) + ".tmp");
}

std::expected<std::uint64_t, std::string> write_wav(const std::filesystem::path& target,
                                                    const vorn_audio_assets::wav::Audio& audio) {
  namespace wav = vorn_audio_assets::wav;
  vorn_base::AtomicWriteOptions options;
  options.temp = temporary_for(target, ::getpid());
  options.mode = 0666;
  // Never through a link or over a file someone else put at the name: the
  // temporary is ours alone from the moment it exists.
  options.exclusive = true;
  const std::size_t frames = std::min(audio.left.size(), audio.right.size());
  std::uint64_t written = 0;
  // The samples go out a slice at a time, so the render is never held twice.
  auto produce = [&](const vorn_base::PutBytes& put) {
    const auto bytes = [&](const void* at, std::size_t size) {
      put(std::string_view(static_cast<const char*>(at), size));
      written += size;
    };
    const auto header = wav::f32_header(audio.rate, 2, frames);
    bytes(header.data(), header.size());
    // Half a megabyte a write: a 10 s render in nine.
    std::vector<float> slice(2 * std::min<std::size_t>(frames, 65536));
    for (std::size_t at = 0; at < frames; at += slice.size() / 2) {
      const std::size_t n = std::min(slice.size() / 2, frames - at);
      for (std::size_t i = 0; i < n; ++i) {
        slice[2 * i] = audio.left[at + i];
        slice[2 * i + 1] = audio.right[at + i];
      }
      static_assert(std::endian::native == std::endian::little, "the file's floats are little-endian");
      bytes(slice.data(), 2 * n * sizeof(float));
    }
  };
  writing(options.temp);
  auto done = vorn_base::write_file_atomically(target, produce, options);
  writing(std::nullopt);
  if (!done) return std::unexpected(target.string() + ": " + done.error().description());
  return written;
}

}  // namespace vorn_mcp::worker
