/*
 * Builds the audio tracks host, applies the user's settings to it and picks the folder for new
 * takes. Creation starts the writer thread's recorder, then the loader, and hands both to the
 * constructor with what is left of the parts. A setting with an invalid value comes back as an
 * error, while one that the present state forbids leaves a notice and still returns success.
 * Accepted changes raise revision_, and a new buffer size also reopens a device that is running.
 */
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorn_native_audio::control::audio_tracks {

namespace {

std::string system_text(int code) { return std::strerror(code); }

}  // namespace

// Any nonzero mono channel gives "mono2". A third alternative in Source would make std::get throw
// here, which ends the process because the function is noexcept.
std::string_view source_name(const Source& source) noexcept {
  if (std::holds_alternative<writer::Stereo>(source)) return "stereo";
  return std::get<writer::Mono>(source).channel != 0 ? "mono2" : "mono1";
}

vorn_base::Result<std::filesystem::path> private_take_folder() {
  std::filesystem::path base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    // An unset, empty or relative value is passed over, so the next variable or /tmp decides.
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] == '/') {
      base = v;
      break;
    }
  }
  const std::filesystem::path folder = base / ("vorn-audio-" + std::to_string(::getpid()));
  const auto refuse = [](std::string why) { return std::unexpected("Audio take folder: " + std::move(why)); };
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return refuse(ec.message());
  // mkdir both tests and creates in one step, so no other process can slip an entry in between.
  // EEXIST may be this process's own folder or one left under a reused process id, hence the
  // checks on what is there.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int e = errno;
    if (e != EEXIST) return refuse(system_text(e));
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a link and describe its target, and the
    // link test would never match.
    if (::lstat(folder.c_str(), &st) != 0) return refuse(system_text(errno));
    if (S_ISLNK(st.st_mode)) return refuse(folder.string() + " is a link, not a folder.");
    if (!S_ISDIR(st.st_mode)) return refuse(folder.string() + " is not a folder.");
    if (st.st_uid != ::geteuid()) return refuse(folder.string() + " belongs to another user.");
    // Any group or other bit refuses the folder: 0700 & 077 is 0, while 0750 & 077 leaves 050.
    if ((st.st_mode & 077) != 0) return refuse(folder.string() + " is open to other users.");
  }
  return folder;
}

vorn_base::Result<std::unique_ptr<AudioTracks>> AudioTracks::create(Parts parts) {
  // port.input is passed without a move because the constructor still takes it from parts.
  auto recorder = writer::Recorder::spawn(std::move(parts.port.record), parts.port.input, parts.writer_clock);
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  // The writer ends with `recorder` going out of scope when the loader cannot start.
  VORN_TRY(loader, spawn_loader());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AudioTracks>(new AudioTracks(std::move(parts), std::move(*recorder), std::move(loader)));
}

// Members initialize in the order the class declares them, not the order listed here. The test
// input is chosen by VORN_DESKTOP_INPUT_FILE being set at all, whatever its value.
AudioTracks::AudioTracks(Parts parts, writer::Recorder recorder, Loader loader)
    : recorder_(std::move(recorder)),
      loader_(std::move(loader)),
      clips_(std::move(parts.port.clips)),
      processor_(std::move(parts.port.processor)),
      layer_(std::move(parts.inputs)),
      virtual_input_(std::getenv("VORN_DESKTOP_INPUT_FILE") != nullptr),
      sample_rate_(parts.sample_rate),
      anchor_(std::move(parts.port.anchor)),
      routes_(std::move(parts.port.routes)),
      input_(std::move(parts.port.input)),
      output_latency_(std::move(parts.output_latency)) {
  recovery_clock_ = parts.recovery_clock ? std::move(parts.recovery_clock)
                                         : std::make_shared<const vorn_platform::MonotonicClock>();
  // Zero would count as a real level, so the meters start below every finite one.
  levels_.fill(minus_infinity);
  holds_.fill(minus_infinity);
}

AudioTracks::~AudioTracks() { close(); }

void AudioTracks::set_message(std::string text) {
  notice_ = Notice{Notice::Kind::Message, std::move(text), std::nullopt};
}

// Names the take in recording_; takes that are still finishing are not named.
void AudioTracks::refuse(std::string message) {
  notice_ = Notice{Notice::Kind::Refused, std::move(message),
                   recording_ ? std::optional<std::string>(recording_->take) : std::nullopt};
  ++revision_;
}

vorn_base::Result<> AudioTracks::arm(bool on) {
  if (on) {
    if (!audio_[selected_]) {
      refuse(std::string(text::choose_track));
      return {};
    }
    // This holds the user's wish and stays true whatever open() achieves; input_open() tells
    // whether a stream exists.
    input_on_ = true;
    open();
    ++revision_;
    return {};
  }
  // busy() also counts stopped takes the writer has not ended yet, so the input stays on until
  // they are done.
  if (busy()) {
    refuse(std::string(text::finish_off));
    return {};
  }
  input_on_ = false;
  settle();
  ++revision_;
  return {};
}

vorn_base::Result<> AudioTracks::set_gain(std::size_t track, double db) {
  if (track >= tracks) return std::unexpected(std::string(text::invalid_track));
  // NaN compares false with any limit, so the range test alone would let it through.
  if (!std::isfinite(db) || std::abs(db) > 24.0) return std::unexpected(std::string(text::gain_range));
  // Stored as a linear factor: -20 dB gives 0.1 and +24 dB about 15.85. Relaxed order is enough
  // since no other data is published along with the number.
  input_->gains[track].store(static_cast<float>(std::pow(10.0, db / 20.0)), std::memory_order_relaxed);
  inputs_[track].gain_db = db;
  ++revision_;
  return {};
}

vorn_base::Result<> AudioTracks::set_buffer(std::uint32_t frames) {
  if (frames != 128 && frames != 256 && frames != 512 && frames != 1024) {
    return std::unexpected(std::string(text::buffer_choice));
  }
  // Tested before busy(), so choosing the current size during a take brings no notice.
  if (frames == buffer_) return {};
  if (busy()) {
    refuse(std::string(text::finish_buffer));
    return {};
  }
  buffer_ = frames;
  // A virtual or closed input is not reopened; the new size is just kept.
  if (std::holds_alternative<Device>(stream_)) {
    close();
    open();
  }
  ++revision_;
  return {};
}

vorn_base::Result<> AudioTracks::set_offset(double ms) {
  if (!std::isfinite(ms) || std::abs(ms) > 250.0) return std::unexpected(std::string(text::trim_range));
  trim_ms_ = ms;
  ++revision_;
  return {};
}

// An empty optional leaves that setting as it was. Both are stored before the routes are worked
// out again.
vorn_base::Result<> AudioTracks::set_audio_input(std::size_t track, std::optional<Source> source,
                                                 std::optional<bool> monitor) {
  if (track >= tracks) return std::unexpected(std::string(text::invalid_track));
  if (source) inputs_[track].source = *source;
  if (monitor) inputs_[track].monitor = *monitor;
  update_routes();
  ++revision_;
  return {};
}

vorn_base::Result<> AudioTracks::clear_clip(std::optional<std::size_t> track) {
  if (track) {
    if (*track >= tracks) return std::unexpected(std::string(text::invalid_track));
    clipped_[*track] = false;
    input_clipped_[*track] = false;
  } else {
    clipped_.fill(false);
    input_clipped_.fill(false);
  }
  ++revision_;
  return {};
}

// The song's folder wins as soon as one is set, even after a private one was made. The private
// folder is made on first need and then reused; a failure stores nothing, so the next call tries
// again.
vorn_base::Result<std::filesystem::path> AudioTracks::store() {
  if (directory_) return *directory_;
  if (!scratch_) {
    VORN_TRY(folder, private_take_folder());
    scratch_ = std::move(folder);
  }
  return *scratch_;
}

}  // namespace vorn_native_audio::control::audio_tracks
