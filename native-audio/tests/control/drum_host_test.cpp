#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace dm = vorn_core::drum_machine;
namespace lp = vorn_core::looper;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::size_t count_of(const Host& host, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(host.events().rows.begin(), host.events().rows.end(),
                                                [&](const json::Value& e) { return json::find_str(e, "kind") == kind; }));
}

// The first live hit wants the default kit; once the renderer acknowledged
// its plan, pads sound.
void kit_ready(Rig& rig) {
  Host& host = *rig.host;
  ASSERT_TRUE(host.drum_hit(36, dm::Quantize::Sixteenth, false, 0.0, 1.0).has_value());
  ASSERT_EQ(host.drums().kit, std::optional<std::string>("vorn-kit-basement"));
  ASSERT_TRUE(rig.play(0.02).has_value());
  ASSERT_NE(custom_note::playable(host.custom_note("vorn-kit-basement")), nullptr);
}

TEST(DrumHost, PadVelocitiesAndNotesAreChecked) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  struct Case {
    std::uint8_t pad;
    double velocity;
    const char* refusal;  // none: accepted
  };
  const Case cases[] = {
      {36, 0.0, nullptr},
      {36, 1.0, nullptr},
      {36, 1.0000001, drum_host::invalid_velocity},
      {36, -0.1, drum_host::invalid_velocity},
      {36, std::nan(""), drum_host::invalid_velocity},
      {35, 0.5, drum_host::not_a_pad},
      {57, 0.5, drum_host::not_a_pad},
  };
  for (const Case& c : cases) {
    auto r = host.drum_hit(c.pad, dm::Quantize::Sixteenth, false, c.velocity, 1.0);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << int(c.pad) << " " << c.velocity;
      EXPECT_EQ(r.error(), c.refusal);
    } else {
      EXPECT_TRUE(r.has_value()) << int(c.pad) << " " << c.velocity << ": " << r.error();
    }
  }
}

TEST(DrumHost, ALivePadSoundsTheStockKitAndLightsItsPad) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  kit_ready(rig);
  host.set_midi_out(true);
  const std::uint64_t sent = host.commands_sent();
  ASSERT_TRUE(host.drum_hit(38, dm::Quantize::Sixteenth, false, 0.9, 1.0).has_value());
  EXPECT_GT(host.commands_sent(), sent);
  EXPECT_EQ(host.drums().voices.held().size(), 1u);
  std::vector<float> left;
  ASSERT_TRUE(rig.play(0.1, &left).has_value());
  float peak = 0;
  for (const float s : left) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.01f);
  // The light's echo went out on the drum channel.
  const auto echo = host.next_midi_out();
  ASSERT_TRUE(echo.has_value());
  const auto* on = std::get_if<midi_output::NoteOn>(&*echo);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->channel, midi_output::drum_channel);
  EXPECT_EQ(on->pitch, 38);
}

TEST(DrumHost, TheFortyNinthOverlappingHitIsRefusedWithTheCount) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  kit_ready(rig);
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(host.drum_hit(i % 2 == 0 ? 36 : 38, dm::Quantize::Sixteenth, false, 0.5, 1.0));
  EXPECT_EQ(count_of(host, "drum-refused"), 0u);
  ASSERT_TRUE(host.drum_hit(42, dm::Quantize::Sixteenth, false, 0.5, 1.0).has_value());
  ASSERT_EQ(count_of(host, "drum-refused"), 1u);
  const json::Value& refused = host.events().rows.back();
  EXPECT_EQ(json::dump(refused).find("\"kind\":\"drum-refused\",\"pad\":42,\"audioTime\":"), 1u);
  EXPECT_EQ(json::find_u64(refused, "refused"), 1u);
  EXPECT_EQ(host.drums().refusals, 1u);
}

TEST(DrumHost, AKeyboardPadBeforeAnyPagePadPlaysWithSixteenthsAtFullStrength) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.drum_hit(36, 0.5).has_value());
  EXPECT_EQ(host.drums().last_quantize, static_cast<std::uint8_t>(dm::Quantize::Sixteenth));
  EXPECT_EQ(host.drums().last_strength, 1.0);
  ASSERT_TRUE(host.drum_hit(36, dm::Quantize::Triplet, false, 0.5, 0.25).has_value());
  ASSERT_TRUE(host.drum_hit(36, 0.5).has_value());
  EXPECT_EQ(host.drums().last_quantize, static_cast<std::uint8_t>(dm::Quantize::Triplet));
  EXPECT_EQ(host.drums().last_strength, 0.25);
}

TEST(DrumHost, EditsThatAreNotEditsAreRefused) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto hit = host.drum_edit(dm::DrumEdit{dm::DrumEdit::RecordHit{}}, std::nullopt);
  ASSERT_FALSE(hit.has_value());
  EXPECT_EQ(hit.error(), "A live pad is a drum hit, not an edit.");
  auto kit = host.drum_edit(dm::DrumEdit{dm::DrumEdit::SetKit{"vorn-kit-attic"}}, std::nullopt);
  ASSERT_FALSE(kit.has_value());
  EXPECT_EQ(kit.error(), "There is no drum kit called vorn-kit-attic.");
}

TEST(DrumHost, ASilentOrSampledPadStartsNoVoice) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  kit_ready(rig);
  dm::PadSound quiet;
  quiet.level = 0;
  EXPECT_EQ(host.start_drum_voice(36, quiet, 0.5, host.now()).value(), std::nullopt);
  // No sample slot is ready for a key past 2^53: the pad stays silent
  // rather than playing another sample.
  dm::PadSound sampled;
  sampled.sample = (std::uint64_t{1} << 53) + 1;
  EXPECT_EQ(host.start_drum_voice(36, sampled, 0.5, host.now()).value(), std::nullopt);
  EXPECT_TRUE(host.drums().voices.held().empty());
}

}  // namespace
}  // namespace vorn_native_audio::control
