/*
 * Checks the sound records as they cross between view and host. Actions go out through host_of()
 * and are compared by their printed text and their target; answers and snapshots come back through
 * own(). Most values are copied into the view's types, but the character list is converted into a
 * shared list that later snapshots of the same host list reuse.
 */
#include "native-window/src/view/convert/sound.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace view = vorn_native_window::view;
namespace panel = vorn_native_window::view::sound;
namespace sound_host = vorn_native_audio::control::sound;

// The text is the host's: each action reaches it with its target and field.
TEST(SoundRecords, ActionsReachTheHostWithTheirTargetAndField) {
  // Pairs an action with the one text that both the view's and the host's printer must give for
  // it.
  struct Case {
    panel::SoundAction action;
    std::string text;
  };
  // Track numbers print as they are stored, an absent optional prints as None, and fractions print
  // with six decimals, so 0.25 becomes 0.250000. Reset appears twice, once with only a field and
  // once with only a parameter id, to cover each side of its two optionals.
  const std::vector<Case> cases{
      {panel::action::Choose{panel::SoundTarget::track(1), panel::Field::Environment, "warm"},
       "Choose(Track(1), Environment, \"warm\")"},
      {panel::action::Choose{panel::SoundTarget::song(), panel::Field::Attitude, std::nullopt},
       "Choose(Song, Attitude, None)"},
      {panel::action::Own{panel::SoundTarget::track(5), panel::Field::Attitude}, "Own(Track(5), Attitude)"},
      {panel::action::Axes{panel::SoundTarget::track(0), panel::Field::Environment, 0.25, 1.0},
       "Axes(Track(0), Environment, 0.250000, 1.000000)"},
      {panel::action::Set{panel::SoundTarget::song(), "environment.room.size", 0.5},
       "Set(Song, \"environment.room.size\", 0.500000)"},
      {panel::action::Reset{panel::SoundTarget::track(2), std::nullopt, panel::Field::Environment},
       "Reset(Track(2), None, Environment)"},
      {panel::action::Reset{panel::SoundTarget::song(), "a.b", std::nullopt}, "Reset(Song, \"a.b\", None)"},
      {panel::action::Describe{panel::SoundTarget::track(3)}, "Describe(Track(3))"},
      {panel::action::Controls{panel::SoundTarget::track(4), {{"k1", 0.5}, {"pad_x", 1.0}}},
       "Controls(Track(4), [(\"k1\", 0.500000), (\"pad_x\", 1.000000)])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panel::text(c.action), c.text);
    // The view's text was checked first, so a failure here alone points to the conversion or the
    // host's printer.
    EXPECT_EQ(sound_host::text(view::host_of(c.action)), c.text);
    // The order must not matter: converting the action and then taking its target gives the same
    // result as taking the target and then converting it.
    EXPECT_EQ(sound_host::target_of(view::host_of(c.action)), view::host_of(panel::target_of(c.action))) << c.text;
  }
  EXPECT_EQ(panel::SoundTarget::track(2).text(), "Track(2)");
  EXPECT_EQ(panel::SoundTarget::song().text(), "Song");
}

TEST(SoundRecords, TheHostsAnswerKeepsItsFieldsAndParameters) {
  sound_host::SoundView answer;
  answer.target = sound_host::SoundTarget::track(4);
  answer.revision = 9;
  answer.generation = 2;
  answer.fields.push_back({.field = sound_host::Field::Environment,
                           .character = "hall",
                           .name = "Hall",
                           .description = "A room.",
                           .words = {"wide"},
                           .axes = {0.1, 0.2},
                           .home = {0.3, 0.4}});
  // Every value set here differs from the others of its kind, so a band read as an index, 2
  // against 7, would show.
  sound_host::ParameterView p;
  p.state.id = "environment.room.size";
  p.state.field = sound_host::Field::Environment;
  p.state.band = 2;
  p.state.index = 7;
  p.state.glide_seconds = 0.05;
  p.state.overridden = true;
  // The field's value lies beside the state, not inside it, and has to be carried over separately.
  p.field_value = 0.6;
  answer.parameters.push_back(p);

  const panel::SoundView v = view::own(answer);
  EXPECT_EQ(v.target, panel::SoundTarget::track(4));
  EXPECT_EQ(v.revision, 9u);
  EXPECT_EQ(v.generation, 2u);
  ASSERT_EQ(v.fields.size(), 1u);
  EXPECT_EQ(v.fields[0].field, panel::Field::Environment);
  EXPECT_EQ(v.fields[0].name, "Hall");
  EXPECT_EQ(v.fields[0].words, std::vector<std::string>{"wide"});
  EXPECT_EQ(v.fields[0].home, (panel::Axes{0.3, 0.4}));
  ASSERT_EQ(v.parameters.size(), 1u);
  EXPECT_EQ(v.parameters[0].state.field, panel::Field::Environment);
  EXPECT_EQ(v.parameters[0].state.band, 2u);
  EXPECT_EQ(v.parameters[0].state.index, 7u);
  EXPECT_EQ(v.parameters[0].state.glide_seconds, 0.05);
  EXPECT_TRUE(v.parameters[0].state.overridden);
  EXPECT_EQ(v.parameters[0].field_value, 0.6);
}

// The snapshot is published every tick: its characters are converted once
// per list the host makes, and every later snapshot shares that conversion.
TEST(SoundRecords, TheCharactersAreConvertedOncePerHostList) {
  sound_host::SoundSnapshot snapshot;
  snapshot.revision = 4;
  // One slot is filled in each array, at different positions, to show that values keep their
  // track's index.
  snapshot.track_generations[3] = 8;
  snapshot.instrument_fields[2] = sound_host::InstrumentFields{"harp", std::pair{0.25, 0.75}, std::nullopt};
  snapshot.characters = std::make_shared<const std::vector<sound_host::CharacterInfo>>(std::vector<sound_host::CharacterInfo>{
      {.id = "hall", .name = "Hall", .description = "", .words = {"far"}, .x = 0.2, .y = 0.9,
       .field = sound_host::Field::Environment, .shipped = true}});

  const panel::SoundSnapshot a = view::own(snapshot);
  const panel::SoundSnapshot b = view::own(snapshot);
  ASSERT_TRUE(a.characters);
  // An address comparison: both calls must return the one converted list, not two equal ones.
  EXPECT_EQ(a.characters, b.characters);
  ASSERT_EQ(a.characters->size(), 1u);
  EXPECT_EQ((*a.characters)[0], (panel::CharacterInfo{.id = "hall", .name = "Hall", .description = "", .words = {"far"},
                                                      .x = 0.2, .y = 0.9, .field = panel::Field::Environment,
                                                      .shipped = true}));
  EXPECT_EQ(a.revision, 4u);
  EXPECT_EQ(a.track_generations[3], 8u);
  EXPECT_EQ(a.instrument_fields[2], (panel::InstrumentFields{"harp", std::pair{0.25, 0.75}, std::nullopt}));

  // A new list from the host, even with equal contents, is a new conversion.
  snapshot.characters = std::make_shared<const std::vector<sound_host::CharacterInfo>>(*snapshot.characters);
  const panel::SoundSnapshot c = view::own(snapshot);
  // The snapshot a still owns the earlier conversion, so the new list cannot happen to occupy the
  // same address.
  EXPECT_NE(c.characters, a.characters);
  EXPECT_EQ(*c.characters, *a.characters);

  snapshot.characters = nullptr;
  // No list from the host gives no list in the view, not an empty one and not the last conversion.
  EXPECT_FALSE(view::own(snapshot).characters);
}

}  // namespace
