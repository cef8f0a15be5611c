/*
 * Puts finished files at their destination by two routes. The replacing route checks the
 * destination, creates a temporary in the same folder, lets a job fill it, seals it and renames it
 * over the destination; the header's templates drive these steps in that order. The other route,
 * `publish_new`, tries an exclusive rename and falls back to copying into an exclusively created
 * file. Both finish by flushing the destination's folder.
 */
#include "native-audio/src/bounce/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "base/src/atomic_write.h"
#include "base/src/os_error.h"
#include "platform/src/file_sync.h"

namespace vorn_native_audio::bounce::publish {
namespace {

// Process-wide, never reset: every temporary name takes the next value,
// whether or not its publish succeeds.
std::atomic<std::uint64_t> next_sequence{1};

// How many taken names a publish steps over before it gives up: a killed
// run leaves at most one, so this only ends a folder filled on purpose.
constexpr int name_tries = 64;

// Null selects `default_exclusive_move`. `publish_new` loads it once, so a change during a call
// does not affect that call.
std::atomic<ExclusiveMove> exclusive_move{nullptr};

std::unexpected<std::string> os_failure(int error) { return std::unexpected(vorn_base::os_error_text(error)); }

std::unexpected<NewFileError> new_file_failure(int error) {
  return std::unexpected(NewFileError{error, vorn_base::os_error_text(error)});
}

std::unexpected<NewFileError> new_file_failure(std::string message) {
  return std::unexpected(NewFileError{0, std::move(message)});
}

// Flattens the result to 0 or an errno, the same contract as the test seam, so `publish_new`
// treats both alike.
int default_exclusive_move(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto moved = vorn_base::move_no_replace(from, to, false);
  return moved ? 0 : moved.error().error;
}

// What reaches us from a volume without an exclusive rename: renameat2 is
// missing (ENOSYS), or its hard-link fallback is refused (FAT, some FUSE).
bool unsupported(int error) { return error == ENOSYS || error == EPERM || error == EOPNOTSUPP; }

std::string temporary_name(std::uint64_t sequence) {
  return ".vorn-export-" + std::to_string(static_cast<unsigned long>(::getpid())) + "-" + std::to_string(sequence) +
         ".tmp";
}

// The same file: the open descriptor and what the path names now (not
// following a link). 0 and `same`, or the errno of the path's lookup.
int names_same_file(int fd, const std::filesystem::path& path, bool& same) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0) return errno;
  if (::lstat(path.c_str(), &path_st) != 0) return errno;
  // Inode numbers repeat across volumes, so the device must match too. On a failed lookup `same`
  // is left untouched, which is why callers start it at false.
  same = open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
  return 0;
}

// Copies what is left of `from` into `to`; the count copied, or -errno.
std::int64_t copy_all(int from, int to) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(piece);
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer.get(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return copied;
    // A write may take less than it was given. If 1,048,576 bytes were read and the first write
    // takes 1,000,000, the next pass writes the remaining 48,576 from that offset.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      // A write that makes no progress would repeat forever, so it is turned into an I/O error.
      if (w == 0) return -EIO;
      done += w;
    }
    copied += n;
  }
}

std::expected<void, NewFileError> copy_into_place(const std::filesystem::path& staging,
                                                  const std::filesystem::path& destination, const Check& check) {
  const int in_fd = ::open(staging.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return new_file_failure(errno);
  const File in(in_fd);
  struct stat st {};
  // The size is taken before the copy starts; comparing it with the copied count later catches a
  // staging file that grew or shrank meanwhile.
  if (::fstat(in.fd(), &st) != 0) return new_file_failure(errno);

  auto created = File::create_new(destination, O_RDWR, 0666);
  if (!created) return new_file_failure(created.error());
  File out = std::move(*created);

  // Undoes the copy only while the path still names the file created here; a file someone else has
  // put there since is left alone. If the removal itself fails, its errno replaces the original
  // failure.
  const auto failed_copy = [&](std::unexpected<NewFileError> failure) -> std::unexpected<NewFileError> {
    bool same = false;
    if (names_same_file(out.fd(), destination, same) == 0 && same && ::unlink(destination.c_str()) != 0) {
      return new_file_failure(errno);
    }
    return failure;
  };

  const std::int64_t copied = copy_all(in.fd(), out.fd());
  if (copied < 0) return failed_copy(new_file_failure(static_cast<int>(-copied)));
  if (copied != st.st_size) return failed_copy(new_file_failure(incomplete_text));
  if (const int error = vorn_platform::full_sync(out.fd())) return failed_copy(new_file_failure(error));
  if (check) {
    if (auto go_on = check(); !go_on) return failed_copy(new_file_failure(std::move(go_on).error()));
  }

  // The comparison needs the open descriptor, so it comes before the close. It also comes after
  // `check`, which may take time during which the path could change hands.
  bool same = false;
  if (const int error = names_same_file(out.fd(), destination, same)) return new_file_failure(error);
  if (!same) return new_file_failure(replaced_text);
  if (auto closed = out.close(); !closed) return new_file_failure(std::move(closed).error());
  if (auto flushed = vorn_base::flush_folder(folder_of(destination)); !flushed) {
    return new_file_failure(flushed.error().error);
  }
  return {};
}

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path& destination) {
  std::filesystem::path folder = destination.parent_path();
  // A bare name such as "song.wav" has an empty parent path, which could not be opened for the
  // folder flush.
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path next_temporary(const std::filesystem::path& folder) {
  std::filesystem::path candidate;
  for (int tries = 0; tries < name_tries; ++tries) {
    candidate = folder / temporary_name(next_sequence.fetch_add(1));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) break;  // free (or unknowable: the create will say)
  }
  // After 64 taken names the last candidate is returned although it is taken, so a caller must
  // still create the file exclusively.
  return candidate;
}

vorn_base::Result<void> check_destination(const std::filesystem::path& destination) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(errno);
  }
  // `lstat` describes the link and not its target, so a symbolic link is refused here even when it
  // points to a regular file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(not_regular_text));
  return {};
}

vorn_base::Result<void> replace_with(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  // A rename replaces in one step only within one volume, which is why the temporary lies in the
  // destination's own folder.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    // Saved first, because the unlink inside `discard` may overwrite errno.
    const int error = errno;
    discard(temporary);
    return os_failure(error);
  }
  if (auto flushed = vorn_base::flush_folder(folder_of(destination)); !flushed) {
    return os_failure(flushed.error().error);
  }
  return {};
}

void discard(const std::filesystem::path& temporary) noexcept { ::unlink(temporary.c_str()); }

vorn_base::Result<std::pair<File, std::filesystem::path>> create_temporary(const std::filesystem::path& folder) {
  int error = 0;
  for (int tries = 0; tries < name_tries; ++tries) {
    std::filesystem::path temporary = next_temporary(folder);
    auto created = File::create_new(temporary, O_WRONLY, 0666);
    if (created) return std::pair{std::move(*created), std::move(temporary)};
    error = created.error();
    // Only a name taken between the lookup and the create is worth another try; a full disk or a
    // missing permission would fail the same way again.
    if (error != EEXIST) break;
  }
  return std::unexpected("The file could not be written: " + vorn_base::os_error_text(error));
}

vorn_base::Result<void> seal(File file) {
  // The sync comes first because a successful close does not promise that the data has reached the
  // device.
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

vorn_base::Result<void> publish_bytes(const std::filesystem::path& destination,
                                      std::span<const std::uint8_t> bytes) {
  auto published = publish(destination, [bytes](File file) -> vorn_base::Result<std::pair<bool, File>> {
    if (auto written = file.write_all(bytes); !written) return std::unexpected(std::move(written).error());
    // `publish` expects a value paired with the file, and void cannot be a pair's member, so a
    // bool fills the place and is dropped below.
    return std::pair{true, std::move(file)};
  });
  if (!published) return std::unexpected(std::move(published).error());
  return {};
}

std::expected<void, NewFileError> publish_new(const std::filesystem::path& staging,
                                              const std::filesystem::path& destination, const Check& check) {
  const ExclusiveMove seam = exclusive_move.load();
  const int error = seam != nullptr ? seam(staging, destination) : default_exclusive_move(staging, destination);
  if (error == 0) {
    if (auto flushed = vorn_base::flush_folder(folder_of(destination)); !flushed) {
      return new_file_failure(flushed.error().error);
    }
    return {};
  }
  // Any other errno is final. A taken destination (EEXIST) therefore ends here and never reaches
  // the copy.
  if (!unsupported(error)) return new_file_failure(error);
  return copy_into_place(staging, destination, check);
}

void set_exclusive_move(ExclusiveMove move) noexcept { exclusive_move.store(move); }

}  // namespace vorn_native_audio::bounce::publish
