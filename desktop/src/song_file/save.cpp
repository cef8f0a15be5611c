/*
 * Writes a file so that its destination changes only once the new content is complete. The bytes
 * go through PartWriter's buffer into a hidden part file in the destination's folder, and
 * `Part::commit` flushes, syncs and renames it into place. A Part owns its descriptor and its path
 * until then, and a failed commit or an early destruction removes the part file.
 */
#include "desktop/src/song_file/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/src/unicode.h"
#include "platform/src/file_sync.h"

namespace vorn_desktop::song_file::save {

namespace fs = std::filesystem;

namespace {

// One component of a name may hold this many bytes on every file system we
// write to.
constexpr std::size_t component_bytes = 255;

struct Split {
  std::string folder;                // "" for a bare name
  std::optional<std::string> name;   // nothing when the path ends in ".."
};

// The folder and the last name of a path as the user meant it: trailing
// separators and "." are not names, and the root has no folder.
std::optional<Split> split(const fs::path& destination) {
  std::string text = destination.native();
  // Each cut can expose another, so it repeats until nothing changes: "/music/a.song/./" loses
  // "/", then "/.", and leaves "/music/a.song".
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  if (text.empty() || text == "." || text.find_first_not_of('/') == std::string::npos) return std::nullopt;
  const std::size_t slash = text.rfind('/');
  Split out;
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (slash != std::string::npos) {
    out.folder = text.substr(0, slash);
    while (out.folder.size() > 1 && out.folder.back() == '/') out.folder.pop_back();
    // For "/a" the text before the slash is empty; "/" is put in because an empty folder means a
    // bare name.
    if (out.folder.empty()) out.folder = "/";
  }
  if (last != "..") out.name = std::move(last);
  return out;
}

// Drops whole characters from the end of valid UTF-8.
void drop_last_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes have the form 10xxxxxx, so the loop goes on until it has removed a lead
    // byte: for "é" (C3 A9) it drops A9, then C3.
    if ((byte & 0xC0) != 0x80) return;
  }
}

// Reads errno, so call it before anything else can change it.
std::string os_text() { return vorn_base::os_error_text(errno); }

}  // namespace

// The part file shares the destination's folder because a rename cannot cross file systems. For
// "/music/a.song", process 4321 and counter 7 it is "/music/.a.song.4321.7.part".
vorn_base::Result<fs::path> part_file(const fs::path& destination) {
  auto parts = split(destination);
  if (!parts) return std::unexpected(std::string(text::no_folder));
  // The conversion also gives the valid UTF-8 that `drop_last_character` relies on.
  std::string name = parts->name ? vorn_base::unicode::lossy_text(*parts->name) : std::string("song");
  const std::uint64_t counter = part_file_next.fetch_add(1, std::memory_order_seq_cst);
  // The process id separates running processes and the counter the saves within one. Only the name
  // is shortened to fit: a tail of 12 bytes and the leading dot leave it 242 of the 255.
  const std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".part";
  while (!name.empty() && 1 + name.size() + tail.size() > component_bytes) drop_last_character(name);
  const std::string file = "." + name + tail;
  if (parts->folder.empty()) return fs::path(file);
  return fs::path(parts->folder) / file;
}

// "kits/warm.json" gives "warm", and a key without a slash or ".json" stays whole. Order and
// duplicates are kept.
std::vector<std::string> left_out_names(const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::size_t slash = key.rfind('/');
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    if (name.size() >= 5 && name.ends_with(".json")) name.resize(name.size() - 5);
    names.push_back(std::move(name));
  }
  return names;
}

// Returns 0 or an error number. A write may take only part of the bytes, so the loop goes on with
// the rest.
int PartWriter::put(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushing before the piece is stored or written directly keeps the bytes in order. A piece as
// large as the buffer always overflows a buffer in use, so none can overtake waiting bytes.
std::expected<void, vorn_file::container::io::Failure> PartWriter::write(std::string_view bytes) {
  if (used_ + bytes.size() > buffer_.size()) {
    if (const int error = flush(); error != 0) return std::unexpected(vorn_base::os_error_text(error));
  }
  // A piece as large as the buffer skips it, as it would only be copied out again.
  if (bytes.size() >= buffer_.size()) {
    if (const int error = put(bytes); error != 0) return std::unexpected(vorn_base::os_error_text(error));
    return {};
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

int PartWriter::flush() noexcept {
  const int error = put(std::string_view(buffer_.data(), used_));
  // Reset even on failure: the waiting bytes are dropped, so the file must be given up after an
  // error.
  used_ = 0;
  return error;
}

namespace detail {

vorn_base::Result<Part> Part::create(const fs::path& destination) {
  VORN_TRY(path, part_file(destination));
  // O_EXCL refuses a name that already exists instead of writing into it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(text::not_written) + os_text());
  return Part(std::move(path), fd);
}

Part::Part(Part&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), writer_(std::move(other.writer_)) {
  // A moved-from string may still hold text; clearing it keeps the old object's destructor from
  // unlinking the file.
  other.path_.clear();
}

Part::~Part() { discard(); }

// Can be called again without effect, as the descriptor and the path are reset once dealt with.
void Part::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

std::string Part::fail(std::string_view why) {
  discard();
  return std::string(text::not_written) + std::string(why);
}

vorn_base::Result<std::uint64_t> Part::commit(const fs::path& destination) {
  if (const int error = writer_.flush(); error != 0) return std::unexpected(fail(vorn_base::os_error_text(error)));
  // Synced before the rename, so that after a crash the destination's name does not stand for
  // content that never reached the disk.
  if (const int error = vorn_platform::full_sync(fd_); error != 0) {
    return std::unexpected(fail(vorn_base::os_error_text(error)));
  }
  // The size is taken while the descriptor is still open, and a failure here still leaves the
  // destination untouched.
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(fail(os_text()));
  ::close(std::exchange(fd_, -1));
  if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(fail(os_text()));
  // The part file's name is gone now; an empty path tells the destructor there is nothing to
  // unlink.
  path_.clear();
  // The rename is only durable once the folder is; a failure here cannot
  // undo a write that has happened.
  const auto parts = split(destination);
  const std::string folder = parts && !parts->folder.empty() ? parts->folder : std::string(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)vorn_platform::full_sync(dir);
    ::close(dir);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace detail

}  // namespace vorn_desktop::song_file::save
