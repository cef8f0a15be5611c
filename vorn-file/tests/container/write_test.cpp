/*
 * Builds archives from in-memory items and from streams, then checks the bytes by reading them
 * back through the archive reader and through unzip, zipinfo and Python. Refusal tests write into
 * a string sink and compare whole error sentences. The saving tests write real files in a
 * temporary folder, where a failed save must leave the old song and no temporary. The last test
 * forks saver processes, kills them at points chosen from folder events, and then looks at what is
 * left on disk. song_items supplies the common five-entry song that many expected counts rest on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test-support/src/folder_watch.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/tests/fixture.h"

namespace {

using namespace vorn_file_test;
namespace write = vorn_file::container::write;

// The five items cover a body of 70000 bytes and an empty one, and the counts of 5 in the tests
// below depend on this list's length.
std::vector<Item> song_items() {
  return {bytes_item("mimetype", "application/vnd.vorn.song"), bytes_item("manifest.json", "{\"a\": 1}\n"),
          bytes_item("song.json", "{\"version\": 8}"), bytes_item("audio/take-1.wav", std::string(70000, 'w')),
          bytes_item("samples/empty.wav", "")};
}

TEST(Writer, FixedLayoutThatRepeatsAndReadsBack) {
  auto first = zip(song_items());
  ASSERT_TRUE(first) << first.error().text();
  // A ZIP local header takes 30 bytes and the name follows it. "mimetype" thus fills bytes 30 to
  // 37 and its 25-byte body starts at 38, which holds only if the first entry is stored
  // uncompressed with no extra field.
  EXPECT_EQ(first->substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(first->substr(30, 8), "mimetype");
  EXPECT_EQ(first->substr(38, 25), "application/vnd.vorn.song");
  // Two runs over equal items must give identical bytes, so nothing like the current time may
  // enter the archive. Later tests rely on this when they compare a saved file with a fresh zip.
  EXPECT_EQ(*zip(song_items()), *first);

  auto archive = open_archive(*first);
  ASSERT_TRUE(archive) << archive.error().text();
  ASSERT_EQ(archive->entries().size(), 5u);
  for (const Item& item : song_items()) {
    const auto& bytes = std::get<std::string>(item.body);
    auto read = archive->read(item.name);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->bytes, bytes);
    EXPECT_EQ(read->sha256, vorn_file::hash::sha256(bytes));
    EXPECT_EQ(archive->entry(item.name)->crc, write::crc32(bytes));
  }
  // The CRC-32 of no bytes is 0, so the empty entry has a fixed value to check besides the one
  // from write::crc32.
  EXPECT_EQ(archive->entry("samples/empty.wav")->crc, 0u);
}

TEST(Writer, OutsideToolsAgree) {
  vorn_test::TempFolder folder;
  const auto file = folder / "song.vornsong";
  vorn_test::write_file(file, *zip(song_items()));
  const std::string f = vorn_test::quoted(file);
  ASSERT_TRUE(vorn_test::shell("unzip -tq " + f));
  ASSERT_TRUE(vorn_test::shell("zipinfo -v " + f + " > " + vorn_test::quoted(folder / "info")));
  const std::string info = vorn_test::read_file(folder / "info");
  // Counts occurrences by searching again one character after each hit. Each expected line occurs
  // once per entry, so a count of 5 means that all five entries have the property.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = info.find(what); at != std::string::npos; at = info.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("compression method:                             none (stored)"), 5u) << info;
  EXPECT_EQ(count("length of extra field:                          0 bytes"), 5u) << info;
  EXPECT_EQ(count("1980 Jan 1 00:00:00"), 5u) << info;
  EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 5u) << info;
  // flag_bits must equal 0x800 exactly, the bit for UTF-8 names. An entry with a trailing data
  // descriptor would also set 0x8 and fail here. The assertions stop the script with a nonzero
  // status, and on success it prints the number of entries.
  const std::string script = R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.flag_bits == 0x800, i.flag_bits
    assert i.external_attr >> 16 == 0o100644, oct(i.external_attr >> 16)
    assert i.compress_type == zipfile.ZIP_STORED
    assert i.CRC == zlib.crc32(z.read(i)), i.filename
    assert i.date_time == (1980, 1, 1, 0, 0, 0)
print(len(z.infolist()))
)";
  vorn_test::write_file(folder / "check.py", script);
  ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 " + vorn_test::quoted(folder / "check.py") + " " + f + " > " +
                               vorn_test::quoted(folder / "out")));
  EXPECT_EQ(vorn_test::read_file(folder / "out"), "5\n");
}

TEST(Writer, RefusalsInTheirOrder) {
  // Puts a valid mimetype entry before the items under test, so that the refusal comes from them
  // and not from the rule about the first entry.
  auto with = [](std::vector<Item> tail) {
    std::vector<Item> items{bytes_item("mimetype", "application/vnd.vorn.song")};
    for (auto& t : tail) items.push_back(std::move(t));
    return items;
  };
  // The two kick names differ only in case and still count as a repeat. The stream declares
  // 0xFFFFFFF0 bytes, which leaves less than a 30-byte local header below 4 GiB. Its opener is
  // empty, so the refusal has to come from the declared size, without reading.
  const struct {
    std::vector<Item> items;
    std::string text;
  } cases[] = {
      {{}, "VORN file: archive must begin with its mimetype entry."},
      {{bytes_item("Mimetype", "x")}, "VORN file: archive must begin with its mimetype entry."},
      {{bytes_item("mimetype", std::string(65, 'x'))}, "VORN file: mimetype is 65 bytes; at most 64 fit."},
      {with({bytes_item("Song.json", "{}")}), "VORN file: Song.json is not a name a VORN file holds."},
      {with({bytes_item("samples/kick.wav", "a"), bytes_item("samples/Kick.wav", "b")}),
       "VORN file: samples/Kick.wav appears twice."},
      {with({Item{"audio/a.wav", write::Stream{0xFFFFFFF0u, 0, {}}}}),
       "VORN file: audio/a.wav does not fit: a VORN file holds at most 4 GiB. Remove some takes and save again."},
  };
  for (const auto& c : cases) {
    std::string out;
    io::MemorySink sink(out);
    auto written = write::write(sink, c.items);
    ASSERT_FALSE(written) << c.text;
    EXPECT_EQ(written.error().text(), c.text);
  }
}

TEST(Writer, AtMost4096ItemsAndNothingWrittenBeyond) {
  std::vector<Item> items{bytes_item("mimetype", "application/vnd.vorn.song")};
  // Starting at 1 makes 4095 items, which with the mimetype entry is exactly the 4096 allowed. The
  // item pushed afterwards makes 4097.
  for (int i = 1; i < 4096; ++i) items.push_back(bytes_item("audio/" + std::to_string(i) + ".json", ""));
  EXPECT_TRUE(zip(items));
  items.push_back(bytes_item("audio/x.json", ""));
  std::string out;
  io::MemorySink sink(out);
  auto written = write::write(sink, items);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "VORN file: archive would hold 4097 entries; at most 4096 fit.");
  // An empty sink shows that the count is checked before the first byte goes out.
  EXPECT_TRUE(out.empty());
}

TEST(Writer, ZipFormWithoutDocumentRules) {
  auto empty = zip({}, false);
  ASSERT_TRUE(empty);
  // An archive without entries is just the ZIP end record, which is 22 bytes long when it has no
  // comment.
  EXPECT_EQ(empty->size(), 22u);
  EXPECT_TRUE(zip({bytes_item("project.xml", "<p/>"), bytes_item("audio/a.flac", "x")}, false));
  // Without the document rules a missing mimetype is accepted, but the check of names still
  // applies: the space in "a b.xml" is refused.
  EXPECT_EQ(outcome(zip({bytes_item("a b.xml", "")}, false)), "VORN file: a b.xml is not a name a VORN file holds.");
}

// Declares the size and CRC of `measured` but delivers `actual`, as a file would that changed
// between measuring and writing. The lambda holds its own copy of `actual`, so the stream stays
// usable after this function returns.
write::Stream stream_of(std::string measured, std::string actual) {
  return write::Stream{measured.size(), write::crc32(measured), [actual]() {
                         return std::expected<std::unique_ptr<io::Reader>, io::Failure>(
                             std::make_unique<io::MemoryReader>(actual));
                       }};
}

TEST(Writer, StreamsThatChangedAfterMeasuring) {
  const std::string measured(100000, 'a');
  std::string changed = measured;
  changed[99999] = 'b';
  // The three bodies are four bytes too long, one byte too short, and of equal length with a
  // different last byte. Size alone can't reveal the third; it takes the CRC.
  for (const std::string& actual : {measured + "more", measured.substr(0, 99999), changed}) {
    std::string out;
    io::MemorySink sink(out);
    std::vector<Item> items{bytes_item("mimetype", "m"), Item{"audio/t.wav", stream_of(measured, actual)}};
    auto written = write::write(sink, items);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "audio/t.wav: changed while the file was being written; save again");
    // The mimetype entry takes 30 + 8 + 1 = 39 bytes, and the take adds a 30-byte header, an
    // 11-byte name and 100000 measured bytes. The sink may therefore hold at most 100080 bytes,
    // even when the stream offers 100004.
    EXPECT_LE(out.size(), 39 + 30 + 11 + measured.size()) << "the surplus is never written";
  }
  std::string out;
  io::MemorySink sink(out);
  // The same stream with unchanged contents must pass, which ties the failures above to the change
  // and not to the way the stream is built.
  std::vector<Item> items{bytes_item("mimetype", "m"), Item{"audio/t.wav", stream_of(measured, measured)}};
  EXPECT_TRUE(write::write(sink, items));
}

TEST(Writer, SavingAFileKeepsTheOldOneOnFailure) {
  vorn_test::TempFolder folder;
  const auto target = folder / "a.vornsong";
  auto saved = write::write_file(target, song_items());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(vorn_test::read_file(target), *zip(song_items()));

  // "abc" and "abd" have the same length, so this save fails on the CRC, after the body has been
  // read. The target must still hold the first song.
  std::vector<Item> broken{bytes_item("mimetype", "m"), Item{"audio/t.wav", stream_of("abc", "abd")}};
  auto failed = write::write_file(target, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "audio/t.wav: changed while the file was being written; save again");
  EXPECT_EQ(vorn_test::read_file(target), *zip(song_items()));
  std::size_t files = 0;
  // The bool adds 0 or 1 per entry. Only the target may remain, so a temporary of the failed save
  // would make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(folder.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary is left";

  const auto take = folder / "take.wav";
  vorn_test::write_file(take, std::string(200000, 't'));
  auto stream = write::file_stream(take);
  ASSERT_TRUE(stream);
  std::vector<Item> streamed{bytes_item("mimetype", "m"), Item{"audio/t.wav", *stream}};
  ASSERT_TRUE(write::write_zip_file(folder / "b.zip", streamed));
  ASSERT_TRUE(vorn_test::shell("unzip -tq " + vorn_test::quoted(folder / "b.zip")));
}

std::vector<std::string> hidden_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
  }
  return out;
}

// Bytes that no compression shrinks, so a save takes as long as its size.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    // The unsigned arithmetic wraps modulo 2^32 by definition. The top byte is taken because the
    // low bits of such a generator repeat after short periods. The same seed gives the same bytes
    // on each call.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Savers of a 4 MiB and a 6 MiB song killed 200 times, each at a moment it
// reaches in its own save (its temporary made, half filled, or closed before
// the rename), in its first, second or third save: every save first clears
// what the killed ones left, so only the last saver's temporary is ever
// there; the song is always one of the two whole; and the next save leaves
// no temporary.
TEST(Writer, KilledSavesLeaveNoTemporaryAfterTheNextSave) {
  vorn_test::TempFolder folder;
  const auto target = folder / "song.vornsong";
  std::array<std::vector<Item>, 2> songs{song_items(), song_items()};
  songs[0].push_back(bytes_item("audio/take-2.wav", noise(4 << 20, 1)));
  songs[1].push_back(bytes_item("audio/take-2.wav", noise(6 << 20, 2)));
  // Both complete files are computed up front. This works because equal items give equal bytes,
  // and it lets each round tell a whole song from a torn one.
  const std::array<std::string, 2> whole{*zip(songs[0]), *zip(songs[1])};
  // The watch starts before the first fork, so it can't miss the creation of a saver's first
  // temporary.
  vorn_test::FolderWatch watch(folder.path);
  ASSERT_TRUE(watch.ok());
  int cut_short = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves the two songs in turn and never leaves this loop, so it can't run on into
      // the parent's checks. In round 1 it starts with songs[1], then takes songs[0].
      for (std::size_t k = 0;; ++k) (void)write::write_file(target, songs[(k + static_cast<std::size_t>(round)) % 2]);
    }
    // The child's process id is part of the temporary's name, which separates this round's events
    // and leftovers from those of earlier savers.
    const std::string mine = ".song.vornsong.vorn-" + std::to_string(child) + "-";
    // Nine rounds in a row cover all pairs of stage and earlier saves. Round 7 gives stage 1 and
    // saves_before 2, so the kill comes when the third temporary is half filled.
    const int stage = round % 3;
    const int saves_before = (round / 3) % 3;
    int saves = 0;
    const bool reached = watch.wait(
        [&](std::uint32_t mask, std::string_view name) {
          if (!name.starts_with(mine)) return false;
          // Each creation of a temporary starts a new save. Events are ignored until the count
          // passes saves_before, so with 2 the third creation is the first that matters.
          if (mask & IN_CREATE) ++saves;
          if (saves <= saves_before) return false;
          if (stage == 0) return (mask & IN_CREATE) != 0;
          // Closing is the moment stage 2 waits for. It also ends stage 1 if no modify event
          // showed a large enough file in time.
          if (mask & IN_CLOSE_WRITE) return true;
          std::error_code ec;
          // 2 MiB is half of the smaller added take. With an error code file_size doesn't throw
          // but returns the largest value, so a temporary that was already renamed ends the wait
          // too.
          return stage == 1 && (mask & IN_MODIFY) && std::filesystem::file_size(folder / std::string(name), ec) >= (2u << 20);
        },
        std::chrono::minutes(2));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before `reached` is asserted, so a round that times out leaves no saver
    // running.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reached) << "the saver never reached its moment";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

    const auto left = hidden_files(folder.path);
    for (const std::string& name : left) ASSERT_TRUE(name.starts_with(mine)) << name << " outlived a save";
    // The kill may land after the rename, when nothing is left behind. Such a round is allowed,
    // and only the total after the loop must be above zero.
    cut_short += left.empty() ? 0 : 1;
    // The song may not exist yet if the savers so far were killed during their first save.
    // ASSERT_TRUE on the comparison keeps megabytes of song out of a failure message.
    if (std::filesystem::exists(target)) {
      const std::string now = vorn_test::read_file(target);
      ASSERT_TRUE(now == whole[0] || now == whole[1]) << "a song of " << now.size() << " bytes";
    }
  }
  ASSERT_GT(cut_short, 0) << "no save was cut short";
  // This save goes to another name in the same folder, yet no hidden file may remain. Clearing
  // leftovers is thus expected for the folder and not just for the song being saved.
  ASSERT_TRUE(write::write_file(folder / "other.vornsong", songs[0]));
  EXPECT_EQ(hidden_files(folder.path), std::vector<std::string>{});
  RecordProperty("cut_short", cut_short);
}

}  // namespace
