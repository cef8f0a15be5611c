/*
 * Ties the voice start helpers to the family table and checks who owns a voice's family state. One
 * test starts each sound, asks family::of for the kind of the resulting voice and compares it with
 * the expected row. The other starts pairs of voices of the same family, then provokes a refused
 * start and reads the sounding voices again. Both need a prepared engine and reach voices through
 * the slot that slot_of gives for their id.
 */
#include "dsp/engine/src/family.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "test-support/src/engine/engine_voices.h"

namespace vorn_dsp::engine_test {
namespace {

TEST(EngineFamily, EveryStartRendersThroughItsFamilysRow) {
  struct Case {
    Sound sound;
    family::Kind kind;
  };
  const Case cases[] = {
      {Sound::Sine, family::Kind::Modal},
      {Sound::Saw, family::Kind::Modal},
      {Sound::Square, family::Kind::Modal},
      {Sound::Ladder, family::Kind::Modal},
      {Sound::Rhodes, family::Kind::Rhodes},
      {Sound::Ice, family::Kind::Ice},
      {Sound::Organ, family::Kind::Organ},
      {Sound::OrganDestination, family::Kind::Organ},
      {Sound::Resonator, family::Kind::ResonatorPiano},
      {Sound::Drum, family::Kind::Percussion},
      {Sound::DrumSample, family::Kind::Percussion},
      {Sound::Piano, family::Kind::Piano},
      {Sound::Bowed, family::Kind::Bowed},
      {Sound::Partials, family::Kind::Partials},
  };
  // A sound added to the enum count without a case here stops the build instead of going untested.
  static_assert(std::size(cases) == sound_count);
  auto e = engine_fixture::make_engine();
  ASSERT_TRUE(prepare_engine(*e).ok());
  std::set<family::Kind> seen;
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    // Destination voices may only use tracks that have a destination, so this sound goes on track
    // 0.
    const std::uint64_t track = c.sound == Sound::OrganDestination ? 0 : 1;
    ASSERT_EQ(start_of(c.sound)(*e, id, sound_note(c.sound, 0), 0.001, track, home_bus(c.sound), 0.8), status_success)
        << sound_name(c.sound);
    // Looks up the id just started and then advances it, so the next case starts under a new id.
    const auto slot = e->slot_of(id++);
    ASSERT_TRUE(slot);
    const family::Kind kind = family::of(e->voice(*slot));
    EXPECT_EQ(kind, c.kind) << sound_name(c.sound) << " renders as " << family::row(kind).name;
    seen.insert(kind);
  }
  // Several sounds share a kind, for example the four plain waveforms are all Modal, so the 14
  // cases fold into 9 kinds. A table row that no start reaches makes the count larger and fails
  // here.
  EXPECT_EQ(seen.size(), family::count) << "every row has a start";
  for (const family::Row& row : family::table) {
    EXPECT_NE(row.name, nullptr);
    EXPECT_NE(row.frame, nullptr) << row.name;
    EXPECT_NE(row.block, nullptr) << row.name;
    EXPECT_NE(row.cost, nullptr) << row.name;
  }
}

// Admission builds a voice's family state aside and moves it into the
// chosen slot's own pool entry: no two voices share one, and a start refused
// after its state was built leaves every sounding voice's state as it was.
TEST(EngineFamily, EachSlotKeepsItsOwnFamilyState) {
  auto e = engine_fixture::make_engine();
  ASSERT_TRUE(prepare_engine(*e).ok());
  // Each pair shares a family, track and bus but differs in note and onset, so state shared
  // between the two would show as one onset overwriting the other.
  ASSERT_EQ(start_tine(*e, 1, 60.0, 0.0, 0, tine_bus, 0.8), status_success);
  ASSERT_EQ(start_tine(*e, 2, 64.0, 0.01, 0, tine_bus, 0.5), status_success);
  ASSERT_EQ(start_strings(*e, 3, 55.0, 0.0, 0, strings_bus, 0.8), status_success);
  ASSERT_EQ(start_strings(*e, 4, 57.0, 0.02, 0, strings_bus, 0.8), status_success);
  const ModalVoice& a = e->voice(*e->slot_of(1));
  const ModalVoice& b = e->voice(*e->slot_of(2));
  const ModalVoice& c = e->voice(*e->slot_of(3));
  const ModalVoice& d = e->voice(*e->slot_of(4));
  ASSERT_TRUE(a.tine && b.tine && c.strings && d.strings);
  EXPECT_NE(a.tine, b.tine);
  EXPECT_NE(c.strings, d.strings);
  // Exact comparison is fine here, because the onset should be stored as it was given and not
  // recomputed.
  EXPECT_EQ(a.tine->state.onset, 0.0);
  EXPECT_EQ(b.tine->state.onset, 0.01);

  // A tine voice whose modulators disagree with its bus's scope is built,
  // then refused.
  rhodes::TineProfile other = tine_profile();
  other.modulators = voice_fixture::one_modulator(3.0f, 0.001f);
  EXPECT_EQ(vorn_dsp::to_status(e->start_tine(5, params(67.0, 0.05, 0.8), other, vorn_base::TrackIndex{0}, tine_bus)), to_status(Error::InvalidParameter));
  // The refused voice asked for onset 0.05, so finding that value in either entry would mean its
  // state had been moved in before the refusal.
  EXPECT_EQ(a.tine->state.onset, 0.0);
  EXPECT_EQ(b.tine->state.onset, 0.01);
  // The refused profile differed in its modulators, so they are compared as well as the onset.
  EXPECT_TRUE(scope::same_modulators(a.tine->state.profile.modulators.modulators,
                                     tine_profile().modulators.modulators));
}

}  // namespace
}  // namespace vorn_dsp::engine_test
