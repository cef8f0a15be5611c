/*
 * Checks how voices and whole kits are read from JSON, how names and sample hashes are accepted or
 * refused, which sound a pad yields, and what feeds the kit hash. Tests start from a default
 * machine or a voice's per-index default and change single fields, so an expected value states
 * just the difference. The hash tests build on each other's rule: equal sounding content gives
 * equal text, and equal text gives an equal hash.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/src/drum_machine/kit.h"
#include "core/tests/drum_machine/fixtures.h"
#include "core/tests/support.h"

using namespace drum_test;

// A value out of range or of the wrong type falls back to the default for that index instead of
// moving to the nearest limit: level 1.5 reads as the default level, not 1.0. Whole voices are
// compared, so a bad field must not disturb the others either.
TEST(DrumKit, VoiceReadReplacesNeverClamps) {
  struct Case {
    const char* doc;
    std::size_t index;
    dm::Voice want;
  };
  const auto with = [](std::size_t index, auto change) {
    dm::Voice v = dm::Voice::at(index);
    change(v);
    return v;
  };
  // Choke 8 and sample 11 are the highest values kept; 9 and 12 are replaced. The bad chokes use
  // indexes 4 and 5, whose default choke is 1, so falling back to a plain 0 would fail.
  const Case cases[] = {
      {R"({"level":1.5})", 0, dm::Voice::at(0)},
      {R"({"level":0})", 0, with(0, [](auto& v) { v.level = 0; })},
      {R"({"pan":-1})", 0, with(0, [](auto& v) { v.pan = -1; })},
      {R"({"tune":24.5})", 0, dm::Voice::at(0)},
      {R"({"decay":"0.3"})", 0, dm::Voice::at(0)},
      {R"({"choke":8})", 0, with(0, [](auto& v) { v.choke = 8; })},
      {R"({"choke":9})", 4, dm::Voice::at(4)},
      {R"({"choke":2.5})", 0, dm::Voice::at(0)},
      {R"({"choke":-1})", 5, dm::Voice::at(5)},
      {R"({})", 6, dm::Voice::at(6)},
      {R"({"sample":11})", 0, with(0, [](auto& v) { v.sample = 11; })},
      {R"({"sample":12})", 0, dm::Voice::at(0)},
      {R"({"sample":1.5})", 0, dm::Voice::at(0)},
      {R"({"mute":1})", 0, dm::Voice::at(0)},
      {R"({"mute":true,"solo":true})", 0, with(0, [](auto& v) { v.mute = v.solo = true; })},
      {R"("x")", 5, dm::Voice::at(5)},
  };
  for (const Case& c : cases) EXPECT_EQ(dm::Voice::read(J(c.doc), c.index), c.want) << c.doc;
  EXPECT_EQ(dm::Voice::at(5).choke, 1);
  // Equality can't see the sign, as -0.0 == 0.0, so the written text is searched for it.
  EXPECT_EQ(dm::to_text(dm::Voice::read(J(R"({"pan":-0.0})"), 0)).find(R"("pan":-0.0)") != std::string::npos, true);
}

TEST(DrumKit, Names) {
  EXPECT_EQ(dm::sanitize_name("  Big\t\tRoom  kit "), "Big Room kit");
  EXPECT_EQ(dm::sanitize_name("   "), std::nullopt);
  // The bytes C2 85 are the control character U+0085, which turns into a space, while the no-break
  // space U+00A0 below is kept. The literal is split because a hex escape would otherwise swallow
  // the following b.
  EXPECT_EQ(dm::sanitize_name("a\xC2\x85" "b"), "a b");
  EXPECT_EQ(dm::sanitize_name("a\xC2\xA0" "b"), "a\xC2\xA0" "b");
  EXPECT_EQ(dm::sanitize_name("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrstuvwx");
  // Trimming has to follow the cut: 23 letters and a space fill the limit of 24, and the space
  // left at the end then goes.
  EXPECT_EQ(dm::sanitize_name("abcdefghijklmnopqrstuvw xyz"), "abcdefghijklmnopqrstuvw");
  std::string wide;
  // Each of these characters takes two bytes, so 48 bytes must pass whole: the limit counts
  // characters, not bytes.
  for (int i = 0; i < 24; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(dm::sanitize_name(wide), wide);
  EXPECT_EQ(dm::sanitize_name(wide + "x"), wide);
  EXPECT_EQ(dm::sample_name(std::string(70, 'k'))->size(), 64u);
}

TEST(DrumKit, PadSamplesAndPads) {
  const std::string good = std::string(15, '0') + "1" + std::string(48, 'a');
  EXPECT_FALSE(dm::PadSample::make(std::string(64, 'A'), "k"));
  EXPECT_FALSE(dm::PadSample::make(std::string(63, 'a'), "k"));
  EXPECT_FALSE(dm::PadSample::make(good, "\t\t"));
  EXPECT_EQ(dm::PadSample::make(good, " kick  one")->name, "kick one");
  EXPECT_EQ(dm::PadSample::make(good, "k")->key(), 1u);
  // The key is the first 16 hex digits read as a number, so 12c gives 300. Direct construction
  // skips the checks in make, which is how a malformed hash reaches key() and yields 0.
  EXPECT_EQ((dm::PadSample{"000000000000012c" + std::string(48, '0'), "x"}.key()), 300u);
  EXPECT_EQ((dm::PadSample{"bad", "x"}.key()), 0u);
  EXPECT_FALSE(dm::valid_sample_hash(std::string(63, 'a') + "A"));
  EXPECT_FALSE(dm::valid_sample_hash(std::string(65, 'a')));
  const std::pair<int, std::optional<std::size_t>> pads[] = {{35, std::nullopt}, {36, 0}, {40, std::nullopt},
                                                             {42, 4}, {46, 5}, {56, 11}, {57, std::nullopt}};
  for (const auto& [note, voice] : pads) EXPECT_EQ(dm::voice_for_pad(static_cast<std::uint8_t>(note)), voice) << note;

  const dm::PadSound lone = dm::pad_sound(nullptr, 5);
  EXPECT_EQ(lone, (dm::PadSound{{0.8, 0.0, 0.0, 0.5, 0.5, 0.0}, std::nullopt, 1}));
  dm::DrumMachine m;
  // The three hashes differ in their last digit alone, which lies outside the 16 digits the key
  // uses.
  for (int i = 0; i < 3; ++i) {
    m.samples.push_back(*dm::PadSample::make(std::string(63, 'a') + static_cast<char>('0' + i), "s"));
  }
  // Three samples have indexes 0 to 2, so 3 is one past the end and must give no sample.
  m.voices[2].sample = 3;
  EXPECT_FALSE(dm::pad_sound(&m, 2).sample);
  m.voices[2].sample = 1;
  EXPECT_EQ(dm::pad_sound(&m, 2).sample, 0xaaaaaaaaaaaaaaaaull);
}

TEST(DrumKit, HashMatchesAnFnvOfItsText) {
  const dm::DrumMachine m;
  EXPECT_EQ(m.kit_hash(), "f0a748e814e673c0");
  // The same figure from an independent FNV-1a over the documented text.
  vorn_core_test::TempFolder tmp;
  const auto out = tmp.path / "hash.txt";
  // The text must match byte for byte, without spaces and with choke 1 for voices 4 and 5. Python
  // integers don't overflow, hence the mask to 64 bits after each multiplication.
  const std::string script =
      "M=(1<<64)-1\n"
      "h=0xcbf29ce484222325\n"
      "v='{\"level\":0.8,\"pan\":0.0,\"tune\":0.0,\"decay\":0.5,\"tone\":0.5,\"drive\":0.0,\"choke\":%d}'\n"
      "t='{\"kit\":\"vorn-kit-basement\",\"voices\":['+','.join(v%(1 if i in (4,5) else 0) for i in range(12))+']}'\n"
      "for c in t.encode(): h=((h^c)*0x100000001b3)&M\n"
      "print('%016x'%h)\n";
  ASSERT_EQ(vorn_core_test::run("/usr/bin/python3 -c " + vorn_core_test::shell_quote(script) + " > " +
                                out.string()),
            0);
  EXPECT_EQ(vorn_core_test::read_file(out), m.kit_hash() + "\n");
  // Numbers are appended with no separator, so the expected string is 1e+16, 2.5e-7 and 24.0 run
  // together.
  std::string big;
  dm::append_hash_number(big, 1e16);
  dm::append_hash_number(big, 2.5e-7);
  dm::append_hash_number(big, 24.0);
  EXPECT_EQ(big, "1e+162.5e-724.0");
}

TEST(DrumKit, HashAndChange) {
  dm::DrumMachine m;
  const std::string base = m.kit_hash();
  EXPECT_EQ(base.size(), 16u);
  EXPECT_FALSE(m.kit_changed());
  // Mute and solo stay out of the hash, so silencing a voice doesn't count as altering the kit.
  m.voices[1].mute = true;
  m.voices[2].solo = true;
  EXPECT_EQ(m.kit_hash(), base);
  m.voices[0].level = 0.7;
  EXPECT_NE(m.kit_hash(), base);
  EXPECT_TRUE(m.kit_changed());
  m.voices[0].level = 0.8;
  EXPECT_EQ(m.kit_hash(), base);
  m.kit = "vorn-kit-dust";
  EXPECT_NE(m.kit_hash(), base);
  EXPECT_FALSE(m.kit_changed());
  // With a source set, the change test compares against the hash it recorded. That is the first
  // kit's hash, and the kit name has since changed.
  m.kit_source = dm::KitSource{dm::KitSource::Kind::Stock, {}, base};
  EXPECT_TRUE(m.kit_changed());
  m.place_sample(3, dm::PadSample::make(std::string(64, 'c'), "clap"));
  const std::string with_sample = m.kit_hash();
  m.samples[0].name = "clap 2";
  EXPECT_NE(m.kit_hash(), with_sample);
}

TEST(DrumKit, KitSoundReads) {
  auto s = dm::KitSound::read(J(R"({"kit":"Bad Kit"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kit, "vorn-kit-basement");
  EXPECT_EQ(*s, dm::DrumMachine{}.kit_sound());
  s = dm::KitSound::read(J(R"({"kit":"mine","voices":[{"level":0.1},{},{"sample":{"hash":")" +
                           std::string(64, 'A') + R"(","name":"x"}},{},{},{},{},{},{},{},{},{},{"level":0.2}]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->voices.size(), 12u);
  EXPECT_EQ(s->voices[0].level, 0.1);
  EXPECT_FALSE(s->voices[2].sample);
  EXPECT_EQ(s->voices[4].choke, 1);
  // A document that isn't an object yields nothing at all, whereas a bad field inside one is
  // merely replaced.
  EXPECT_FALSE(dm::KitSound::read(J("[]")));
  const dm::KitSound sound = dm::DrumMachine{}.kit_sound();
  EXPECT_EQ(vorn_base::json::dump(dm::to_value(sound)), dm::to_text(sound));
}
