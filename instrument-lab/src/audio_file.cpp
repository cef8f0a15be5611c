/*
 * Decodes WAV, AIFF and FLAC into left and right channels, and has ffmpeg convert files of other
 * kinds. read maps the file and looks at its leading bytes: a known kind goes to decode, which
 * picks the decoder, while an unknown one goes to ffmpeg, whose temporary WAV file is mapped and
 * read by the WAV decoder in turn. decode works on bytes alone and starts no process, so there an
 * unknown kind is refused. The length limit becomes a frame budget at the file's own rate, and
 * errors come back as values.
 */
#include "instrument-lab/src/audio_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio-assets/src/aiff.h"
#include "audio-assets/src/error.h"
#include "audio-assets/src/flac.h"
#include "audio-assets/src/sniff.h"
#include "base/src/saturate.h"

// Handed to posix_spawnp, so that ffmpeg runs with this process's environment.
extern char** environ;

namespace vorn_instrument_lab::audio_file {
namespace {

constexpr const char* unknown_format = "not a WAV, AIFF or FLAC file (other formats need converting first)";

namespace aiff = vorn_audio_assets::aiff;
namespace wav = vorn_audio_assets::wav;
using vorn_audio_assets::FileKind;

wav::WavError error(std::string message) { return wav::WavError{std::move(message), false, false}; }

// A read-only mapping of a whole file; an empty file maps to no bytes.
class Mapped {
 public:
  // Takes regular files only. The descriptor is closed on each way out, and O_CLOEXEC keeps it
  // from a process spawned meanwhile.
  static wav::Result<Mapped> open(const std::filesystem::path& path) {
    const auto fail = [&](int err) {
      return std::unexpected(error("cannot read " + path.string() + ": " + std::strerror(err)));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO never blocks the open
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Saved before close, which may overwrite errno. A directory passes fstat without an error,
      // so it is given one here.
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return fail(err ? err : EINVAL);
    }
    Mapped m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps its null pointer and zero size.
    if (m.size_ > 0) {
      void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return fail(err);
      }
      // The mapping stays valid once the descriptor is closed.
      m.data_ = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
    return m;
  }
  // Empties the source, so that only one of the two objects unmaps the memory.
  Mapped(Mapped&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  Mapped& operator=(Mapped&&) = delete;
  ~Mapped() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  // The span is good only while this object lives.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  Mapped() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  std::size_t from = 0;
  // The <= lets a trailing colon yield one last empty entry.
  while (from <= dirs.size()) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    // An empty entry means the current directory: "/a::/b" is searched as "/a", "." and "/b".
    const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// Removes the temporary file on every path out.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

wav::Result<wav::Audio> through_ffmpeg(const std::filesystem::path& path, double max_seconds,
                                       wav::NonFinite non_finite) {
  // Looked up first, so that without ffmpeg no temporary file is made and the message says what to
  // install.
  if (!on_path("ffmpeg")) return std::unexpected(error(std::string(unknown_format) + "; install ffmpeg to read other formats"));
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-lab-XXXXXX").string();
  // Creates the file and writes its final name into pattern, so TempFile can take the name only
  // afterwards. ffmpeg opens it again by name, which is why -y is passed to overwrite it.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(error("cannot read " + path.string() + ": " + std::strerror(errno)));
  ::close(fd);
  TempFile temp{pattern};

  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                "-protocol_whitelist", "file", "-i", "file:" + (ec ? path : absolute).string()};
  if (std::isfinite(max_seconds)) {
    char bound[64];
    // One second over the limit, so that a file too long still arrives longer than max_seconds and
    // isn't quietly cut to fit. For a limit of 10 a minute of audio comes out as 11 seconds.
    std::snprintf(bound, sizeof bound, "%.6f", max_seconds + 1.0);
    args.insert(args.end(), {"-t", bound});
  }
  // -vn drops pictures such as cover art, and float samples avoid a rounding to integers.
  args.insert(args.end(), {"-vn", "-c:a", "pcm_f32le", "-f", "wav", "-y", "file:" + temp.path});
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output go to /dev/null; the error stream is left as it is, so ffmpeg's own messages
  // still appear there.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(error(std::string(unknown_format) + "; install ffmpeg to read other formats"));
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(error("ffmpeg could not decode " + path.string()));
  auto mapped = Mapped::open(temp.path);
  if (!mapped) return std::unexpected(mapped.error());
  return wav::decode(mapped->bytes(), max_seconds, non_finite);
}

}  // namespace

wav::Result<wav::Audio> decode(std::span<const std::uint8_t> bytes, double max_seconds, wav::NonFinite non_finite) {
  const auto kind = vorn_audio_assets::kind_of(bytes);
  if (kind == FileKind::Wav) return wav::decode(bytes, max_seconds, non_finite);
  if (kind == FileKind::Aiff) return decode_aiff(bytes, max_seconds, non_finite);
  if (kind == FileKind::Flac) return decode_flac(bytes, max_seconds, non_finite);
  return std::unexpected(error(unknown_format));
}

wav::Result<wav::Audio> read(const std::filesystem::path& path, double max_seconds, wav::NonFinite non_finite) {
  auto mapped = Mapped::open(path);
  if (!mapped) return std::unexpected(mapped.error());
  const auto bytes = mapped->bytes();
  // A file under four bytes isn't worth a process; decode answers for it.
  if (bytes.size() >= 4 && !vorn_audio_assets::kind_of(bytes))
    return through_ffmpeg(path, max_seconds, non_finite);
  return audio_file::decode(bytes, max_seconds, non_finite);
}

wav::Result<wav::Audio> decode_aiff(std::span<const std::uint8_t> bytes, double max_seconds,
                                    wav::NonFinite non_finite) {
  // The header is read first so that a file over the limit is refused before its samples are
  // parsed. Where that gives no usable rate, the parser runs without a sample cap.
  std::uint64_t max_samples = wav::no_budget;
  if (std::isfinite(max_seconds)) {
    const std::optional<aiff::Header> comm = aiff::header(wav::ByteSource(bytes));
    // Without a readable COMM the parser refuses the file before allocating.
    if (comm && std::isfinite(comm->rate) && comm->rate >= 1.0) {
      const std::uint64_t budget = wav::budget_frames(max_seconds, vorn_base::to_u32(std::round(comm->rate)));
      if (comm->frames > budget) return std::unexpected(wav::too_long(comm->frames, budget));
      // At least 1, as the next line divides by it.
      const std::uint64_t channels = std::max<std::uint16_t>(comm->channels, 1);
      // The division tests that the product fits before it is formed; if it doesn't, the cap stays
      // at no_budget.
      if (budget <= max_samples / channels) max_samples = budget * channels;
    }
  }
  auto parsed = aiff::parse(bytes, max_samples);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Checked again with the parsed values, which also covers a header the first check passed over.
  const std::uint64_t budget = wav::budget_frames(max_seconds, parsed->sample_rate);
  if (parsed->frames > budget) return std::unexpected(wav::too_long(parsed->frames, budget));
  const auto gains = wav::downmix_gains(parsed->channels, std::nullopt);
  std::vector<float> left, right;
  left.reserve(parsed->frames);
  right.reserve(parsed->frames);
  // The samples are interleaved, and s runs through them without being reset: in a stereo file
  // frame 3 starts at sample 6.
  const float* s = parsed->samples.data();
  for (std::uint64_t f = 0; f < parsed->frames; ++f) {
    // Summed in double and narrowed once per output sample.
    double l = 0, r = 0;
    for (std::size_t ch = 0; ch < parsed->channels; ++ch, ++s) {
      l += static_cast<double>(*s) * gains[ch].first;
      r += static_cast<double>(*s) * gains[ch].second;
    }
    left.push_back(static_cast<float>(l));
    right.push_back(static_cast<float>(r));
  }
  return wav::finish(parsed->sample_rate, std::move(left), std::move(right), non_finite);
}

wav::Result<wav::Audio> decode_flac(std::span<const std::uint8_t> bytes, double max_seconds,
                                    wav::NonFinite non_finite) {
  // 42 bytes are the 4-byte marker, a 4-byte block header and the 34 bytes of STREAMINFO. The next
  // statement dereferences the stream length untested, so this check must come first.
  if (bytes.size() < 42 || vorn_audio_assets::kind_of(bytes) != FileKind::Flac)
    return std::unexpected(error("not a FLAC file"));
  const auto [rate, frames] = *vorn_audio_assets::stream_length(bytes);
  const std::uint64_t budget = wav::budget_frames(max_seconds, rate);
  // Judged by the frame count the stream declares, before the decoding is done.
  if (frames > budget) return std::unexpected(wav::too_long(frames, budget));
  auto pcm = vorn_audio_assets::decode_flac(bytes, static_cast<double>(rate));
  if (!pcm) return std::unexpected(error("FLAC: " + vorn_audio_assets::message(pcm.error())));
  std::vector<float> left(pcm->left().begin(), pcm->left().end());
  // A mono stream has no right channel, so left is used for both.
  const auto r = pcm->right().value_or(pcm->left());
  std::vector<float> right(r.begin(), r.end());
  return wav::finish(rate, std::move(left), std::move(right), non_finite);
}

}  // namespace vorn_instrument_lab::audio_file
