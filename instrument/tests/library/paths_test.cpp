/*
 * Checks the rules for relative paths inside an instrument's folder, the ids derived from an
 * instrument's id, and the opening of files without following links. plain_path judges the text
 * alone, folder_file also looks for links on disk, and open_under walks down from an opened folder
 * and reports a fault with a message. The last two share one fixture folder of links, a pipe and a
 * directory with a file's name.
 */
#include "instrument/src/library/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "instrument/src/library/open.h"
#include "instrument/tests/library/support.h"

namespace vorn_instrument::library {
namespace {

namespace fs = std::filesystem;

TEST(PlainPath, Cases) {
  struct Case {
    std::string path;
    bool plain;
  };
  // Each refused case sits next to an accepted one where there is a limit: 200 characters pass and
  // 201 fail, four parts pass and five fail. Empty parts, a leading '.' in a part, spaces,
  // backslashes and bytes outside ASCII are refused as well.
  const std::vector<Case> cases = {
      {"zones/c4.wav", true},
      {"a/b/c/d.wav", true},
      {"A-Z_09.x", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"a/b/c/d/e.wav", false},
      {"zones//c4.wav", false},
      {"/c4.wav", false},
      {"zones/", false},
      {"", false},
      {"../c4.wav", false},
      {"./c4.wav", false},
      {"zones/.c4.wav", false},
      {"zones/c 4.wav", false},
      {"zones\\c4.wav", false},
      {"zones/c\xC3\xA9.wav", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_path(c.path), c.plain) << c.path;

  // The extension is compared without regard to case, and the plain-path rules still apply: ".wav"
  // fails because the part starts with '.'.
  EXPECT_TRUE(plain_wav_path("C4.WAV"));
  EXPECT_TRUE(plain_wav_path("zones/c4.Wav"));
  EXPECT_FALSE(plain_wav_path("c4.wave"));
  EXPECT_FALSE(plain_wav_path("c4.wav.txt"));
  EXPECT_FALSE(plain_wav_path(".wav"));
  EXPECT_FALSE(plain_wav_path("../c4.wav"));

  EXPECT_EQ(not_plain_message(),
            "is not a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' (not "
            "starting with '.') joined by '/', at most 4 parts and 200 characters");
}

TEST(CharacterId, KeepsTheFirst52CharactersOfTheId) {
  EXPECT_EQ(character_id("felt-grand", vorn_dsp::chain::Field{1}), "felt-grand-environment");
  EXPECT_EQ(character_id("felt-grand", vorn_dsp::chain::Field{0}), "felt-grand-attitude");
  // 64 characters, longer than the 52 that are kept. With "-attitude" (9) the result has 61
  // characters, and with "-environment" (12) it has exactly 64.
  const std::string id = "a" + std::string(63, 'b');
  const std::string got = character_id(id, vorn_dsp::chain::Field{0});
  EXPECT_EQ(got, id.substr(0, 52) + "-attitude");
  EXPECT_EQ(got.size(), 61u);
  EXPECT_EQ(character_id(id, vorn_dsp::chain::Field{1}).size(), 64u);
  EXPECT_EQ(character_ids(id).attitude, got);
  EXPECT_EQ(character_ids(id).environment, id.substr(0, 52) + "-environment");
}

// An instrument folder with a real zone, a linked zone folder, a linked file,
// a pipe, and a file outside the folder that links lead to.
struct Folder : test::TempFolder {
  // The base class is constructed first, so path is ready here. The instrument sits one level
  // down, which leaves room beside it for files outside the instrument.
  fs::path instrument = path / "piano";
  Folder() {
    test::write_file(instrument / "zones/c4.wav", "c4");
    test::write_file(instrument / "definition.json", "{}");
    // Has the same file name as the real zone but other content, so a link to it leads to a file
    // that exists and could be read.
    test::write_file(path / "outside/c4.wav", "secret");
    fs::create_directory_symlink(path / "outside", instrument / "linked");
    fs::create_symlink(path / "outside/c4.wav", instrument / "zones/link.wav");
    ::mkfifo((instrument / "pipe.wav").c_str(), 0600);
    fs::create_directory(instrument / "dir.wav");
  }
};

TEST(FolderFile, RefusesLinksOnThePathAndLeavesExistenceToTheCaller) {
  Folder f;
  EXPECT_EQ(folder_file(f.instrument, "zones/c4.wav"), f.instrument / "zones/c4.wav");
  EXPECT_EQ(folder_file(f.instrument, "zones/missing.wav"), f.instrument / "zones/missing.wav");
  // The link is a folder in the middle of the path here, and the last part in the next check.
  EXPECT_EQ(folder_file(f.instrument, "linked/c4.wav"), std::unexpected(std::string(symbolic_link_message)));
  EXPECT_EQ(folder_file(f.instrument, "zones/link.wav"), std::unexpected(std::string(symbolic_link_message)));
  EXPECT_EQ(folder_file(f.instrument, "../outside/c4.wav"), std::unexpected(not_plain_message()));
  // The instrument folder itself may be a link.
  fs::create_directory_symlink(f.instrument, f.path / "alias");
  // The result keeps the alias as given instead of resolving it.
  EXPECT_EQ(folder_file(f.path / "alias", "zones/c4.wav"), f.path / "alias" / "zones/c4.wav");
}

TEST(OpenUnder, OpensPartByPartWithoutFollowingLinks) {
  Folder f;
  struct Case {
    const char* relative;
    OpenFault fault;
    std::string message;
  };
  // The faults are kept apart by cause: a missing folder and a missing file are both Missing,
  // while using a file as a folder is Unreadable and carries the system's text. The pipe has no
  // writer, so a plain blocking open for reading would hang on it.
  const std::vector<Case> cases = {
      {"linked/c4.wav", OpenFault::SymbolicLink, std::string(symbolic_link_message)},
      {"zones/link.wav", OpenFault::SymbolicLink, std::string(symbolic_link_message)},
      {"zones/missing.wav", OpenFault::Missing, "is missing from the instrument's folder"},
      {"nowhere/c4.wav", OpenFault::Missing, "is missing from the instrument's folder"},
      {"pipe.wav", OpenFault::NotFile, "is not a file"},
      {"dir.wav", OpenFault::NotFile, "is not a file"},
      {"definition.json/x.wav", OpenFault::Unreadable, "cannot read: Not a directory"},
      {"../outside/c4.wav", OpenFault::NotPlain, not_plain_message()},
  };
  // Opened once and kept, because the swap further down has to happen while this folder is already
  // open.
  auto root = open_folder(f.instrument);
  ASSERT_TRUE(root.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto opened = open_under(*root, c.relative);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), (OpenError{c.fault, c.message}));
  }

  auto zone = open_under(*root, "zones/c4.wav");
  ASSERT_TRUE(zone.has_value()) << zone.error().message;
  EXPECT_EQ(zone->bytes, 2u);
  EXPECT_EQ(read_all(*zone, 2), std::string("c4"));
  // The limit is compared with the file's size, so 2 bytes against a limit of 1 is an error and
  // not a shortened read.
  EXPECT_EQ(read_all(*zone, 1), std::unexpected(OpenError{OpenFault::TooLarge, "is 2 bytes; at most 1 are read"}));
  // This overload takes the folder's path and applies the limit on opening, with the same fault
  // and message as read_all.
  auto limited = open_under(f.instrument, "definition.json", 1);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), (OpenError{OpenFault::TooLarge, "is 2 bytes; at most 1 are read"}));

  // A part swapped for a link after the folder was opened is refused too:
  // nothing is resolved by path.
  fs::rename(f.instrument / "zones", f.path / "zones-moved");
  // The new target also holds a c4.wav, so following the link would succeed and show up as an
  // opened file.
  fs::create_directory_symlink(f.path / "outside", f.instrument / "zones");
  auto swapped = open_under(*root, "zones/c4.wav");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().fault, OpenFault::SymbolicLink);

  // A linked instrument folder is fine.
  fs::create_directory_symlink(f.instrument, f.path / "alias");
  // Reads definition.json because zones is a link by now and would be refused. Only the instrument
  // folder itself may be reached through a link.
  auto through_alias = open_under(f.path / "alias", "definition.json");
  ASSERT_TRUE(through_alias.has_value());
  EXPECT_EQ(read_all(*through_alias, 100), std::string("{}"));
  EXPECT_EQ(open_folder(f.path / "none").error().fault, OpenFault::Missing);
}

}  // namespace
}  // namespace vorn_instrument::library
