/*
 * Tests the shared voice fixtures themselves, not the engine. The first test asks each family's
 * profile whether it is valid and whether its noise burst equals the one meant for the bank. The
 * second builds random voice sets on separate engines and compares them: the same seed must repeat
 * the set, another seed must change it, and one set must reach all the families.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "dsp/tests/engine_voices.h"

namespace vorn_dsp::engine_test {
namespace {

std::unique_ptr<InstrumentEngine> make_engine(double rate = 48000.0) {
  auto e = InstrumentEngine::boxed(rate);
  if (!e) throw std::runtime_error("engine refused");
  return std::move(*e);
}

// A fixture profile its own family refuses would make every engine test
// built on it pass or fail for the wrong reason.
TEST(EngineVoices, EveryProfileIsValidForItsFamily) {
  EXPECT_TRUE(tine_profile().valid());
  EXPECT_TRUE(tine_profile().hammer == tine_hammer_burst());
  EXPECT_TRUE(strings_profile().valid());
  EXPECT_TRUE(strings_profile().thump == strings_thump_burst());
  const auto organ = organ_profile();
  // Stops here if either part is absent, because the lines below dereference both.
  ASSERT_TRUE(organ.organ && organ.contacts);
  EXPECT_TRUE(organ.organ->valid(organ.mode_mask));
  EXPECT_TRUE(organ.contacts->valid());
  EXPECT_TRUE(organ.organ->click->burst == organ_click_burst());
  EXPECT_TRUE(cabinet_profile().valid());
  EXPECT_TRUE(bowed_profile().bowed->valid());
  EXPECT_TRUE(partials_profile().partials->valid());
  EXPECT_TRUE(resonator_profile(0.7).valid());
  for (const double note : {36.0, 38.0, 42.0, 46.0}) {
    EXPECT_TRUE(drum_profile(note, 0.8).valid()) << "pad " << note;
    EXPECT_TRUE(drum_sample_profile(note, 0.8).valid()) << "pad " << note;
  }
  // Pads 42 and 46 must share a choke group, while pad 36 has group 0.
  EXPECT_EQ(drum_profile(42.0, 1.0).choke, drum_profile(46.0, 1.0).choke);
  EXPECT_EQ(drum_profile(36.0, 1.0).choke, 0);
  for (const double note : {55.0, 60.0, 67.0}) EXPECT_TRUE(sampled_profile(note, 0.6).valid()) << "note " << note;
  for (const std::uint8_t key : resonator_keys) EXPECT_NE(resonator_tables().key(key), nullptr) << int(key);
  // Equal addresses show that repeated calls hand out one shared object instead of building the
  // tables anew.
  EXPECT_EQ(&resonator_tables(), &resonator_tables());
}

TEST(EngineVoices, RandomSetsRepeatForASeedAndCoverEveryFamily) {
  auto a = make_engine();
  // A second engine is needed because both sets use ids 1 to 40, which would clash as duplicates
  // on one engine.
  auto b = make_engine();
  const VoiceSet x = random_voice_set(*a, 7, 40, 1024);
  const VoiceSet y = random_voice_set(*b, 7, 40, 1024);
  ASSERT_EQ(x.voices.size(), 40u);
  ASSERT_EQ(x.commands.size(), y.commands.size());
  std::set<Family> seen;
  for (std::size_t i = 0; i < x.voices.size(); ++i) {
    const StartedVoice& v = x.voices[i];
    EXPECT_EQ(v.id, i + 1);
    EXPECT_EQ(v.family, y.voices[i].family);
    EXPECT_EQ(v.note, y.voices[i].note);
    EXPECT_EQ(v.onset_frame, y.voices[i].onset_frame);
    EXPECT_EQ(v.track, y.voices[i].track);
    EXPECT_LT(v.onset_frame, 1024u);
    EXPECT_EQ(v.bus, home_bus(v.family));
    // Organ voices sent to a destination draw their track from the destinations; the other
    // families draw from the fixture tracks.
    EXPECT_LT(v.track, v.family == Family::OrganDestination ? destination_count : fixture_tracks);
    seen.insert(v.family);
  }
  // Depends on seed 7 with 40 voices; another seed or a smaller set might miss a family.
  EXPECT_EQ(seen.size(), family_count);
  for (std::size_t i = 0; i < x.commands.size(); ++i) {
    EXPECT_EQ(x.commands[i].frame, y.commands[i].frame);
    EXPECT_EQ(x.commands[i].command.id, y.commands[i].command.id);
    // The first command has no predecessor. Equal frames are allowed, so the order is
    // non-decreasing.
    if (i > 0) {
      EXPECT_LE(x.commands[i - 1].frame, x.commands[i].frame);
    }
  }
  EXPECT_FALSE(x.commands.empty());
  const VoiceSet other = random_voice_set(*make_engine(), 8, 40, 1024);
  // std::equal gets no end for the second range, so the other set must hold at least as many
  // voices; both ask for 40. A single difference in family or onset is enough to pass.
  EXPECT_FALSE(std::equal(x.voices.begin(), x.voices.end(), other.voices.begin(),
                          [](const StartedVoice& p, const StartedVoice& q) {
                            return p.family == q.family && p.onset_frame == q.onset_frame;
                          }))
      << "another seed gives another set";
}

}  // namespace
}  // namespace vorn_dsp::engine_test
