// Repeated strikes of the same keys on the pianos, as a player repeats,
// trills and re-strikes chords: each phrase renders, and the old strikes
// folded into the new ones never build up.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "test-support/src/repeated_phrases.h"

namespace lab = vorn_instrument_lab;
using lab::phrase::Note;
using lab::render::Definition;

namespace {

// The definition the tool server plays for an id: the old piano ids migrate
// to the stock piano.
Definition played(const std::string& id) {
  if (auto migrated = lab::render::migrated_piano(id)) return Definition{std::move(*migrated)};
  auto d = Definition::from_arg(id);
  VORN_INVARIANT(d.has_value(), "a shipped id");
  return std::move(*d);
}

using Repeat = vorn_test::phrases::Repeat<Note>;

Repeat repeat(std::size_t which) { return vorn_test::phrases::repeat<Note>(which); }

class RepeatedOnPiano : public testing::TestWithParam<std::tuple<const char*, std::size_t>> {};

TEST_P(RepeatedOnPiano, RendersWithoutBuildingUp) {
  const auto [id, which] = GetParam();
  const Definition d = played(id);
  const Repeat r = repeat(which);
  const auto single = lab::render_phrase(d, lab_test::notes({r.notes.front()}), {});
  ASSERT_TRUE(single) << single.error();
  const auto rendered = lab::render_phrase(d, lab_test::notes(r.notes), {});
  ASSERT_TRUE(rendered) << r.name << ": " << rendered.error();
  EXPECT_EQ(rendered->report.refused_notes, 0u) << r.name;
  // Repeats ring together, but a key struck again sounds about as loud as
  // once: never the runaway of strikes scaled onto each other.
  EXPECT_LT(lab_test::peak(rendered->audio.left), 4.0f * lab_test::peak(single->audio.left)) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Pianos, RepeatedOnPiano,
                         testing::Combine(testing::Values("vorn-piano", "piano", "lofi", "bedroom-felt"),
                                          testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2})));

// An arpeggio over seven keys with the pedal held throughout: far more
// strikes than the renderer has voices, though only seven keys sound.
lab::phrase::Phrase pedalled(std::size_t count) {
  constexpr double keys[] = {48.0, 55.0, 60.0, 64.0, 67.0, 72.0, 76.0};
  std::vector<Note> list;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t step = i % 12;
    list.push_back(Note{keys[step < 7 ? step : 12 - step], 0.7, static_cast<double>(i) / 16.0, 0.05});
  }
  auto p = lab_test::notes(std::move(list));
  p.pedal.push_back(lab::phrase::Pedal{0.0, static_cast<double>(count) / 16.0 + 0.1});
  return p;
}

TEST(RepeatedNotes, PedalledArpeggioRendersWithinTheVoices) {
  // The piano folds each re-strike into the new one and gives the folded
  // voice back: a key holds at most a leader and a follower yet to fold.
  const auto piano = lab::render_phrase(played("vorn-piano"), pedalled(112), {});
  ASSERT_TRUE(piano) << piano.error();
  EXPECT_LE(piano->report.most_voices, 14u);
  // Glass keeps every strike ringing: once the voices are all in use, the
  // oldest released one makes room, and the last strikes still sound.
  const auto glass = lab::render_phrase(lab_test::glass, pedalled(112), {});
  ASSERT_TRUE(glass) << glass.error();
  EXPECT_EQ(glass->report.most_voices, 96u);
  EXPECT_EQ(glass->report.refused_notes, 0u);
  const std::size_t last = static_cast<std::size_t>(111.0 / 16.0 * glass->audio.rate);
  const std::vector<float> end(glass->audio.left.begin() + static_cast<std::ptrdiff_t>(last), glass->audio.left.end());
  EXPECT_GT(lab_test::peak(end), 1e-2f);
}

}  // namespace
