/*
 * Publishes small files into temporary folders and checks what is left at the destination, at the
 * temporary's name and in the error. Two routes are covered: `publish`, `publish_at` and
 * `publish_bytes` replace a destination through a hidden temporary beside it, while `publish_new`
 * takes a staging file to a name that must be free. The replacing tests compare the folder before
 * and after and look for leftover `.vorn-export-` names. The `publish_new` tests swap the
 * exclusive move through SeamGuard to reach the copy path. The last test runs this same binary
 * under strace to see the order of the system calls.
 */
#include "native-audio/src/bounce/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/src/hostile_files.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace publish = vorn_native_audio::bounce::publish;
using vorn_native_audio::bounce::File;
using vorn_test::read_file;
using vorn_test::TempFolder;
using vorn_test::write_file;
namespace fs = std::filesystem;

// A view of the text's own memory, with no copy: the text must outlive the span, as it does for
// literals and for strings held by the caller.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Matches the prefix without a pid, so leftovers of any process count. The order is the folder's
// own and unspecified, so callers look at the number of names.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".vorn-export-")) found.push_back(name);
  }
  return found;
}

// What a path is, not following links: kind, target of a link, bytes of a file.
std::string snapshot(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // Links are told apart before anything is opened, so a link to `/dev/zero` is described by its
  // target and never read. A dangling link works too, since its target need not exist.
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "folder";
  // Returned before `read_file`, because opening a fifo for reading waits until something opens it
  // for writing.
  if (S_ISFIFO(st.st_mode)) return "fifo";
  // Past 1 MiB the size is enough; a file of exactly 1048576 bytes is still read whole.
  if (st.st_size > (1 << 20)) return "large file of " + std::to_string(st.st_size);
  return "file " + read_file(path);
}

vorn_base::Result<void> publish_text(const fs::path& destination, std::string_view text) {
  return publish::publish_bytes(destination, bytes_of(text));
}

struct RefusedCase {
  const char* name;
  // Puts the unwanted thing at the destination; it also gets the folder, so that a link's target
  // can lie beside it.
  std::function<void(const TempFolder&, const fs::path& destination)> place;
  // Compared for equality below, so it has to be the whole message.
  std::string message_start;
};

TEST(Publish, ARefusedOrFailedPublishLeavesTheDestinationAsItWasAndNoTemporary) {
  const std::vector<RefusedCase> cases = {
      {"link to a regular file",
       [](const TempFolder& dir, const fs::path& d) {
         // A real target with known bytes: a publish that followed the link would change them, and
         // the check after the publish would see it.
         write_file(dir / "real.wav", "real");
         fs::create_symlink(dir / "real.wav", d);
       },
       "Choose a regular file as the destination."},
      {"dangling link", [](const TempFolder& dir, const fs::path& d) { fs::create_symlink(dir / "gone", d); },
       "Choose a regular file as the destination."},
      {"folder", [](const TempFolder&, const fs::path& d) { fs::create_directory(d); },
       "Choose a regular file as the destination."},
      {"fifo", [](const TempFolder&, const fs::path& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); },
       "Choose a regular file as the destination."},
      {"link to a device", [](const TempFolder&, const fs::path& d) { fs::create_symlink("/dev/zero", d); },
       "Choose a regular file as the destination."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path destination = dir / "song.wav";
    c.place(dir, destination);
    // Records kind and link target as well as bytes, so a link replaced by a file with the same
    // content would still be noticed.
    const std::string before = snapshot(destination);
    const auto published = publish_text(destination, "new");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.message_start);
    EXPECT_EQ(snapshot(destination), before);
    // The first case alone makes `real.wav`; in the others no such file may appear.
    EXPECT_EQ(snapshot(dir / "real.wav"), fs::exists(dir / "real.wav") ? "file real" : "missing");
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

TEST(Publish, AFailingJobGivesItsMessageAndLeavesTheOldFileAndNoTemporary) {
  TempFolder dir;
  const fs::path destination = dir / "song.wav";
  write_file(destination, "old");
  fs::path seen;
  // The job owns the open temporary and hands it back with its result on success. On this error
  // path nothing is handed back, and the publish must still clear the temporary away.
  const auto published = publish::publish(destination, [&](File file) -> vorn_base::Result<std::pair<int, File>> {
    // Bytes are written before the failure, so there is a partly written temporary that must not
    // reach the destination.
    EXPECT_TRUE(file.write_all(bytes_of("half")));
    return std::unexpected(std::string("The export was stopped."));
  });
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "The export was stopped.");
  EXPECT_EQ(read_file(destination), "old");
  EXPECT_TRUE(temporaries_in(dir.path).empty());

  // `publish_at` gives its job a path instead of an open file; the job creates the file itself,
  // and the cleanup must find it by that name.
  const auto at = publish::publish_at(destination, [&](const fs::path& temporary) -> vorn_base::Result<int> {
    write_file(temporary, "half");
    return std::unexpected(std::string("The film could not be written: boom"));
  });
  EXPECT_EQ(at.error(), "The film could not be written: boom");
  EXPECT_EQ(read_file(destination), "old");
  EXPECT_TRUE(temporaries_in(dir.path).empty());
}

TEST(Publish, AnUnwritableFolderGivesTheCreateFailure) {
  // Even root cannot create files in sysfs.
  const auto published = publish_text("/sys/kernel/vorn-export.wav", "new");
  ASSERT_FALSE(published);
  // Just the prefix is compared, as the reason the system gives for this folder can differ.
  EXPECT_TRUE(published.error().starts_with("The file could not be written: ")) << published.error();
  // Root is not held back by permission bits, so the exact permission error can be expected of
  // other users only.
  if (::geteuid() != 0) {
    TempFolder dir;
    // Without the owner's write bit the folder can be listed and entered, but no temporary can be
    // created in it.
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(publish_text(dir / "song.wav", "new").error(),
              "The file could not be written: Permission denied (os error 13)");
    // Gives the write bit back, so that the folder can be changed and cleaned up again.
    fs::permissions(dir.path, fs::perms::owner_all);
  }
}

TEST(Publish, ReplacesARegularFileOrAHugeOneWithTheNewFilesOwnPermissions) {
  TempFolder dir;
  const fs::path destination = dir / "song.wav";
  ASSERT_TRUE(vorn_test::place_hostile(destination, vorn_test::Hostile::gigabyte));
  ::chmod(destination.c_str(), 0600);
  // The mask belongs to the whole process, so the old one is kept and put back right after the
  // publish. Fixing it at 022 makes the expected mode independent of who runs the test.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(publish_text(destination, "new"));
  ::umask(mask);
  EXPECT_EQ(read_file(destination), "new");
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // Mode 0666 under mask 022 gives 0644. The old file was set to 0600, so that value here would
  // mean its permissions were carried over.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(temporaries_in(dir.path).empty());
}

TEST(Publish, ABareFileNameIsWrittenThroughTheCurrentFolder) {
  TempFolder dir;
  const fs::path before = fs::current_path();
  // The current folder is shared by the whole process. It is put back before the first ASSERT,
  // which would leave the test early.
  fs::current_path(dir.path);
  fs::path temporary;
  const auto published = publish::publish_at("song.mid", [&](const fs::path& t) -> vorn_base::Result<int> {
    temporary = t;
    write_file(t, "midi");
    return 7;
  });
  fs::current_path(before);
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, 7);
  // `song.mid` has an empty parent path; the temporary must be placed in `.` so that it lies in
  // the same folder as the destination.
  EXPECT_EQ(temporary.parent_path(), fs::path("."));
  EXPECT_EQ(read_file(dir / "song.mid"), "midi");
}

TEST(Publish, TemporaryNamesCountUpAndStepOverAKilledRunsLeftovers) {
  TempFolder dir;
  const fs::path destination = dir / "song.wav";
  // Publishes once and reports which temporary name the job was given.
  const auto record = [&](fs::path& into) {
    return publish::publish_at(destination, [&](const fs::path& t) -> vorn_base::Result<int> {
      into = t;
      write_file(t, "x");
      return 0;
    });
  };
  fs::path first;
  ASSERT_TRUE(record(first));
  const std::string prefix = ".vorn-export-" + std::to_string(::getpid()) + "-";
  const std::string name = first.filename().string();
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".tmp")) << name;
  // Read from the name because earlier publishes in this process have moved the count on. `stoull`
  // stops at the first character that is no digit, so `.tmp` does no harm.
  const std::uint64_t n = std::stoull(name.substr(prefix.size()));

  // A killed run of a process with our pid left the next two names behind,
  // one a file and one a dangling link.
  const fs::path stale1 = dir / (prefix + std::to_string(n + 1) + ".tmp");
  // A dangling link looks absent to a check that follows links, yet its name is taken for an
  // exclusive create.
  const fs::path stale2 = dir / (prefix + std::to_string(n + 2) + ".tmp");
  write_file(stale1, "stale");
  fs::create_symlink(dir / "nowhere", stale2);
  fs::path second;
  ASSERT_TRUE(record(second));
  // If the first name had number 5, then 6 and 7 are taken and this publish gets 8.
  EXPECT_EQ(second.filename().string(), prefix + std::to_string(n + 3) + ".tmp");

  // Blocks the next number as well, so that the `publish_bytes` route has to step over a leftover
  // too.
  write_file(dir / (prefix + std::to_string(n + 4) + ".tmp"), "stale");
  ASSERT_TRUE(publish_text(destination, "wav"));
  EXPECT_EQ(read_file(destination), "wav");
  // A leftover is passed by, neither written into nor removed.
  EXPECT_EQ(read_file(stale1), "stale");
  EXPECT_EQ(temporaries_in(dir.path).size(), 3u);  // only the leftovers
}

TEST(Publish, TwoPublishesAtOnceBothSucceedAndOneWholeFileWins) {
  TempFolder dir;
  const fs::path destination = dir / "song.wav";
  // Equal lengths and different letters: a file mixed from both publishes would match neither
  // string, even though its size were right.
  const std::string a(300000, 'a');
  const std::string b(300000, 'b');
  // Each thread writes its own result, and both are read after the joins, so no lock is needed.
  vorn_base::Result<void> ra, rb;
  std::thread ta([&] { ra = publish_text(destination, a); });
  std::thread tb([&] { rb = publish_text(destination, b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra) << ra.error();
  EXPECT_TRUE(rb) << rb.error();
  const std::string now = read_file(destination);
  EXPECT_TRUE(now == a || now == b);
  EXPECT_TRUE(temporaries_in(dir.path).empty());
}

// publish_new: the staging file is moved to a free name, or copied there on a
// volume that can do neither an exclusive rename nor a hard link.

int refuse_unsupported(const fs::path&, const fs::path&) { return EOPNOTSUPP; }
// Like the one above, it touches no file and just returns an errno value. EOPNOTSUPP sends
// `publish_new` to its copy path, while EXDEV is passed on to the caller.
int refuse_other_volume(const fs::path&, const fs::path&) { return EXDEV; }

// Swaps the move that `publish_new` uses for the guard's lifetime. The destructor sets null and
// not the former move, so guards must not be nested.
struct SeamGuard {
  explicit SeamGuard(publish::ExclusiveMove move) { publish::set_exclusive_move(move); }
  ~SeamGuard() { publish::set_exclusive_move(nullptr); }
};

TEST(PublishNew, MovesToAFreeNameAndNeverOntoATakenOne) {
  TempFolder dir;
  write_file(dir / "stage", "new");
  int checks = 0;
  // Counts its calls: the check belongs to the copy path, so it must stay at 0 as long as the
  // exclusive move decides the outcome.
  const publish::Check count = [&]() -> vorn_base::Result<void> {
    ++checks;
    return {};
  };
  write_file(dir / "taken.wav", "old");
  const auto refused = publish::publish_new(dir / "stage", dir / "taken.wav", count);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, EEXIST);
  EXPECT_EQ(refused.error().message, "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "taken.wav"), "old");
  // A refusal leaves the staging file in place, which lets the next call use it again under
  // another name.
  EXPECT_EQ(read_file(dir / "stage"), "new");

  ASSERT_TRUE(publish::publish_new(dir / "stage", dir / "free.wav", count));
  EXPECT_EQ(read_file(dir / "free.wav"), "new");
  EXPECT_EQ(checks, 0);

  // Another failure of the rename is given as it is: no copy is tried.
  write_file(dir / "stage", "new");
  // The calls above used the normal move; from here to the end of the test the move fails with
  // EXDEV.
  SeamGuard seam(refuse_other_volume);
  const auto other = publish::publish_new(dir / "stage", dir / "other.wav", count);
  EXPECT_EQ(other.error().error, EXDEV);
  EXPECT_FALSE(fs::exists(dir / "other.wav"));
}

TEST(PublishNew, WithoutAnExclusiveRenameCopiesChecksOnceAndKeepsTheStagingFile) {
  SeamGuard seam(refuse_unsupported);
  TempFolder dir;
  const std::string payload(3 << 20, 'p');  // more than one copy piece
  write_file(dir / "stage", payload);
  int checks = 0;
  ASSERT_TRUE(publish::publish_new(dir / "stage", dir / "song.wav", [&]() -> vorn_base::Result<void> {
    ++checks;
    // Read from inside the check, so the copy must already be complete under its final name when
    // the check runs.
    EXPECT_EQ(read_file(dir / "song.wav"), payload);  // flushed before the check
    return {};
  }));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(read_file(dir / "song.wav"), payload);
  EXPECT_EQ(read_file(dir / "stage"), payload);

  // The copy path must refuse a taken name as the move does. No check is passed, and the call has
  // to end with EEXIST.
  const auto taken = publish::publish_new(dir / "stage", dir / "song.wav", nullptr);
  EXPECT_EQ(taken.error().error, EEXIST);
}

TEST(PublishNew, TheCopyPathRemovesItsCopyWhenStoppedAndLeavesAFileThatReplacedIt) {
  SeamGuard seam(refuse_unsupported);
  TempFolder dir;
  write_file(dir / "stage", "new");
  // The check runs when the copy already has its final name, so a stop at this point means the
  // copy must be taken away again.
  const auto stopped = publish::publish_new(dir / "stage", dir / "song.wav", []() -> vorn_base::Result<void> {
    return std::unexpected(std::string("The export was stopped."));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "The export was stopped.");
  EXPECT_FALSE(fs::exists(dir / "song.wav"));
  EXPECT_EQ(read_file(dir / "stage"), "new");

  const auto replaced = publish::publish_new(dir / "stage", dir / "song.wav", [&]() -> vorn_base::Result<void> {
    write_file(dir / "other", "someone else's");
    // The rename puts a different file under the copy's name while `publish_new` is still busy, as
    // another program could.
    fs::rename(dir / "other", dir / "song.wav");
    return {};
  });
  // The check itself succeeded; the publish fails because the name no longer holds the copy that
  // was made.
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "The export was replaced while saving.");
  EXPECT_EQ(read_file(dir / "song.wav"), "someone else's");
  EXPECT_EQ(read_file(dir / "stage"), "new");

  // Stopped after the copy was swapped: the other file is not ours to remove.
  fs::remove(dir / "song.wav");
  const auto swapped_then_stopped =
      publish::publish_new(dir / "stage", dir / "song.wav", [&]() -> vorn_base::Result<void> {
        write_file(dir / "other", "someone else's");
        fs::rename(dir / "other", dir / "song.wav");
        return std::unexpected(std::string("The export was stopped."));
      });
  // When the check fails and the file was swapped as well, the check's own message is the one
  // given.
  EXPECT_EQ(swapped_then_stopped.error().message, "The export was stopped.");
  EXPECT_EQ(read_file(dir / "song.wav"), "someone else's");
}

// The system calls of one publish, in order: the temporary made exclusively,
// written, flushed, renamed over the destination, then the folder flushed.
TEST(Publish, DISABLED_OnePublishForTheTrace) {
  // The destination comes through the environment, since the traced run is started from a shell
  // line by the test below. Being disabled, this test is skipped in a normal run.
  const char* destination = std::getenv("VORN_PUBLISH_TRACE_TO");
  ASSERT_NE(destination, nullptr);
  ASSERT_TRUE(publish_text(destination, "traced bytes"));
}

TEST(Publish, TheTraceShowsCreateWriteFlushRenameAndTheFolderFlushed) {
  TempFolder dir;
  const fs::path destination = dir / "song.wav";
  write_file(destination, "old");
  const fs::path trace = dir / "trace";
  // The path of the running test binary, so strace starts the very same build.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Needs strace on the machine. `-f` follows threads and children, and `-o` sends the log to a
  // file, apart from the test output that is thrown away.
  ASSERT_TRUE(vorn_test::shell("VORN_PUBLISH_TRACE_TO=" + vorn_test::quoted(destination) +
                               " strace -f -qq -e trace=openat,write,fsync,rename,close -o " +
                               vorn_test::quoted(trace) + " " + vorn_test::quoted(self) +
                               " --gtest_also_run_disabled_tests --gtest_filter=Publish.DISABLED_OnePublishForTheTrace"
                               " > /dev/null"));
  const std::string log = read_file(trace);
  const std::string folder = dir.path.string();
  const std::size_t create = log.find(folder + "/.vorn-export-");
  ASSERT_NE(create, std::string::npos) << log;
  // Cuts out the line that first names the temporary. If it is the log's first line, `rfind` gives
  // npos, and npos + 1 wraps to 0, the start of the log.
  const std::size_t create_line = log.rfind('\n', create);
  const std::string create_call = log.substr(create_line + 1, log.find('\n', create) - create_line - 1);
  EXPECT_NE(create_call.find("O_CREAT"), std::string::npos) << create_call;
  EXPECT_NE(create_call.find("O_EXCL"), std::string::npos) << create_call;
  // Searching from the create skips writes the process made earlier, such as the test runner's own
  // output.
  const std::size_t written = log.find("write(", create);
  const std::size_t synced = log.find("fsync(", written);
  // Searched from the create and not from the fsync, so a rename that came too early is found and
  // fails the comparison below.
  const std::size_t renamed = log.find("rename(\"" + folder + "/.vorn-export-", create);
  ASSERT_NE(written, std::string::npos) << log;
  ASSERT_NE(synced, std::string::npos) << log;
  ASSERT_NE(renamed, std::string::npos) << log;
  // strace shortens long strings, by default after 32 characters; these 12 bytes are logged whole.
  EXPECT_NE(log.find("\"traced bytes\"", create), std::string::npos) << log;
  EXPECT_LT(written, synced);
  EXPECT_LT(synced, renamed);
  // The quote right after the folder's name keeps paths inside the folder from matching. Starting
  // at the rename shows that the folder is opened after it.
  const std::size_t folder_open = log.find("openat(AT_FDCWD, \"" + folder + "\", ", renamed);
  ASSERT_NE(folder_open, std::string::npos) << log.substr(renamed);
  EXPECT_NE(log.substr(folder_open, log.find('\n', folder_open) - folder_open).find("O_DIRECTORY"), std::string::npos);
  // The flush is looked for after the folder was opened, so the file's own earlier fsync cannot
  // satisfy it.
  EXPECT_NE(log.find("fsync(", folder_open), std::string::npos) << log.substr(renamed);
  EXPECT_EQ(read_file(destination), "traced bytes");
}

}  // namespace
