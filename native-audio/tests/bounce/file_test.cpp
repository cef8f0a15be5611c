/*
 * Checks File and BufferedFile against real files, mostly by comparing the size on disk with the
 * position the writer reports, which shows what is still in the buffer. Pieces are written,
 * flushed or sought, then `take` ends the buffering and gives the File back for direct writes. The
 * last tests cover a full device and names that are already in use.
 */
#include "native-audio/src/bounce/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace {

using vorn_native_audio::bounce::BufferedFile;
using vorn_native_audio::bounce::File;
using vorn_test::read_file;
using vorn_test::TempFolder;

constexpr std::size_t MiB = BufferedFile::buffer_bytes;

// The bytes repeat every 256, and the salt shifts the sequence (salt 1 gives 1, 32, 63), so pieces
// that are swapped or sent twice do not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return bytes;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Counts only bytes already given to the system, not buffered ones. Gives -1 when the file cannot
// be examined, which keeps a missing file apart from an empty one.
off_t size_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(BufferedFile, PiecesAroundTheBufferSizeArriveInOrderAndOnlyWhenTheBufferFills) {
  TempFolder dir;
  const auto path = dir / "out";
  auto file = File::create_new(path, O_WRONLY);
  ASSERT_TRUE(file);
  BufferedFile out(std::move(*file));

  // A small piece stays in the buffer; a piece that fills it sends exactly one
  // buffer; a piece of a whole buffer with an empty buffer goes straight out.
  const auto small = pattern(1000, 1);
  // Together with the first 1000 bytes this makes one buffer and 5 bytes over, so 5 stay behind
  // after the send.
  const auto filler = pattern(MiB - 1000 + 5, 2);
  const auto whole = pattern(MiB, 3);
  const auto tail = pattern(7, 4);
  ASSERT_TRUE(out.write(small));
  EXPECT_EQ(size_on_disk(path), 0);
  ASSERT_TRUE(out.write(filler));
  EXPECT_EQ(size_on_disk(path), static_cast<off_t>(MiB));
  // Sends those 5 bytes, so that the next piece meets an empty buffer.
  ASSERT_TRUE(out.flush());
  ASSERT_TRUE(out.write(whole));
  EXPECT_EQ(size_on_disk(path), static_cast<off_t>(2 * MiB + 5));
  ASSERT_TRUE(out.write(tail));
  // The position includes the 7 bytes still buffered: 2 * MiB + 5 on disk, 2 * MiB + 12 written.
  EXPECT_EQ(out.position(), 2 * MiB + 12);

  auto back = std::move(out).take();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(read_file(path), text(small) + text(filler) + text(whole) + text(tail));
}

TEST(BufferedFile, SeekRewritesInPlaceAndTheTakenFileCanPatchItsHead) {
  TempFolder dir;
  const auto path = dir / "out";
  auto file = File::create_new(path, O_RDWR);
  ASSERT_TRUE(file);
  BufferedFile out(std::move(*file));
  ASSERT_TRUE(out.write(std::string_view("0123456789")));
  // The ten digits are still buffered here; they must keep their place from offset 0 when the
  // position moves.
  ASSERT_TRUE(out.seek(2));
  EXPECT_EQ(out.position(), 2u);
  ASSERT_TRUE(out.write(std::string_view("ab")));
  EXPECT_EQ(out.position(), 4u);
  // Back to the end, or "XY" would overwrite "45".
  ASSERT_TRUE(out.seek(10));
  ASSERT_TRUE(out.write(std::string_view("XY")));
  auto back = std::move(out).take();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->write_at(0, std::vector<std::uint8_t>{'H'}));
  // write_at leaves the position at the end: the next byte appends.
  ASSERT_TRUE(back->write_all(std::vector<std::uint8_t>{'!'}));
  EXPECT_EQ(read_file(path), "H1ab456789XY!");
}

TEST(BufferedFile, AFullDeviceGivesTheSystemsTextAndKeepsGivingIt) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  BufferedFile out{File(fd)};
  ASSERT_TRUE(out.write(pattern(100, 0)));  // still buffered
  const auto failed = out.write(pattern(MiB, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  // A single byte would fit in a buffer, yet it gets the first error again, so a caller that
  // missed one result still learns of it.
  EXPECT_EQ(out.write(pattern(1, 0)).error(), failed.error());
  EXPECT_EQ(std::move(out).take().error(), failed.error());
}

TEST(File, CreateNewRefusesATakenNameAndALink) {
  TempFolder dir;
  vorn_test::write_file(dir / "taken", "old");
  // The link's target does not exist. An open that followed the link would create `nowhere`, which
  // the check below rules out.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(File::create_new(dir / "taken", O_WRONLY).error(), EEXIST);
  EXPECT_EQ(File::create_new(dir / "link", O_WRONLY).error(), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "taken"), "old");
}

}  // namespace
