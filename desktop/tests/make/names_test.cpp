/*
 * Pins down how a recording's path becomes a display name, how a name becomes an id, and how both
 * step past values already in use. The first two tests are tables of input and expected output,
 * and the third feeds random bytes through the same two functions to check their limits. The last
 * two build a library snapshot with holding and, for ids, real folders and files on disk, then ask
 * for a free variant.
 */
#include "desktop/src/make/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/src/unicode.h"
#include "instrument/src/set/ids.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace make = vorn_desktop::make;
namespace library_view = vorn_native_window::view::library;

// Sets id and name alone; the entry's other fields keep their defaults, so a test that needs them
// has to fill them in.
library_view::State holding(std::initializer_list<std::pair<const char*, const char*>> entries) {
  library_view::State state;
  for (const auto& [id, name] : entries) {
    library_view::Entry entry;
    entry.id = id;
    entry.name = name;
    state.instruments.push_back(entry);
  }
  return state;
}

TEST(MakerNames, DisplayNames) {
  // Longer than the 40 characters a name may have: the cut leaves 40, shown below as one capital Q
  // and 39 small letters.
  const std::string sixty(60, 'q');
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"my_piano-take.01.wav", "My piano take 01"},
      {"/takes/LOUD_BASS.aif", "Loud bass"},
      {"A.wav", "A"},
      {"(intro).wav", "Intro"},
      {"__.wav", "My instrument"},
      {".wav", "Wav"},
      {"élan.flac", "Élan"},
      {"Take 1.WAV", "Take 1"},
      {"  spaced \t out  .wav", "Spaced out"},
      {"ßig.wav", "SSig"},             // the first character may grow
      {"X1.wav", "X1"},                // one letter: kept as it is
      {"ÉTÉ+NUIT.flac", "Été nuit"},   // Unicode lower-casing
      {"/takes/", "My instrument"},    // no file name
      {"bad\xff" "byte.wav", "Bad\xEF\xBF\xBD" "byte"},
      {sixty + ".wav", "Q" + std::string(39, 'q')},
      // The cut at 40 leaves no space at the end.
      {std::string(39, 'a') + " b.wav", "A" + std::string(38, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(make::display_name(c.path), c.name) << c.path;
}

// Runs of anything but ASCII letters and digits end up as one hyphen, with none left at either
// end: "Élan" loses its first letter and becomes "lan". A name that would start with a digit gets
// "my-" in front, and one with nothing usable falls back to "my-instrument".
TEST(MakerNames, Ids) {
  const struct {
    std::string name;
    std::string id;
  } cases[] = {
      {"My piano take 01", "my-piano-take-01"},
      {"808 Kick", "my-808-kick"},
      {"Élan", "lan"},
      {"夜の音", "my-instrument"},
      {"--A--B--", "a-b"},
      {std::string(60, 'x'), std::string(48, 'x')},
      // A cut that ends at a hyphen drops it.
      {std::string(47, 'x') + " yy", std::string(47, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(make::id_for(c.name), c.id) << c.name;
}

TEST(MakerNames, EveryIdIsValid) {
  // The fixed seed gives the same inputs on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(118);
  // Lengths from 0 to 80 reach the empty name as well as names beyond both limits. The byte range
  // is drawn as int because the standard distribution is not defined for char types.
  std::uniform_int_distribution<int> length(0, 80), byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(static_cast<std::size_t>(length(random)), '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random));
    const std::string id = make::id_for(bytes);
    EXPECT_TRUE(vorn_instrument::set::valid_id(id)) << id;
    EXPECT_LE(id.size(), make::id_characters);
    const std::string name = make::display_name(fs::path(bytes));
    EXPECT_FALSE(name.empty());
    // Counts scalars, not bytes: an invalid byte turns into U+FFFD, which takes three bytes, so a
    // name within the limit can be far longer in bytes.
    EXPECT_LE(vorn_base::unicode::scalar_count(name), make::name_characters);
  }
}

TEST(MakerNames, UnusedNames) {
  // With "Take 1" and "Take 1 2" both taken, the first free number is 3; the count starts at 2, as
  // the cases below show.
  const auto state = holding({{"take-1", "Take 1"}, {"take-1-2", "Take 1 2"}});
  EXPECT_EQ(make::unused_name("Take 1", &state), "Take 1 3");
  EXPECT_EQ(make::unused_name("Take 2", &state), "Take 2");
  // A null snapshot means there are no names to avoid, so the wanted name comes back unchanged.
  EXPECT_EQ(make::unused_name("Take 1", nullptr), "Take 1");

  const std::string forty = std::string(37, 'n') + " é1";  // 40 characters, 41 bytes
  const auto full = holding({{"n", forty.c_str()}});
  EXPECT_EQ(make::unused_name(forty, &full), std::string(37, 'n') + " 2");  // 38 kept, its space trimmed
  const std::string plain(40, 'm');
  const auto taken = holding({{"m", plain.c_str()}});
  // The suffix has to fit inside the 40 characters: 38 letters are kept and " 2" takes the
  // remaining two.
  EXPECT_EQ(make::unused_name(plain, &taken), std::string(38, 'm') + " 2");
}

TEST(MakerNames, TakenIdsStepOn) {
  vorn_test::TempFolder root;
  const fs::path instruments = root.path / "instruments", characters = root.path / "characters";
  fs::create_directories(instruments / "hum");
  fs::create_directories(characters);
  std::ofstream(characters / "glow-attitude.json") << "{}";
  std::ofstream(characters / "buzz-environment.json") << "{}";
  // The link's target does not exist, so a check that followed links would report the id as free.
  // The entry itself still occupies the name.
  fs::create_symlink(root.path / "nowhere", instruments / "gone");
  const auto state = holding({{"night", "Night"}});

  // Builds the predicate that unused_id asks for each candidate. The snapshot pointer is copied
  // into the inner lambda because the parameter is gone once this call returns; the paths outlive
  // it and stay references.
  const auto free_of = [&](const library_view::State* snapshot) {
    return [&, snapshot](std::string_view id) { return make::id_taken(instruments, characters, snapshot, id); };
  };
  EXPECT_EQ(make::unused_id("rhodes", free_of(&state)), "rhodes-2");  // a built-in
  EXPECT_EQ(make::unused_id("hum", free_of(&state)), "hum-2");        // a folder
  EXPECT_EQ(make::unused_id("gone", free_of(&state)), "gone-2");      // a dangling link
  EXPECT_EQ(make::unused_id("night", free_of(&state)), "night-2");    // the library
  EXPECT_EQ(make::unused_id("glow", free_of(&state)), "glow-2");      // its attitude
  EXPECT_EQ(make::unused_id("buzz", free_of(&state)), "buzz-2");      // its environment
  EXPECT_EQ(make::unused_id("fresh", free_of(&state)), "fresh");
  // Without a running library the folders still count.
  EXPECT_EQ(make::unused_id("night", free_of(nullptr)), "night");
  EXPECT_EQ(make::unused_id("hum", free_of(nullptr)), "hum-2");
  // With hum and hum-2 both on disk the search has to go on past its first candidate.
  fs::create_directories(instruments / "hum-2");
  EXPECT_EQ(make::unused_id("hum", free_of(nullptr)), "hum-3");
}

}  // namespace
