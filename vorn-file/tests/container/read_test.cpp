/*
 * Tests how the archive reader treats damaged, foreign and oversized ZIP files. Inputs come from
 * three sources: a Python script that writes hostile fixtures, the system's zip tool, and archives
 * built in memory. Most cases turn the result into one text and compare it whole, so both the
 * wording and the choice of the reported fault are pinned.
 */
#include <gtest/gtest.h>

#include "test-support/src/alloc_guard.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/tests/fixture.h"

namespace {

using namespace vorn_file_test;

// Shares one folder of generated archives among its tests. The script runs once for the suite, and
// the tests only read what it wrote, so their order does not matter.
class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new vorn_test::TempFolder();
    // The folder is stored before this assertion, so the teardown still deletes it when the script
    // fails.
    ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 " VORN_TEST_DATA_DIR "/hostile.py " + vorn_test::quoted(folder_->path)));
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::string open_text(const std::string& name) {
    const std::string bytes = vorn_test::read_file(*folder_ / (name + ".zip"));
    return outcome(open_archive(bytes));
  }
  static vorn_test::TempFolder* folder_;
};
vorn_test::TempFolder* Hostile::folder_ = nullptr;

// Each fixture must give exactly its sentence, which also fixes the order of the checks:
// "two_faults" has a backslash in its name and is compressed, and the compression must be the
// fault reported. The limits are tested from outside as well, as with a mimetype of 65 bytes where
// 64 are read.
TEST_F(Hostile, EveryRuleRefusesWithItsSentence) {
  const struct {
    const char* fixture;
    const char* text;
  } cases[] = {
      {"comment_to_end", "ok"},
      {"comment_one_more", "VORN file: archive is not a VORN file (no ZIP directory at its end)."},
      {"short", "VORN file: archive is not a VORN file (no ZIP directory at its end)."},
      {"no_end", "VORN file: archive is not a VORN file (no ZIP directory at its end)."},
      {"empty", "VORN file: archive does not begin with its mimetype entry."},
      {"zip64_locator", "VORN file: archive uses ZIP64, which VORN files never need."},
      {"count_ffff", "VORN file: archive uses ZIP64, which VORN files never need."},
      {"disks", "VORN file: archive spans several disks."},
      {"here_differs", "VORN file: archive spans several disks."},
      {"too_many", "VORN file: archive holds 5000 entries; at most 4096 are read."},
      {"directory_elsewhere", "VORN file: archive has a damaged directory."},
      {"directory_gap", "VORN file: archive has a damaged directory."},
      {"empty_directory_nonzero", "VORN file: archive has a damaged directory."},
      {"not_utf8", "VORN file: entry 1 has a name that is not UTF-8."},
      {"tab", "VORN file: entry 2 has no usable name."},
      {"encrypted", "VORN file: song.json is encrypted."},
      {"compressed", "VORN file: song.json is compressed (method 8); VORN files store every entry as it is."},
      {"descriptor", "VORN file: song.json uses a data descriptor, which VORN files never need."},
      {"zip64_size", "VORN file: song.json uses ZIP64, which VORN files never need."},
      {"version_45", "VORN file: song.json needs ZIP version 45; VORN files need 2.0."},
      {"zip64_extra", "VORN file: song.json uses ZIP64, which VORN files never need."},
      {"damaged_extra", "VORN file: song.json has a damaged extra field."},
      {"backslash", "VORN file: samples\\a.wav has a backslash in its name."},
      {"absolute", "VORN file: /x has an absolute path."},
      {"drive", "VORN file: C:x has an absolute path."},
      {"dotdot", "VORN file: a/../b has '..' in its path."},
      {"folder_name", "VORN file: samples/ is a folder entry."},
      {"no_cap", "VORN file: Song.json is not a name a VORN file holds."},
      {"symlink", "VORN file: samples/a.wav is a symbolic link."},
      {"unix_folder", "VORN file: samples/a.wav is not a regular file."},
      {"dos_folder", "VORN file: samples/a.wav is a folder entry."},
      {"two_sizes", "VORN file: song.json has two different sizes."},
      {"over_cap", "VORN file: mimetype is 65 bytes; at most 64 are read."},
      {"duplicate", "VORN file: samples/Kick.wav appears twice."},
      {"bomb_total", "VORN file: archive holds more than 4 GiB."},
      {"bomb_sizes", "VORN file: samples/0.wav has a damaged header."},
      {"local_size_lies", "VORN file: song.json has a damaged header."},
      {"local_crc_lies", "VORN file: song.json has a damaged header."},
      {"local_name_lies", "VORN file: song.json has a damaged header."},
      {"claims_past_directory", "VORN file: song.json has a damaged header."},
      {"overlap", "VORN file: samples/b.wav overlaps another entry."},
      {"overlap_bomb", "VORN file: samples/1.wav overlaps another entry."},
      {"mimetype_second", "VORN file: archive does not begin with its mimetype entry."},
      {"mimetype_not_first_in_file", "VORN file: archive does not begin with its mimetype entry."},
      {"two_faults", "VORN file: samples\\a.wav is compressed (method 8); VORN files store every entry as it is."},
  };
  // The fixture's name is added to a failure because several cases share one sentence.
  for (const auto& c : cases) EXPECT_EQ(open_text(c.fixture), c.text) << c.fixture;
}

// A directory that claims huge entries is refused before anything is sized
// from the claims.
TEST_F(Hostile, BombsAreRefusedWithinFiveMiB) {
  {
    vorn_test::PeakBytesScope heap;  // the measure itself sees a 5 MiB block
    std::string block(std::size_t{5} << 20, 'x');
    asm volatile("" : : "g"(block.data()) : "memory");  // kept, even when optimised
    // Without this, a measure that saw no allocations would let the upper bound below pass for
    // nothing.
    EXPECT_GE(heap.peak(), block.size());
  }
  for (const char* fixture : {"bomb_sizes", "bomb_total", "overlap_bomb"}) {
    // Loaded before the scope opens, so the archive's own bytes do not count towards the peak.
    const std::string bytes = vorn_test::read_file(*folder_ / (std::string(fixture) + ".zip"));
    vorn_test::PeakBytesScope heap;
    EXPECT_FALSE(open_archive(bytes)) << fixture;
    // The bound is 5242880 bytes, while "bomb_total" is refused for claiming more than 4 GiB;
    // memory sized from the claims would go far past it.
    EXPECT_LT(heap.peak(), std::size_t{5} << 20) << fixture;
  }
}

// Archives made by the zip tool: the plain stored form opens; every other
// form it can make is refused for what it is.
TEST(ForeignArchives, ZipToolForms) {
  vorn_test::TempFolder folder;
  vorn_test::write_file(folder / "mimetype", "application/vnd.vorn.song");
  vorn_test::write_file(folder / "manifest.json", "{}");
  // The long run of spaces makes deflate worthwhile; zip stores a file as it is when compressing
  // would not shrink it, and then the deflated case would test nothing.
  vorn_test::write_file(folder / "song.json", std::string(2000, ' ') + "{}");
  vorn_test::write_file(folder / "a.wav", "RIFF");
  std::filesystem::create_directories(folder / "samples");
  // The target is resolved from the link's own folder, so "../a.wav" is the file written above.
  std::filesystem::create_symlink("../a.wav", folder / "samples" / "a.wav");
  // Runs zip inside the folder so that entries get relative names such as "song.json".
  const std::string cd = "cd " + vorn_test::quoted(folder.path) + " && ";
  ASSERT_TRUE(vorn_test::shell(cd + "zip -q -0 -X plain.zip mimetype manifest.json song.json"));
  // Two runs build one archive: the first stores mimetype and manifest.json, the second adds
  // song.json with compression, so song.json is the entry refused.
  ASSERT_TRUE(vorn_test::shell(cd + "zip -q -0 -X deflated.zip mimetype manifest.json && zip -q -9 -X deflated.zip song.json"));
  // With -y zip stores the link itself; without it the target's bytes would go in as a regular
  // file.
  ASSERT_TRUE(vorn_test::shell(cd + "zip -q -0 -X -y linked.zip mimetype samples/a.wav"));
  // Zip cannot seek back in a pipe to fill in sizes and CRC, so it writes them after the data in a
  // descriptor, already for the first entry.
  ASSERT_TRUE(vorn_test::shell(cd + "zip -q -0 -X - mimetype song.json | cat > piped.zip"));
  // The -fz option forces ZIP64 records although these files are tiny.
  ASSERT_TRUE(vorn_test::shell(cd + "zip -q -0 -X -fz zip64.zip mimetype song.json"));
  const struct {
    const char* file;
    const char* text;
  } cases[] = {
      {"plain.zip", "ok"},
      {"deflated.zip", "VORN file: song.json is compressed (method 8); VORN files store every entry as it is."},
      {"linked.zip", "VORN file: samples/a.wav is a symbolic link."},
      {"piped.zip", "VORN file: mimetype uses a data descriptor, which VORN files never need."},
      {"zip64.zip", "VORN file: archive uses ZIP64, which VORN files never need."},
  };
  for (const auto& c : cases) {
    const std::string bytes = vorn_test::read_file(folder / c.file);
    EXPECT_EQ(outcome(open_archive(bytes)), c.text) << c.file;
  }
}

// Tries the limit and one byte more: 16 * 1024 * 1024 = 16777216 is read whole, 16777217 is
// refused. The larger archive must still open, because the limit belongs to reading an entry into
// memory, not to the archive.
TEST(Archive, ReadsWholeUpTo16MiB) {
  for (std::size_t size : {std::size_t{16777216}, std::size_t{16777217}}) {
    auto bytes = zip({bytes_item("mimetype", "m"), bytes_item("audio/t.wav", std::string(size, 'x'))});
    ASSERT_TRUE(bytes);
    auto archive = open_archive(*bytes);
    ASSERT_TRUE(archive);
    auto read = archive->read("audio/t.wav");
    if (size == 16777216) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->bytes.size(), size);
    } else {
      EXPECT_EQ(outcome(read), "VORN file: audio/t.wav is too large to read into memory.");
    }
  }
}

// Opening does not verify content, so a changed byte is found only when its entry is copied and
// the CRC is computed. The damage must stay with that entry: the others can still be copied and
// read.
TEST(Archive, DamageShowsOnCopyNotOpen) {
  auto bytes = zip({bytes_item("mimetype", "m"), bytes_item("audio/t.wav", std::string(100000, 'x')),
                    bytes_item("audio/e.json", "")});
  // A local header is 30 bytes plus the name. The mimetype entry takes 30 + 8 + 1 = 39 bytes and
  // the next header 30 + 11 = 41, so the audio data starts at offset 80. The byte changed is
  // number 70000 of its 100000, which leaves both headers whole.
  ASSERT_TRUE(bytes);
  (*bytes)[39 + 41 + 70000] = 'y';
  auto archive = open_archive(*bytes);
  ASSERT_TRUE(archive) << archive.error().text();
  io::DiscardSink sink;
  EXPECT_EQ(outcome(archive->copy("audio/t.wav", sink)), "VORN file: audio/t.wav is damaged (its CRC does not match).");
  EXPECT_EQ(outcome(archive->copy("audio/none.wav", sink)), "VORN file: audio/none.wav is missing.");
  // An empty entry is a valid one: the copy succeeds and answers with the SHA-256 of no bytes,
  // even after two failed copies into the same sink.
  auto empty = archive->copy("audio/e.json", sink);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, vorn_file::hash::sha256(""));
  auto mimetype = archive->read("mimetype");
  ASSERT_TRUE(mimetype) << "the archive stays usable";
}

}  // namespace
