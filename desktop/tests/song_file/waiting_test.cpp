/*
 * Checks how file names are sorted into songs and library files by extension, and how opened files
 * wait in two queues until they are taken. `opened` fills both queues from one list, `next` takes
 * the oldest file, and `add` returns how many were accepted.
 */
#include "desktop/src/song_file/waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace waiting = vorn_desktop::song_file::waiting;
using std::filesystem::path;

TEST(FileKinds, TellDocumentsByTheirExtension) {
  struct Case {
    std::string name;
    bool song, library;
  };
  // Case does not matter, but a name that is nothing except ".vornsong" has no extension by the
  // rules of std::filesystem. The stray \xFF byte makes the last extension a different one.
  const std::vector<Case> cases{
      {"/a/Jam.vornsong", true, false},  {"/a/Jam.VornSong", true, false}, {"/a/.vornsong", false, false},
      {"/a/Jam.vorn song", false, false}, {"/a/x.VORNKIT", false, true},   {"/a/x.vornchain", false, true},
      {"/a/x.vorninstrument", false, true}, {"/a/x.vorncharacter", false, false}, {"/a/x", false, false},
      {"/a/x.vornsong\xFF", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waiting::is_song_file(c.name), c.song) << c.name;
    EXPECT_EQ(waiting::is_library_file(c.name), c.library) << c.name;
  }
  EXPECT_TRUE(waiting::is_kit_file("k.vornKit"));
  EXPECT_FALSE(waiting::is_chain_file("k.vornkit"));
}

TEST(Waiting, OpenedFilesLandInTheirQueueInOrderOnce) {
  const auto songs = waiting::song_files();
  const auto library = waiting::library_files();
  // The .wav belongs to neither queue. "/m//A.vornsong" equals "/m/A.vornsong" as a path, so it is
  // not queued twice and two songs remain.
  const std::vector<path> handed{"/m/A.vornsong", "/m/B.VORNKIT", "/m/C.wav", "/m/D.vornsong", "/m//A.vornsong"};
  waiting::opened(songs, library, handed);
  EXPECT_EQ(songs.size(), 2u);
  EXPECT_EQ(library.size(), 1u);
  EXPECT_EQ(songs.next(), path("/m/A.vornsong"));
  EXPECT_EQ(songs.next(), path("/m/D.vornsong"));
  EXPECT_EQ(songs.next(), std::nullopt);
  // Taken, it may be handed again.
  EXPECT_EQ(songs.add(std::vector<path>{"/m/A.vornsong"}), 1u);
}

TEST(Waiting, SixteenWaitAtMostAndTheSeventeenthIsReported) {
  const auto songs = waiting::song_files();
  std::vector<path> many;
  for (int i = 0; i < 16; ++i) many.emplace_back("/s/" + std::to_string(i) + ".vornsong");
  EXPECT_EQ(songs.add(many), 16u);
  testing::internal::CaptureStderr();
  // A full queue keeps its sixteen files and turns the new one away.
  EXPECT_EQ(songs.add(std::vector<path>{"/s/late.vornsong"}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VORN: a file handed to VORN was not queued; 16 already wait: /s/late.vornsong\n");
  EXPECT_EQ(songs.size(), 16u);
}

}  // namespace
