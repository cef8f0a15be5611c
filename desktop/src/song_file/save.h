// The replacing write of every document file saved where the user chooses: the
// content goes to a hidden part file beside the destination, reaches the
// storage device, and is then renamed over the destination, so the
// destination holds its old content or the whole new one and never a mix.
//
// Threads: `write_replacing` blocks on the file system (two full flushes) and
// runs on a blocking job of the task runtime. It holds no lock; the part file
// names are unique per process and call (`part_file_next`), so writes to one
// destination from several threads or processes never share a part file and
// the last rename wins.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/os_error.h"
#include "base/src/result.h"
#include "vorn-file/src/container/io.h"

namespace vorn_desktop::song_file::save {

namespace text {
inline constexpr std::string_view no_folder = "That file has no folder.";
// Every kind written here is worded as a song; the other kinds' exports
// reword it (`library_files::written_as`).
inline constexpr std::string_view not_written = "The song file could not be written: ";
}  // namespace text

// The part file counter of the whole process: starts at 1, each `part_file`
// takes one value, never reset.
inline std::atomic<std::uint64_t> part_file_next{1};

// "." + the destination's name + "." + pid + "." + counter + ".part" in the
// destination's folder. A name too long for one 255-byte component is cut at
// a character boundary so the part file can still be made.
vorn_base::Result<std::filesystem::path> part_file(const std::filesystem::path& destination);

// Store keys of left-out items ("instruments/violin.json") as the names the
// save reply shows ("violin").
std::vector<std::string> left_out_names(const std::vector<std::string>& keys);

// The writer over the part file: whole pieces through an 8192-byte buffer.
// A failure's text is the system's ("… (os error N)").
class PartWriter final : public vorn_file::container::io::Sink {
 public:
  static constexpr std::size_t buffer_bytes = 8192;
  explicit PartWriter(int fd) noexcept : fd_(fd) {}
  std::expected<void, vorn_file::container::io::Failure> write(std::string_view bytes) override;
  // 0, or the errno of the write that failed.
  int flush() noexcept;

 private:
  int put(std::string_view bytes) noexcept;
  int fd_;
  std::size_t used_ = 0;
  std::array<char, buffer_bytes> buffer_{};
};

// The text of a write step's failure.
template <class E>
std::string step_text(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (std::same_as<E, std::error_code>) {
    return vorn_base::os_error_text(error.value());
  } else if constexpr (std::same_as<E, int>) {
    return vorn_base::os_error_text(error);
  } else {
    return error.text();
  }
}

namespace detail {

// The part file from its creation to its rename; removed when dropped before.
class Part {
 public:
  static vorn_base::Result<Part> create(const std::filesystem::path& destination);
  Part(Part&& other) noexcept;
  Part& operator=(Part&&) = delete;
  ~Part();
  PartWriter& writer() noexcept { return writer_; }
  // Steps after the content: flush, full flush, size, close, rename, folder
  // flush. Gives the size, or the failure's whole text.
  vorn_base::Result<std::uint64_t> commit(const std::filesystem::path& destination);
  // The failure's whole text; the part file is gone after.
  std::string fail(std::string_view why);

 private:
  Part(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd), writer_(fd) {}
  void discard() noexcept;
  std::filesystem::path path_;
  int fd_;
  PartWriter writer_;
};

}  // namespace detail

// Writes `destination` through `step` (called once with the writer; gives a
// `Result<T, E>` whose error has a text: a container error, an OS error, or a
// text). Gives the destination's size after the write, or the failure's text,
// "That file has no folder." or "The song file could not be written: " + why.
template <class Step>
vorn_base::Result<std::uint64_t> write_replacing(const std::filesystem::path& destination, Step&& step) {
  VORN_TRY(part, detail::Part::create(destination));
  auto written = std::forward<Step>(step)(static_cast<vorn_file::container::io::Sink&>(part.writer()));
  if (!written) return std::unexpected(part.fail(step_text(written.error())));
  return part.commit(destination);
}

}  // namespace vorn_desktop::song_file::save
