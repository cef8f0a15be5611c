/*
 * Loads an encoder library at run time, binds its C functions by name and uses them to turn stereo
 * float frames into an MP3 file. The bound functions form one record shared by the whole process,
 * and each writer keeps a bare pointer to that record, so the record must outlive the writer.
 * Frames are split into left and right lists, encoded in pieces and sent through a buffered file.
 * Finishing has a strict order: flush the encoder, fetch the tag frame while the handle is open,
 * close the handle, take the file out of its buffer, then overwrite the start.
 */
#include "native-audio/src/bounce/mp3.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/src/unicode.h"

namespace vorn_native_audio::bounce::mp3 {

namespace {

using vorn_base::Result;

std::unexpected<std::string> not_loaded(std::string_view why) {
  return std::unexpected("The MP3 add-on in this copy of VORN could not be loaded (" + std::string(why) + ").");
}

std::unexpected<std::string> stopped(std::int32_t error) {
  return std::unexpected("The MP3 encoder stopped (error " + std::to_string(error) + ").");
}

constexpr std::string_view no_length = "The MP3 encoder did not write the file's length.";

// The library keeps 32, 44.1 and 48 kHz and resamples every other rate to
// 48 kHz; the writer cuts its pieces by the rate that comes out.
std::uint32_t output_rate(std::uint32_t rate) {
  return rate == 32000 || rate == 44100 || rate == 48000 ? rate : 48000;
}

// The type of `fn` alone decides how the symbol is called, since `dlsym` knows no signatures. A
// missing symbol leaves `fn` null and returns false.
template <typename Fn>
bool bind(void* library, const char* name, Fn& fn) {
  void* symbol = ::dlsym(library, name);
  fn = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

}  // namespace

Result<std::filesystem::path> Mp3Addon::locate(const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::canonical(executable, ec);
  if (ec) return std::unexpected(std::string(missing_text));
  // Two steps up turn /a/Contents/MacOS/app into /a/Contents. The parent of the root is the root
  // itself, so a program lying too high, such as /app, is refused on the second pass.
  for (int level = 0; level < 2; ++level) {
    if (!at.has_relative_path()) return std::unexpected(std::string(missing_text));
    at = at.parent_path();
  }
  return at / "Frameworks" / addon_file;
}

Result<const Mp3Addon*> Mp3Addon::shared() {
  static std::mutex lock;
  // Published once and never unloaded: its functions stay bound for every
  // thread until the process ends.
  static const Mp3Addon* slot = nullptr;
  // Held through the whole load, so two threads making the first call cannot both load the
  // library; the second finds `slot` set.
  std::lock_guard held(lock);
  if (slot != nullptr) return slot;
  VORN_TRY(path, locate("/proc/self/exe"));
  VORN_TRY(addon, load(path));
  slot = new Mp3Addon(std::move(addon));
  return slot;
}

Result<Mp3Addon> Mp3Addon::load(const std::filesystem::path& path) {
  std::error_code ec;
  // A bare file name would make `dlopen` search the system's library folders, so only an absolute
  // path passes.
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(std::string(missing_text));
  }
  // `c_str()` is read up to its first NUL, so such a path would name a different, shorter file.
  if (std::size_t nul = path.native().find('\0'); nul != std::string::npos) {
    return not_loaded("its path holds a NUL byte at position " + std::to_string(nul));
  }
  Mp3Addon addon;
  // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load and not a
  // later encode. RTLD_LOCAL keeps its symbols out of the lookup for other libraries.
  addon.library_ = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
  if (addon.library_ == nullptr) {
    const char* why = ::dlerror();
    return not_loaded(why != nullptr ? vorn_base::unicode::lossy_text(why) : "unknown");
  }
  // A missing function closes the library again with the record.
  auto missing = [](const char* name) { return not_loaded(std::string("it has no ") + name); };
  std::int32_t (*abi)() = nullptr;
  if (!bind(addon.library_, "vorn_mp3_abi", abi)) return missing("vorn_mp3_abi");
  // Checked before the encoding functions are bound, because their signatures hold for this ABI
  // number only. The message prints the value unsigned: -1 reads 4294967295.
  if (std::int32_t speaks = abi(); speaks != addon_abi) {
    return not_loaded("it speaks ABI " + std::to_string(static_cast<std::uint32_t>(speaks)) +
                      ", VORN speaks " + std::to_string(addon_abi));
  }
  const char* (*version)() = nullptr;
  if (!bind(addon.library_, "vorn_mp3_version", version)) return missing("vorn_mp3_version");
  const char* text = version();
  addon.version = text != nullptr ? vorn_base::unicode::lossy_text(text) : std::string();
  if (!bind(addon.library_, "vorn_mp3_open", addon.open)) return missing("vorn_mp3_open");
  if (!bind(addon.library_, "vorn_mp3_encode_float", addon.encode)) return missing("vorn_mp3_encode_float");
  if (!bind(addon.library_, "vorn_mp3_flush", addon.flush)) return missing("vorn_mp3_flush");
  if (!bind(addon.library_, "vorn_mp3_lametag", addon.lametag)) return missing("vorn_mp3_lametag");
  if (!bind(addon.library_, "vorn_mp3_close", addon.close)) return missing("vorn_mp3_close");
  return addon;
}

// Emptying the source's `library_` leaves a single owner, so the library is closed once although
// both records still hold the function pointers.
Mp3Addon::Mp3Addon(Mp3Addon&& other) noexcept
    : version(std::move(other.version)),
      open(other.open),
      encode(other.encode),
      flush(other.flush),
      lametag(other.lametag),
      close(other.close),
      library_(std::exchange(other.library_, nullptr)) {}

Mp3Addon::~Mp3Addon() {
  if (library_ != nullptr) ::dlclose(library_);
}

std::size_t Mp3File::piece_for(std::uint32_t sample_rate) {
  const std::uint32_t out = output_rate(sample_rate);
  // At 96000 Hz the output has fewer frames than the input and a full piece fits. At 22050 Hz the
  // piece is 4096 * 22050 / 48000 = 1881 frames, rounded down, which become about 4095 at 48 kHz.
  if (out <= sample_rate) return piece_frames;
  return static_cast<std::size_t>(std::uint64_t{piece_frames} * sample_rate / out);
}

Result<Mp3File> Mp3File::create(const Mp3Addon& addon, File file, std::uint32_t sample_rate) {
  Encoder* handle = addon.open(sample_rate, 2, 320);
  if (handle == nullptr) return std::unexpected("The MP3 encoder refused a " + std::to_string(sample_rate) + " Hz song.");
  return Mp3File(addon, std::move(file), handle, sample_rate);
}

// Both lists have the full `piece_frames` length, and `piece_` is never larger, so the copy in
// `write` stays inside them.
Mp3File::Mp3File(const Mp3Addon& addon, File file, Encoder* handle, std::uint32_t sample_rate)
    : output_(std::in_place, std::move(file)),
      left_(piece_frames),
      right_(piece_frames),
      out_(std::make_unique<std::uint8_t[]>(out_bytes)),
      addon_(&addon),
      handle_(handle),
      piece_(piece_for(sample_rate)) {}

Mp3File::Mp3File(Mp3File&& other) noexcept
    : output_(std::move(other.output_)),
      left_(std::move(other.left_)),
      right_(std::move(other.right_)),
      out_(std::move(other.out_)),
      addon_(other.addon_),
      handle_(std::exchange(other.handle_, nullptr)),
      piece_(other.piece_) {
  // A moved-from optional still counts as filled, so without the reset the source's destructor
  // would flush a writer it no longer owns.
  other.output_.reset();
}

Mp3File::~Mp3File() {
  close_encoder();
  // A destructor cannot report a failed write, so a caller who needs to know must call `finish`.
  if (output_) (void)output_->flush();
}

void Mp3File::close_encoder() noexcept {
  // The handle is cleared as it is passed on, which makes repeated calls from `finish`, its guard
  // and the destructor harmless.
  if (handle_ != nullptr) addon_->close(std::exchange(handle_, nullptr));
}

Result<void> Mp3File::write(vorn_base::ConstFrames frames) {
  while (!frames.empty()) {
    // 10,000 frames at 44.1 kHz go out as 4096, 4096 and 1808. An error stops the loop, with the
    // earlier pieces already handed to the buffer.
    const std::size_t n = std::min(piece_, frames.size());
    for (std::size_t i = 0; i < n; ++i) {
      left_[i] = frames[i].left;
      right_[i] = frames[i].right;
    }
    frames = frames.subspan(n);
    const std::int32_t got = addon_->encode(handle_, left_.data(), right_.data(), static_cast<std::int32_t>(n),
                                            out_.get(), static_cast<std::int32_t>(out_bytes));
    if (got < 0) return stopped(got);
    if (auto written = output_->write(std::span(out_.get(), static_cast<std::size_t>(got))); !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  return {};
}

Result<File> Mp3File::finish() && {
  // Closes the encoder on each early return below; after the explicit close further down it finds
  // a null handle and does nothing.
  struct Closes {
    Mp3File& file;
    ~Closes() { file.close_encoder(); }
  } closes{*this};
  const std::int32_t got = addon_->flush(handle_, out_.get(), static_cast<std::int32_t>(out_bytes));
  if (got < 0) return stopped(got);
  if (auto written = output_->write(std::span(out_.get(), static_cast<std::size_t>(got))); !written) {
    return std::unexpected(std::move(written).error());
  }
  // With no buffer the call only tells the tag's length. The second call must fill exactly that
  // many bytes, or the export fails before the file is touched.
  const std::size_t size = addon_->lametag(handle_, nullptr, 0);
  if (size == 0) return std::unexpected(std::string(no_length));
  std::vector<std::uint8_t> tag(size);
  if (addon_->lametag(handle_, tag.data(), tag.size()) != size) return std::unexpected(std::string(no_length));
  close_encoder();

  auto taken = std::move(*output_).take();
  // Emptied before the result is checked, so the destructor never flushes a writer whose file was
  // taken.
  output_.reset();
  if (!taken) return std::unexpected(std::move(taken).error());
  File file = *std::move(taken);
  // The tag frame takes the place of the stream's first frame, a placeholder
  // of the same length.
  if (auto placed = file.write_at(0, tag); !placed) return std::unexpected(std::move(placed).error());
  if (auto end = file.seek_end(); !end) return std::unexpected(std::move(end).error());
  return file;
}

}  // namespace vorn_native_audio::bounce::mp3
