// Bytes cut into whole MIDI messages, as a port sends them one a packet.
#include "platform/src/midi/split.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn_platform::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs split and gathers its messages. When split reports failure the result is nullopt, and any
// messages already handed to the callback are dropped, so a case cannot pass on a partial list.
std::optional<std::vector<Bytes>> cut(const Bytes& bytes) {
  std::vector<Bytes> out;
  if (!split(bytes, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); }))
    return std::nullopt;
  return out;
}

TEST(MidiSplit, WholeMessagesOrNothing) {
  Bytes chord;
  // Notes 48 to 79 inclusive make 32 messages of three bytes, 96 bytes in one buffer, and the last
  // one starts with note 79.
  for (std::uint8_t n = 48; n <= 79; ++n) chord.insert(chord.end(), {0x90, n, 100});
  const auto chords = cut(chord);
  ASSERT_TRUE(chords);
  ASSERT_EQ(chords->size(), 32u);
  EXPECT_EQ(chords->back(), (Bytes{0x90, 79, 100}));

  // One start byte, 254 data bytes and one end byte make 256, a length that no longer fits in
  // eight bits.
  Bytes sysex{0xF0};
  sysex.insert(sysex.end(), 254, 0x11);
  sysex.push_back(0xF7);
  ASSERT_EQ(sysex.size(), 256u);

  // An empty out means the whole input must be refused. With running status a data byte reuses the
  // last channel status, so 62, 90 after a note-on becomes 0x90, 62, 90. A real-time byte found
  // inside a message comes out first, ahead of the message it interrupted. Empty input is valid
  // and gives an empty list, which differs from a refusal.
  const struct {
    const char* name;
    Bytes in;
    std::optional<std::vector<Bytes>> out;
  } cases[] = {
      {"running status", {0x90, 60, 100, 62, 90, 0x80, 60, 0, 62, 0},
       std::vector<Bytes>{{0x90, 60, 100}, {0x90, 62, 90}, {0x80, 60, 0}, {0x80, 62, 0}}},
      {"program changes take one byte", {0xC0, 5, 6}, std::vector<Bytes>{{0xC0, 5}, {0xC0, 6}}},
      {"real time between two messages", {0x90, 60, 100, 0xF8, 0x80, 60, 0},
       std::vector<Bytes>{{0x90, 60, 100}, {0xF8}, {0x80, 60, 0}}},
      {"real time inside a message", {0x90, 60, 0xFE, 100}, std::vector<Bytes>{{0xFE}, {0x90, 60, 100}}},
      {"system common ends running status", {0x90, 60, 100, 0xF2, 1, 2, 0xF6},
       std::vector<Bytes>{{0x90, 60, 100}, {0xF2, 1, 2}, {0xF6}}},
      {"a system exclusive message whole", sysex, std::vector<Bytes>{sysex}},
      {"a leading data byte", {60, 100}, std::nullopt},
      {"a message cut short", {0x90, 60, 100, 0x80, 60}, std::nullopt},
      {"a status inside a message", {0x90, 60, 0x80, 60, 0}, std::nullopt},
      {"an unended system exclusive", {0xF0, 1, 2}, std::nullopt},
      {"an end with no start", {0xF7}, std::nullopt},
      {"an undefined status", {0xF4}, std::nullopt},
      {"data after system common", {0xF6, 60}, std::nullopt},
      {"nothing", {}, std::vector<Bytes>{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut(c.in), c.out) << c.name;
    // splits answers only whether the bytes can be cut, and it has to agree with split on each
    // input.
    EXPECT_EQ(splits(c.in), c.out.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace vorn_platform::midi
