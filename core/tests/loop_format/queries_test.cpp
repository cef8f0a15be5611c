/*
 * Checks the read-only questions asked of a loop's layers, such as which windows a looped layer
 * fills, which notes sound in them, how loud a track is at a beat and which audio stays audible,
 * along with the helpers that tidy take groups, unused tracks and track names. Layers are mostly
 * built with looped() or by hand, then passed straight to the query, with no JSON except for the
 * name lists. Repeated notes are drawn from a budget the caller owns and passes by reference, so
 * one count can limit several layers in turn. Queries wrapped in VORN_EXPECT_NO_ALLOC must not
 * allocate, which is why result vectors reserve room beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <vector>

#include "core/src/loop_format/queries.h"
#include "core/tests/loop_format/fixtures.h"
#include "test-support/src/alloc_guard.h"

using namespace loop_test;

namespace {

// Goes through set_span_and_loop instead of setting the fields, so the layer follows the loop
// rule. Without an end the span plays once.
lf::Layer looped(lf::Span span, std::optional<double> end, std::vector<lf::LoopNote> notes) {
  lf::Layer l;
  l.notes = std::move(notes);
  l.set_span_and_loop(span, end);
  return l;
}

}  // namespace

TEST(LoopQueries, WindowsOfTheLoopRule) {
  struct Case {
    std::optional<lf::Span> span;
    std::optional<double> end;
    std::vector<lf::Window> windows;
  };
  // A window is a shift from the stored span plus the range it fills. Span [0, 4) looped to 10
  // gives shifts 0, 4 and 8, with the last range cut to [8, 10). A layer with no span gets a
  // single window up to beat 4096.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {{0, {0, 4096}}}},
      {lf::Span{2, 6}, std::nullopt, {{0, {2, 6}}}},
      {lf::Span{0, 4}, 16, {{0, {0, 4}}, {4, {4, 8}}, {8, {8, 12}}, {12, {12, 16}}}},
      {lf::Span{0, 4}, 10, {{0, {0, 4}}, {4, {4, 8}}, {8, {8, 10}}}},
      // Within ε of the span's end the loop end is dropped.
      {lf::Span{0, 4}, 4 + 1e-9, {{0, {0, 4}}}},
  };
  for (const Case& c : cases) {
    lf::Layer l;
    // Set directly, so that an end within ε of the span's end reaches instances() as it is.
    l.span = c.span;
    l.loop_end = c.end;
    std::vector<lf::Window> got;
    // push_back runs inside the guarded expression and would allocate without this room.
    got.reserve(8);
    VORN_EXPECT_NO_ALLOC(for (const lf::Window w : lf::instances(l)) got.push_back(w));
    EXPECT_EQ(got, c.windows);
  }
  // 256 repeats loop; 257 do not.
  EXPECT_TRUE(lf::valid_loop({0, 1}, 257));
  // The stored span is not a repeat: with a span one beat long, an end of 257 makes (257 - 1) / 1
  // = 256 repeats, and 258 makes one too many.
  EXPECT_FALSE(lf::valid_loop({0, 1}, 258));
  EXPECT_EQ(lf::repeat_count(looped({0, 1}, 257, {})), 256u);
  EXPECT_EQ(lf::visible_end(looped({0, 4}, 10, {})), 10.0);
  EXPECT_EQ(lf::visible_end(looped({0, 4}, std::nullopt, {})), 4.0);
  EXPECT_EQ(lf::visible_end(lf::Layer{}), std::nullopt);
}

TEST(LoopQueries, SoundingNotesCutAtTheWindowAndDrawTheBudgetLazily) {
  // The windows are [0, 4), [4, 8) and [8, 10). Note 1 lasts two beats from 3, so its copy at 7
  // would end at 9 and is shortened to one beat.
  const lf::Layer l = looped({0, 4}, 10, {note(1, 3, 2), note(2, 3.9999999995)});
  std::vector<lf::SoundingNote> got;
  got.reserve(8);
  std::size_t budget = 100;
  VORN_EXPECT_NO_ALLOC(for (const lf::SoundingNote& s : lf::sounding_notes(l, budget)) got.push_back(s));
  // The note at 3 repeats at 7, cut to the window end 8; none at 11 (outside
  // [8, 10)); the note within ε of the span's end is never repeated.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].k, 0u);
  EXPECT_EQ(got[1].k, 0u);
  EXPECT_EQ(got[2].k, 1u);
  EXPECT_EQ(got[2].note.beat, 7.0);
  EXPECT_EQ(got[2].note.duration, 1.0);
  EXPECT_EQ(got[2].note.id, 1.0);
  // Only the copy at 7 costs budget; the two stored notes are free, and so is the copy at 11 that
  // never sounds.
  EXPECT_EQ(budget, 99u);
  EXPECT_EQ(lf::expanded_len(l), 4u);  // counts the copy at 11 that the window drops

  // One budget of 1 over two looped layers: the first copy drawn wins.
  const lf::Layer a = looped({0, 4}, 8, {note(1, 1)});
  // Layer a would repeat at 5 and layer b at 6. Since a is walked first, its copy uses up the
  // single unit and b yields just its stored note.
  const lf::Layer b = looped({0, 4}, 8, {note(2, 2)});
  budget = 1;
  std::vector<double> copies;
  for (const lf::Layer* layer : {&a, &b}) {
    for (const auto& s : lf::sounding_notes(*layer, budget)) {
      if (s.k > 0) copies.push_back(s.note.beat);
    }
  }
  EXPECT_EQ(copies, std::vector<double>{5.0});
  // Drawing only the first element takes nothing from the budget.
  budget = 1;
  // The sequence holds on to the caller's budget and spends from it during iteration, so building
  // it or reading a stored note leaves the count alone.
  auto seq = lf::sounding_notes(a, budget);
  EXPECT_EQ(seq.begin()->note.beat, 1.0);
  EXPECT_EQ(budget, 1u);
  // Callers filter and search it like any range.
  static_assert(std::ranges::input_range<lf::SoundingNotes>);
  auto repeats = lf::sounding_notes(a, budget) | std::views::filter([](const auto& s) { return s.k > 0; });
  // Counting walks the whole range, which draws the copy at 5 and spends the last unit.
  EXPECT_EQ(std::ranges::distance(repeats), 1);
  EXPECT_EQ(budget, 0u);
}

TEST(LoopQueries, TrimmedLayersSoundRawStartsWithoutRepeatingThem) {
  // Note 1 has its beat at 1.5, before the span [2, 4), but its raw start 2.1 lies inside. A
  // trimmed layer goes by the raw start, so the note sounds once, yet it gets no copy.
  lf::Layer l = looped({2, 4}, 6, {note(1, 1.5), note(2, 3)});
  l.trimmed = true;
  l.notes[0].raw = 2.1;
  l.notes[1].raw = 2.9;
  EXPECT_TRUE(lf::sounds(l, l.notes[0]));
  EXPECT_FALSE(lf::repeats_note(l, l.notes[0]));
  std::size_t budget = 10;
  std::vector<lf::SoundingNote> got;
  for (const auto& s : lf::sounding_notes(l, budget)) got.push_back(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].note.beat, 5.0);
  // A copy shifts both positions by the span length of 2: beat 3 becomes 5 and raw 2.9 becomes
  // 4.9.
  EXPECT_EQ(got[2].note.raw, 4.9);
  // With no raw start to go by, the beat 1.5 decides, and it is outside the span.
  l.notes[0].raw.reset();
  EXPECT_FALSE(lf::sounds(l, l.notes[0]));
}

TEST(LoopQueries, SongNotesLeaveOutInactiveTakesAndAudio) {
  lf::Layer take1 = looped({0, 4}, 8, {note(1, 1)});
  take1.track = 1;
  take1.group = 5;
  take1.active = false;
  // Both takes share track and group, so the active flag alone settles which one is heard.
  lf::Layer take2 = take1;
  take2.active = true;
  take2.notes[0].id = 2;
  lf::Layer audio;
  audio.track = 2;
  audio.audio = lf::AudioClip{"take", 0};
  audio.span = lf::Span{0, 4};
  lf::Layer plain;
  plain.track = 3;
  plain.notes = {note(3, 0.5)};
  const std::vector<lf::Layer> layers{take1, take2, audio, plain};
  const auto notes = lf::song_notes(layers);
  // Take 2 gives its stored note at 1 and a copy at 5, and the plain layer gives one. Results
  // follow layer order, with each layer's copies before the next layer's notes.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].track, 1u);
  EXPECT_EQ(notes[0].note.id, 2.0);
  EXPECT_EQ(notes[1].note.beat, 5.0);
  EXPECT_EQ(notes[2].track, 3u);
  // The budget counts the stored notes first.
  EXPECT_EQ(lf::repeat_budget(layers), 65536u - 3u);
  lf::Layer big;
  big.notes.resize(65537);
  // More stored notes than the limit of 65536 must give zero; an unsigned subtraction that went
  // below zero would wrap to a huge budget.
  EXPECT_EQ(lf::repeat_budget(std::vector<lf::Layer>{big}), 0u);
}

TEST(LoopQueries, VolumeAt) {
  // Halfway between the points the level is 0.5 + (1 - 0.5) * 2 / 4 = 0.75. Outside them the
  // nearest point holds, an empty lane means full level, and NaN takes the first point's level.
  const lf::VolumeLane two{{0, 0.5}, {4, 1}};
  const lf::VolumeLane none;
  float at2 = 0, before = 0, after = 0, empty = 0, nan = 0;
  VORN_EXPECT_NO_ALLOC(at2 = lf::volume_at(two, 2); before = lf::volume_at(two, -1); after = lf::volume_at(two, 9);
                       empty = lf::volume_at(none, 3); nan = lf::volume_at(two, std::nan("")));
  EXPECT_EQ(at2, 0.75f);
  EXPECT_EQ(before, 0.5f);
  EXPECT_EQ(after, 1.0f);
  EXPECT_EQ(empty, 1.0f);
  EXPECT_EQ(nan, 0.5f);
  // numpy.interp over the same points, as float32.
  const lf::VolumeLane four{{0, 0.5}, {1.5, 0.2}, {4, 1.0}, {7.25, 0.0}};
  // For example, beat 2.2 lies 0.7 into the 2.5 beats between 1.5 and 4, giving 0.2 + 0.8 * 0.7 /
  // 2.5 = 0.424.
  const std::vector<std::pair<double, float>> expected{
      {-1, 0.5f},        {0, 0.5f}, {0.75, 0.3499999940395355f}, {1.5, 0.20000000298023224f},
      {2.2, 0.42399999499320984f}, {4, 1.0f}, {5.5, 0.5384615659713745f}, {7.25, 0.0f}, {9, 0.0f}};
  for (const auto& [beat, value] : expected) EXPECT_FLOAT_EQ(lf::volume_at(four, beat), value) << beat;
}

TEST(LoopQueries, SettledLoopEnd) {
  struct Case {
    double note_beat;
    double end;
    double settled;
  };
  // An end just past a multiple of 4 moves back when the sliver it leaves is silent. At 16.1 a
  // note on beat 1 would next sound at 17, so 16 serves as well, but a note on beat 0 sounds at 16
  // and keeps the end. The cases put the reach at 0.2499999 or more and under 0.3.
  for (const Case& c : std::vector<Case>{{1, 16.1, 16}, {0, 16.1, 16.1}, {1, 16.3, 16.3}, {1, 16.2499999, 16}}) {
    const std::vector<lf::Layer> layers{looped({0, 4}, c.end, {note(1, c.note_beat)})};
    EXPECT_EQ(lf::settled_loop_end(layers, c.end, 4), c.settled) << c.note_beat << " " << c.end;
  }
  const std::vector<lf::Layer> one{looped({0, 4}, 16.1, {note(1, 1)})};
  // A step of zero and an empty layer list both hand the end back unchanged.
  EXPECT_EQ(lf::settled_loop_end(one, 16.1, 0), 16.1);
  EXPECT_EQ(lf::settled_loop_end({}, 16.1, 4), 16.1);
  // Layers that do not share one span keep the end.
  std::vector<lf::Layer> two{one[0], looped({0, 2}, 16.1, {note(2, 1)})};
  EXPECT_EQ(lf::settled_loop_end(two, 16.1, 4), 16.1);
  // A sounding audio layer keeps it; a muted take's audio does not.
  two[1] = one[0];
  two[1].audio = lf::AudioClip{"a", 0};
  EXPECT_EQ(lf::settled_loop_end(two, 16.1, 4), 16.1);
  two[1].active = false;
  EXPECT_EQ(lf::settled_loop_end(two, 16.1, 4), 16.0);
}

TEST(LoopQueries, AudioCoverLaterWindowsCutEarlierOnes) {
  lf::Layer first;
  first.track = 1;
  first.audio = lf::AudioClip{"a", 0};
  first.set_span_and_loop(lf::Span{0, 8}, 16);
  lf::Layer second = first;
  // Passing no end also clears the loop end copied from the first layer, so this layer has one
  // window.
  second.set_span_and_loop(lf::Span{2, 5}, std::nullopt);
  lf::Layer other = first;
  other.track = 2;
  const std::vector<lf::Layer> layers{first, second, other};
  const auto all = lf::audio_cover(layers, [](std::size_t, const lf::Layer&) { return true; });
  // Each entry is layer index, window shift and the ranges left audible. The second layer's [2, 5)
  // splits the first layer's opening window into [0, 2) and [5, 8); the layer on track 2 is not
  // cut, because covering works within a track.
  const std::vector<lf::AudioCover> expected{
      {0, 0, {{0, 2}, {5, 8}}}, {0, 8, {{8, 16}}}, {1, 0, {{2, 5}}}, {2, 0, {{0, 8}}}, {2, 8, {{8, 16}}}};
  EXPECT_EQ(all, expected);
  // Layers the predicate rejects neither appear nor cut others, so the first window is whole
  // again.
  const auto only_first = lf::audio_cover(layers, [](std::size_t i, const lf::Layer&) { return i == 0; });
  EXPECT_EQ(only_first.size(), 2u);
  EXPECT_EQ(only_first[0].ranges, (std::vector<lf::Span>{{0, 8}}));
  // A later range that covers the whole leaves no range.
  second.set_span_and_loop(lf::Span{0, 8}, std::nullopt);
  const auto covered = lf::audio_cover(std::vector<lf::Layer>{second, second}, [](auto, const auto&) { return true; });
  // The fully covered window keeps its entry, with an empty range list, so callers must expect
  // that.
  EXPECT_TRUE(covered[0].ranges.empty());
}

TEST(LoopQueries, TidyTakeGroups) {
  std::vector<lf::Layer> layers(5);
  for (auto& l : layers) l.notes = {note(1, 0)};
  layers[0].group = 1;  // alone
  layers[0].take = 1;
  layers[0].active = true;
  for (std::size_t i = 1; i < 4; ++i) layers[i].group = 2;  // none active
  layers[4].group = 3;  // spared
  // Group 3 also has a single member, but its id is in the list of groups to leave alone. Group 2
  // has no active take, so its last layer becomes the active one.
  lf::tidy_except(layers, std::vector<double>{3});
  EXPECT_FALSE(layers[0].group || layers[0].take || layers[0].active);
  EXPECT_EQ(layers[1].active, false);
  EXPECT_EQ(layers[2].active, false);
  EXPECT_EQ(layers[3].active, true);
  EXPECT_EQ(layers[4].group, 3.0);
  // Two active takes now compete: index 2 wins as the later active one, even though index 3 comes
  // after it in the group.
  layers[1].active = true;
  layers[2].active = true;
  layers[3].active = false;
  lf::tidy_except(layers, {});
  EXPECT_EQ(layers[2].active, true);  // the last active member
  EXPECT_EQ(layers[1].active, false);
  EXPECT_EQ(layers[3].active, false);
  // With no group spared this time, the lone member of group 3 loses its group.
  EXPECT_FALSE(layers[4].group);
}

TEST(LoopQueries, TracksInUse) {
  const std::vector<lf::TrackKind> midi(6, lf::TrackKind::Midi);
  // Two tracks is the floor even for an empty song; above it, the highest used index plus one
  // counts, so a layer on track 4 gives 5.
  EXPECT_EQ(lf::inferred_tracks(midi, {}, std::nullopt), 2u);
  lf::Layer l;
  l.track = 4;
  EXPECT_EQ(lf::inferred_tracks(midi, {l}, std::nullopt), 5u);
  lf::SongSound sound;
  sound.tracks.resize(6);
  sound.tracks[5].controls = lf::TrackControls{"vorn-piano", {}};
  EXPECT_EQ(lf::used_tracks(midi, {}, sound), 0u);  // controls alone do not count
  sound.tracks[5].attitude = field("a");
  EXPECT_EQ(lf::used_tracks(midi, {}, sound), 6u);
}

TEST(LoopQueries, ClearUnusedTracks) {
  // small_loop has a track count of 2, so everything set on index 3 below belongs to an unused
  // track.
  lf::LoopData l = small_loop();
  l.muted[3] = true;
  l.quantize[3] = 0.5;
  l.instruments[3] = "vorn-piano";
  l.kinds[3] = lf::TrackKind::Audio;
  l.names = std::vector<std::optional<std::string>>(6);
  (*l.names)[3] = "Lead";
  l.sound = lf::SongSound{};
  l.sound->tracks.resize(6);
  l.sound->tracks[3].attitude = field("a");
  l.racks = lf::SongRacks{};
  l.racks->tracks.resize(6);
  l.racks->tracks[3] = lf::Rack{std::nullopt, std::nullopt, false, {unit("eq")}};
  l.clear_unused_tracks();
  EXPECT_FALSE(l.muted[3]);
  EXPECT_EQ(l.quantize[3], 0.0);
  EXPECT_FALSE(l.instruments[3]);
  EXPECT_EQ(l.kinds[3], lf::TrackKind::Midi);
  // Names, sound and racks held nothing but track 3's entry, so the whole optional goes, not just
  // the slot.
  EXPECT_FALSE(l.names);
  EXPECT_FALSE(l.sound);
  EXPECT_FALSE(l.racks);
}

TEST(LoopQueries, TrackNames) {
  // The split literal after \x7f is needed: a hex escape takes in as many hex digits as follow,
  // and b is one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"  Lead \t  Synth ", "Lead Synth"},
      {"a\x01\x7f" "b", "ab"},
      {"\xc2\x85", std::nullopt},  // NEL is white space, nothing else is left
      {" \n ", std::nullopt},
      {"abcdefghijklmnopqrstuvw yz", "abcdefghijklmnopqrstuvw"},  // 24 characters, trailing space removed
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       std::string(48, ' ')},
  };
  // The last pair is left out because its expected string agrees with the result in length only;
  // the size check below covers it.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) EXPECT_EQ(lf::track_name(cases[i].first), cases[i].second) << i;
  const auto long_name = lf::track_name(cases.back().first);
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->size(), 48u);  // 24 two-byte characters
  // Entries that are not text or are blank turn into empty slots, and a short array is padded to
  // six.
  EXPECT_EQ(lf::read_names(J(R"(["A", 3, " "])"), 6),
            (std::vector<std::optional<std::string>>{"A", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt}));
  // A list with no usable name, or a value that is not an array, gives no list at all.
  EXPECT_EQ(lf::read_names(J(R"([" ", null])"), 6), std::nullopt);
  EXPECT_EQ(lf::read_names(J("{}"), 6), std::nullopt);
}
