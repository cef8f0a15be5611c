/*
 * Checks how a scanner chorus block and a rotary cabinet block, two separate JSON objects, compile
 * into one engine profile, and which kind, path and text come back when a block is broken. Both
 * fixture texts compile as written, so a refusal case edits one of them by string replacement and
 * leaves the other alone. The helper that reads the pair hands them over as $.bus[0] and $.bus[1],
 * so the path in an error tells which block was blamed.
 */
#include "instrument/src/compile/organ_cabinet.h"

#include <gtest/gtest.h>

#include <string>

#include "instrument/tests/helpers.h"

namespace vorn_instrument::compile::tonewheel {
namespace {

using error::ErrorKind;
using test::doc;
using test::fails_with;

// The shipped organ's cabinet.
constexpr std::string_view scanner_text = R"({
  "type": "scanner_chorus", "input_gain": 1, "rate": 6.9, "delay": 0.003, "max_delay": 0.02,
  "initial": {"mix": 0, "depth": 0}, "ramp": 0.05,
  "settings": {"off": {"mix": 0, "depth": 0}, "warm": {"mix": 0.5, "depth": 0.0004},
               "wide": {"mix": 0.5, "depth": 0.00065}},
  "default": "warm"})";
// Both rotors keep their swept delay far below max_delay: the horn reaches 0.008 + 0.00045 =
// 0.00845 of 0.03. Cases below break that margin on purpose.
constexpr std::string_view rotary_text = R"({
  "type": "rotary_cabinet", "crossover": {"frequency": 800, "q": 0.7},
  "drum": {"initial_rate": 0.7, "ramp": 3, "delay": 0.008, "max_delay": 0.03, "doppler": 0.00015,
           "amplitude": 1, "tremolo": 0.2, "width": 0.5},
  "horn": {"initial_rate": 0.8, "ramp": 0.8, "delay": 0.008, "max_delay": 0.03, "doppler": 0.00045,
           "amplitude": 0.9, "tremolo": 0.3, "width": 0.9},
  "speeds": {"slow": {"drum": 0.7, "horn": 0.8}, "fast": {"drum": 6.5, "horn": 7}, "still": {"drum": 0, "horn": 0}},
  "default": "slow"})";

// The parsed documents are static, so nodes that point into them stay good after the return. The
// next call overwrites both, so finish with one result before asking for another.
Result<vorn_dsp::organ_cabinet::Profile> read(std::string_view scanner, std::string_view rotary) {
  static json::Value s, r;
  s = doc(scanner);
  r = doc(rotary);
  return cabinet(json::Node(s, "$.bus[0]"), json::Node(r, "$.bus[1]"));
}

// Swaps the first match only, so the search text must be specific enough to hit the right field. A
// search text that isn't found fails the test instead of silently leaving a valid block in a
// refusal case.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(OrganCabinet, ReadsTheShippedCabinetIntoTheEngineProfile) {
  const auto p = read(scanner_text, rotary_text);
  ASSERT_TRUE(p) << p.error().debug();
  EXPECT_TRUE(p->valid());
  EXPECT_FLOAT_EQ(p->chorus_delay, 0.003f);
  EXPECT_DOUBLE_EQ(p->chorus_max_delay, 0.02);
  EXPECT_FLOAT_EQ(p->chorus_rate, 6.9f);
  EXPECT_DOUBLE_EQ(p->chorus_ramp, 0.05);
  EXPECT_FLOAT_EQ(p->input_gain, 1.0f);
  // Settings are stored by fixed index: off is 0, warm 1 and wide 2. The default is kept as such
  // an index too, hence 1 for "warm".
  EXPECT_DOUBLE_EQ(p->chorus_settings[2].depth, 0.00065);
  EXPECT_DOUBLE_EQ(p->chorus_settings[1].mix, 0.5);
  EXPECT_EQ(p->default_chorus, 1u);
  EXPECT_EQ(p->default_speed, 0u);
  EXPECT_DOUBLE_EQ(p->crossover_frequency, 800.0);
  EXPECT_DOUBLE_EQ(p->crossover_q, 0.7);
  EXPECT_FLOAT_EQ(p->drum.doppler, 0.00015f);
  EXPECT_FLOAT_EQ(p->horn.doppler, 0.00045f);
  EXPECT_DOUBLE_EQ(p->horn.max_delay, 0.03);
  EXPECT_DOUBLE_EQ(p->drum.ramp, 3.0);
  EXPECT_FLOAT_EQ(p->horn.width, 0.9f);
  // The first index is the speed (slow, fast, still), the second the rotor (drum, then horn).
  EXPECT_DOUBLE_EQ(p->speeds[1][0], 6.5);
  EXPECT_DOUBLE_EQ(p->speeds[1][1], 7.0);
  EXPECT_DOUBLE_EQ(p->speeds[2][1], 0.0);
}

TEST(OrganCabinet, RefusesBrokenBlocks) {
  // The delay cases exceed the limit by simple sums: 0.02 + 0.001 = 0.021 over 0.02 for the
  // chorus, 0.008 + 0.03 = 0.038 over 0.03 for the horn. That check spans both blocks and reports
  // the rotary block's path even when the chorus breaks it.
  const struct {
    std::string scanner, rotary;
    test::Expected want;
  } cases[] = {
      {replaced(replaced(scanner_text, "\"delay\": 0.003", "\"delay\": 0.02"), "0.00065", "0.001"),
       std::string(rotary_text),
       {ErrorKind::Range, "$.bus[1]",
        "every swept delay (delay plus its depth or doppler) must fit its max_delay"}},
      {std::string(scanner_text), replaced(rotary_text, R"(, "still": {"drum": 0, "horn": 0})", ""),
       {ErrorKind::Missing, "$.bus[1].speeds.still", "required field 'still' is missing"}},
      {std::string(scanner_text), replaced(rotary_text, "\"frequency\": 800", "\"frequency\": 19"),
       {ErrorKind::Range, "$.bus[1].crossover.frequency", "19 is outside 20..=20000"}},
      {std::string(scanner_text), replaced(rotary_text, "\"doppler\": 0.00045", "\"doppler\": 0.03"),
       {ErrorKind::Range, "$.bus[1]",
        "every swept delay (delay plus its depth or doppler) must fit its max_delay"}},
      {replaced(scanner_text, "\"rate\": 6.9", "\"rate\": 41"), std::string(rotary_text),
       {ErrorKind::Range, "$.bus[0].rate", "41 is outside 0..=40"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(read(c.scanner, c.rotary), c.want));
  // A default must name one of the block's known entries; the error points at the default field
  // itself.
  const auto medium = read(scanner_text, replaced(rotary_text, "\"default\": \"slow\"", "\"default\": \"medium\""));
  ASSERT_FALSE(medium);
  EXPECT_EQ(medium.error().path, "$.bus[1].default");
  const auto loud = read(replaced(scanner_text, "\"default\": \"warm\"", "\"default\": \"loud\""), rotary_text);
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().path, "$.bus[0].default");
}

TEST(OrganCabinet, NamesSpeedsAndSettings) {
  EXPECT_EQ(rotary_speed("slow"), 0u);
  EXPECT_EQ(rotary_speed("fast"), 1u);
  EXPECT_EQ(rotary_speed("still"), 2u);
  // An unknown speed gives an empty optional, not an error, so the caller has to supply the
  // message.
  EXPECT_EQ(rotary_speed("medium"), std::nullopt);
  const json::Value wide = std::string("wide");
  EXPECT_EQ(chorus_setting_named(json::Node(wide, "$")), 2u);
  const auto refused = refuse_cabinet("$.bus[0]");
  EXPECT_EQ(refused.path, "$.bus[0]");
  EXPECT_EQ(refused.message,
            "the scanner chorus and rotary cabinet run on Organ destinations; only a tonewheel voice (drawbars) "
            "compiles them");
}

}  // namespace
}  // namespace vorn_instrument::compile::tonewheel
