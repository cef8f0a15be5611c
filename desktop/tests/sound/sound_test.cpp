/*
 * Checks the path of a sound action from the page's JSON to the session's own action, and the
 * copies that go back to the page. `outcome` reads the JSON first and then applies the rules,
 * giving either the action's text or the refusal. The other tests build actions and snapshots
 * directly to check targets, the order of the checks and the copied fields.
 */
#include "desktop/src/sound/sound.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/src/json.h"

namespace {

namespace json = vorn_base::json;
namespace panel = vorn_native_window::view::sound;
using vorn_desktop_protocol::SoundAction;

// The session action's text, or the refusal.
std::string outcome(std::string_view page) {
  auto parsed = json::parse(page);
  EXPECT_TRUE(parsed) << page;
  // Reading checks the shape of the JSON and has to succeed here. A refusal under test comes from
  // `action` below.
  auto read = SoundAction::read(*parsed);
  EXPECT_TRUE(read) << page << ": " << read.error();
  auto made = vorn_desktop::sound::action(std::move(*read));
  if (!made) return made.error();
  return panel::text(*made);
}

TEST(SoundAction, ChecksInTheOrderThePageIsAnswered) {
  struct Case {
    std::string page;
    std::string expected;
  };
  // Tracks run from 0 to 5, so 6 is the first one refused. Nine controls are refused as a whole
  // before their names are looked at: "a" is unknown, yet the answer is not "Invalid control.",
  // which a single "k4" does get.
  const std::vector<Case> cases{
      {R"({"kind":"choose","track":6,"field":"attitude"})", "There is no such track."},
      {R"({"kind":"choose","track":5,"field":"attitude","character":"Warm"})", "Invalid character."},
      {R"({"kind":"choose","track":5,"field":"attitude","character":"9warm"})", "Invalid character."},
      {R"({"kind":"set","id":"ab","value":1})", "Invalid parameter."},
      {R"({"kind":"own","track":7,"field":"environment"})", "There is no such track."},
      {R"({"kind":"controls","track":2,"values":{"k1":0,"k2":0,"k3":0,"pad_x":0,"pad_y":0,"a":0,"b":0,"c":0,"d":0}})",
       "Invalid sound action."},
      {R"({"kind":"controls","track":2,"values":{"k4":0.5}})", "Invalid control."},
      {R"({"kind":"controls","track":6,"values":{"k1":0.5}})", "There is no such track."},
      {R"({"kind":"reset","id":"x"})", "Invalid parameter."},
      {R"({"kind":"describe","track":6})", "There is no such track."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.page), c.expected) << c.page;
}

TEST(SoundAction, AcceptedActionsNameTheirTarget) {
  // No character is a valid choice and stays empty in the result.
  auto choose = vorn_desktop::sound::action(SoundAction{SoundAction::Choose{5, {}, std::nullopt}});
  ASSERT_TRUE(choose);
  const auto& c = std::get<panel::action::Choose>(*choose);
  EXPECT_EQ(c.target, panel::SoundTarget::track(5));
  EXPECT_FALSE(c.character);
  // Digits, underscores and hyphens are accepted inside a character's name, but "9warm" above
  // shows that it cannot start with a digit.
  EXPECT_TRUE(vorn_desktop::sound::action(SoundAction{SoundAction::Choose{0, {}, "warm_2-a"}}));

  auto controls = vorn_desktop::sound::action(SoundAction{SoundAction::Controls{2, {{"pad_x", 0.3}, {"k1", 0.7}}}});
  ASSERT_TRUE(controls);
  const auto& k = std::get<panel::action::Controls>(*controls);
  EXPECT_EQ(k.target, panel::SoundTarget::track(2));
  ASSERT_EQ(k.values.size(), 2u);
  // The values were given as pad_x, then k1, and come out in the order of their names.
  EXPECT_EQ(k.values[0].first, "k1");
  EXPECT_EQ(k.values[1].first, "pad_x");

  // Without a track the target is the whole song.
  auto describe = vorn_desktop::sound::action(SoundAction{SoundAction::Describe{}});
  ASSERT_TRUE(describe);
  EXPECT_TRUE(std::get<panel::action::Describe>(*describe).target.is_song());
}

TEST(SoundAction, NumbersAreCheckedBeforeTheTrack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both the track, 9, and the first axis are wrong. The message is about the number, which shows
  // that it is checked first.
  auto axes = vorn_desktop::sound::action(SoundAction{SoundAction::Axes{9, {}, nan, 0.5}});
  ASSERT_FALSE(axes);
  EXPECT_EQ(axes.error(), "Invalid sound action.");
  // Dots and underscores are allowed in an id. Three characters are enough, while "ab" is refused
  // in the table above.
  EXPECT_TRUE(vorn_desktop::sound::id("a.b_c"));
  EXPECT_TRUE(vorn_desktop::sound::id("abc"));
  EXPECT_EQ(vorn_desktop::sound::target(6).error(), "There is no such track.");
}

TEST(SoundState, NamesThePolesAndCopiesTheSnapshot) {
  panel::SoundSnapshot snapshot;
  snapshot.revision = 3;
  snapshot.notice = "Gone.";
  // Only slot 2 is filled, and its second pair stays empty, so the checks below can tell copied
  // fields from absent ones.
  snapshot.instrument_fields[2] = panel::InstrumentFields{"harp", std::pair{0.25, 0.75}, std::nullopt};
  const auto page = vorn_desktop::sound::state(snapshot);
  EXPECT_EQ(page.revision, 3u);
  // The snapshot sets no pole names; the page's state adds them itself.
  EXPECT_EQ(page.poles.attitude, (std::array<std::string, 4>{"Clean", "Worn", "Gentle", "Pushed"}));
  EXPECT_EQ(page.poles.environment, (std::array<std::string, 4>{"Close", "Far", "Small", "Vast"}));
  EXPECT_EQ(page.instrument_fields[2].instrument, "harp");
  EXPECT_EQ(page.instrument_fields[2].attitude, (std::array<double, 2>{0.25, 0.75}));
  EXPECT_FALSE(page.instrument_fields[0].instrument);
  EXPECT_TRUE(page.characters.empty());
}

TEST(SoundDescription, NamesTheTrackAndCopiesFieldsAndParameters) {
  panel::SoundView song;
  song.revision = 12;
  song.generation = 3;
  const auto described = vorn_desktop::sound::description(song);
  // A view with no target set describes the song, so the page gets no track.
  EXPECT_FALSE(described.track);
  EXPECT_EQ(described.revision, 12u);
  // The view's `generation` reaches the page as `layout`.
  EXPECT_EQ(described.layout, 3u);

  panel::SoundView track;
  // Track 0 is the case most easily mistaken for no track; the page has to get the number 0.
  track.target = panel::SoundTarget::track(0);
  panel::FieldView field;
  field.field = panel::Field::Environment;
  field.character = "hall";
  field.axes = {0.25, 0.75};
  track.fields.push_back(field);
  panel::ParameterView parameter;
  parameter.state.id = "environment.room.size";
  parameter.state.field = panel::Field::Environment;
  parameter.state.band = 2;
  parameter.state.value = 0.4;
  parameter.state.overridden = true;
  // Differs from the parameter's own value of 0.4, so a mix-up of the two would show in the check
  // below.
  parameter.field_value = 0.3;
  track.parameters.push_back(parameter);
  const auto page = vorn_desktop::sound::description(track);
  EXPECT_EQ(page.track, 0);
  ASSERT_EQ(page.fields.size(), 1u);
  EXPECT_EQ(page.fields[0].field, vorn_desktop_protocol::SoundField::Environment);
  EXPECT_EQ(page.fields[0].character, "hall");
  EXPECT_EQ(page.fields[0].axes[1], 0.75);
  ASSERT_EQ(page.parameters.size(), 1u);
  EXPECT_EQ(page.parameters[0].id, "environment.room.size");
  EXPECT_EQ(page.parameters[0].band, 2u);
  EXPECT_EQ(page.parameters[0].field_value, 0.3);
  EXPECT_TRUE(page.parameters[0].overridden);
}

}  // namespace
