/*
 * Pins down which names may appear inside a VORN file and how many bytes each may hold. A name is
 * first judged by its form, then gets a cap from its place and ending; an empty cap means the file
 * has no room for that name.
 */
#include <gtest/gtest.h>

#include "vorn-file/src/limits.h"

namespace {

using vorn_file::limits::cap;
using vorn_file::limits::plain_name;

TEST(Limits, PlainNames) {
  EXPECT_TRUE(plain_name(std::string(255, 'a')));
  EXPECT_FALSE(plain_name(std::string(256, 'a')));
  // Six parts are the deepest path allowed.
  EXPECT_TRUE(plain_name("a/b/c/d/e/f"));
  EXPECT_FALSE(plain_name("a/b/c/d/e/f/g"));
  for (const char* bad : {"", "a//b", "a/", "/a", ".a", "a/.b", "a/..", "a b", "a\\b", "caf\xc3\xa9"})
    EXPECT_FALSE(plain_name(bad)) << bad;
}

TEST(Limits, CapsByName) {
  constexpr std::uint64_t mib4 = 4194304;
  // Root names match exactly, so "Song.json" has no cap. The .wav ending matches in either case,
  // but .JSON is refused. audio/kit.json gets its folder's cap, and 4294967295 is the largest
  // 32-bit number.
  const struct {
    const char* name;
    std::optional<std::uint64_t> cap;
  } cases[] = {
      {"mimetype", 64},
      {"manifest.json", mib4},
      {"song.json", 16777216},
      {"instrument.json", mib4},
      {"kit.json", mib4},
      {"Song.json", std::nullopt},
      {"samples/kit.json", std::nullopt},
      {"audio/kit.json", mib4},
      {"audio/a.wav", 4294967295u},
      {"audio/x/y/a.WAV", 4294967295u},
      {"audio/a.JSON", std::nullopt},
      {"samples/a.Wav", 536870912},
      {"samples/a.json", std::nullopt},
      {"characters/a.json", mib4},
      {"characters/a.wav", std::nullopt},
      {"instruments/p/definition.json", mib4},
      {"instruments/p/s/a.wav", 536870912},
      {"instruments/p/a.txt", std::nullopt},
      {"audio", std::nullopt},
      {"samples", std::nullopt},
      {"characters", std::nullopt},
      {"instruments", std::nullopt},
      {"audio/.a.wav", std::nullopt},
      {"audio/a b.wav", std::nullopt},
      {"other/a.wav", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cap(c.name), c.cap) << c.name;
}

}  // namespace
