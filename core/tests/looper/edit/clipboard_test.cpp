// The region clipboard: the clip's rules, its JSON form, copying and pasting.
#include "base/src/json.h"
#include "core/src/looper/region_clip/clip.h"
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;
namespace rc = vorn_core::looper::region_clip;
namespace json = vorn_base::json;

// Builds a region with the remaining fields at their defaults: no loop end, group, take or audio,
// and not active. The tests set those one at a time, so a default that changed would shift what
// many of them check. The start, the end and the note beats all lie on one beat axis; a note's
// beat isn't counted from its region's start.
rc::ClipRegion region(double start, double end, std::vector<rc::RegionClipNote> notes, std::uint64_t track = 0) {
  rc::ClipRegion r;
  r.track = track;
  r.start = start;
  r.end = end;
  r.notes = std::move(notes);
  return r;
}

// The empty last field is the raw beat. It stays absent here, so a note built this way is written
// to JSON without a "raw" key.
rc::RegionClipNote clip_note(double beat, double duration = 1) { return rc::RegionClipNote{beat, duration, 60, 0.5, {}}; }

// The kind and the version 2 are the pair that valid() accepts. ValidityRules changes either of
// them and expects a refusal.
rc::Clip clip_of(std::vector<rc::ClipRegion> regions) { return rc::Clip{"vorn-regions", 2, std::move(regions)}; }

// Takes the region by value, so one base region can be put into several groups and takes within a
// test without being changed itself.
rc::ClipRegion grouped(rc::ClipRegion r, double group, double take, bool active) {
  r.group = group;
  r.take = take;
  r.active = active;
  return r;
}

TEST(RegionClip, ValidityRules) {
  const rc::ClipRegion one = region(0, 1, {clip_note(0)});
  // Every case gets a fresh copy of a clip that passes and changes one aspect of it, so a wrong
  // answer points at that single rule. The 6 is the number of tracks to check against, which
  // leaves 0 to 5 as valid track indexes.
  const auto with = [&](auto change) {
    rc::Clip c = clip_of({one});
    change(c);
    return rc::valid(c, 6);
  };
  // The unchanged clip has to pass, or the refusals below would prove nothing.
  EXPECT_TRUE(with([](rc::Clip&) {}));
  EXPECT_FALSE(with([](rc::Clip& c) { c.version = 1; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.version = 3; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.kind = "vorn-region"; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions.clear(); }));
  // The region still holds its note here. Notes together with audio are refused, neither of them
  // is refused by the next case, and audio alone passes after that.
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].audio = lf::AudioClip{"take-1", 0}; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].notes.clear(); }));
  EXPECT_TRUE(with([](rc::Clip& c) {
    c.regions[0].notes.clear();
    c.regions[0].audio = lf::AudioClip{"take_1", 0};
  }));
  // Beat 4096 is the last allowed end, and half a beat more is refused.
  EXPECT_TRUE(with([](rc::Clip& c) { c.regions[0].end = 4096; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].end = 4096.5; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].start = -0.5; }));
  // The region ends at 1. A loop end only a hair beyond that doesn't count as later, 257 is the
  // furthest one taken, and 257.5 is too far.
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].loop_end = 1 + 1e-10; }));
  EXPECT_TRUE(with([](rc::Clip& c) { c.regions[0].loop_end = 1 + 256; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].loop_end = 1 + 256.5; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].track = 6; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].notes[0].midi = 60.5; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].notes[0].midi = -1; }));
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].notes[0].velocity = 1.2; }));
  // A note may lie before its region, even before beat 0. The lower placement limit then makes up
  // for it when the clip is pasted.
  EXPECT_TRUE(with([](rc::Clip& c) { c.regions[0].notes[0].beat = -10; }));
  // A region outside a group can't be marked active, since that mark only has meaning among takes.
  EXPECT_FALSE(with([](rc::Clip& c) { c.regions[0].active = true; }));
  EXPECT_FALSE(with([&](rc::Clip& c) { c.regions = {grouped(one, 1, 1, true)}; })) << "a group of one";
  // Two active takes in one group are refused. The next case has a proper pair of takes but uses
  // group 0, which isn't accepted as a group number in a clip.
  EXPECT_FALSE(with([&](rc::Clip& c) { c.regions = {grouped(one, 1, 1, true), grouped(one, 1, 2, true)}; }));
  EXPECT_FALSE(with([&](rc::Clip& c) { c.regions = {grouped(one, 0, 1, true), grouped(one, 0, 2, false)}; }));
  // The smallest group that passes: the same nonzero group on both, different take numbers and one
  // active take. The case below removes one take number from just this pair and is refused.
  EXPECT_TRUE(with([&](rc::Clip& c) { c.regions = {grouped(one, 1, 1, true), grouped(one, 1, 2, false)}; }));
  EXPECT_FALSE(with([&](rc::Clip& c) {
    c.regions = {grouped(one, 1, 1, true), grouped(one, 1, 2, false)};
    c.regions[1].take.reset();
  }));
}

TEST(RegionClip, NoteTotalsCountOverAllRegions) {
  rc::Clip c = clip_of({region(0, 1, std::vector<rc::RegionClipNote>(40000, clip_note(0))),
                        region(0, 1, std::vector<rc::RegionClipNote>(25536, clip_note(0)))});
  // 40000 + 25536 = 65536 notes, exactly the most a clip may hold. One more note tips it over,
  // although the second region has only 25537 by itself, so the limit can't be checked region by
  // region.
  EXPECT_TRUE(rc::valid(c, 6));
  c.regions[1].notes.push_back(clip_note(0));
  EXPECT_FALSE(rc::valid(c, 6));
}

TEST(RegionClip, PlacementLimits) {
  // The limits are the smallest and largest shift in beats that keep the clip in range. The start
  // at 0 can't move down, and the end at 16 can move up by 4096 - 16 = 4080.
  EXPECT_EQ(rc::placement_limits(clip_of({region(0, 16, {clip_note(4)})})), (lf::Span{0, 4080}));
  const auto upper = rc::placement_limits(clip_of({region(4000, 4001, {clip_note(4000.99, 0.01)})}));
  ASSERT_TRUE(upper);
  // The latest beat for a note is 4095.98, which leaves room for the shortest duration of 0.02.
  // The note allows a shift of 94.99 and the region's end one of 95, so the note decides.
  EXPECT_DOUBLE_EQ(upper->second, 4095.98 - 4000.99);
  // The region itself could stay at 0, but its note at -10 has to come up to beat 0, so the
  // smallest shift is 10.
  EXPECT_EQ(rc::placement_limits(clip_of({region(0, 4, {clip_note(-10)})}))->first, 10);
  // A beat that isn't a number gives no limits at all, rather than limits that compare wrongly
  // later.
  EXPECT_FALSE(rc::placement_limits(clip_of({region(0, 4, {clip_note(std::nan(""))})})));
}

TEST(RegionClip, WrittenClipsReadBackEqualAndLeaveAbsentKeysOut) {
  rc::Clip c = clip_of({grouped(region(0, 4, {clip_note(1)}, 2), 3, 1, true), grouped(region(0, 4, {clip_note(2)}, 3), 3, 2, false),
                        region(4, 8, {})});
  // Sets an optional note field, so that the comparison at the end covers a present raw beat as
  // well as absent ones. The third region does the same for audio and a loop end.
  c.regions[0].notes[0].raw = 1.1;
  c.regions[2].notes.clear();
  c.regions[2].audio = lf::AudioClip{"take-7", 4};
  c.regions[2].loop_end = 12;
  const json::Value v = rc::to_value(c);
  // Beats, durations, pitches and velocities are written as floating numbers, even whole ones. The
  // version and the track must be integers, because reading refuses a version of 2.0.
  EXPECT_EQ(json::dump(v.at("regions").at(1).at("notes").at(0)), R"({"beat":2.0,"duration":1.0,"midi":60.0,"velocity":0.5})");
  EXPECT_EQ(json::dump(v.at("regions").at(0)).find("null"), std::string::npos);
  EXPECT_TRUE(json::is_integer(v.at("version")));
  EXPECT_TRUE(json::is_integer(v.at("regions").at(0).at("track")));
  const auto back = rc::read(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(rc::complete_from_value(v, 6), c);
  // With three tracks the indexes run from 0 to 2, so the second region's track 3 is out of range,
  // though the same value passed with six.
  EXPECT_FALSE(rc::complete_from_value(v, 3)) << "a region on track 3 of 3";
}

TEST(RegionClip, CompletingRefusesNullsAndArraysThatReadingTakes) {
  // Takes the parsed value without a check, so each text given to it has to be well-formed JSON.
  const auto parse = [](std::string_view text) { return *json::parse(text); };
  // The text stops inside the region object, so a case can add one more key before it closes the
  // brackets.
  const std::string base = R"({"kind":"vorn-regions","version":2,"regions":[{"track":0,"start":0,"end":1,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":0.5}])";
  EXPECT_TRUE(rc::complete_from_value(parse(base + "}]}"), 6));
  EXPECT_TRUE(rc::complete_from_value(parse(base + R"(,"extra":1}]})"), 6)) << "unknown keys are ignored";
  // An absent loopEnd is fine, a null one is not. The next case shows the same for a note's raw
  // beat.
  EXPECT_FALSE(rc::complete_from_value(parse(base + R"(,"loopEnd":null}]})"), 6));
  EXPECT_FALSE(rc::complete_from_value(parse(R"({"kind":"vorn-regions","version":2,"regions":[{"track":0,"start":0,"end":1,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":0.5,"raw":null}]}]})"), 6));
  // The same clip with each object written as an array of its values in field order. Plain reading
  // takes this form, completing insists on objects.
  const json::Value arrays = parse(R"(["vorn-regions",2,[[0,0,1,[[0,1,60,0.5]]]]])");
  EXPECT_TRUE(rc::read(arrays));
  EXPECT_FALSE(rc::complete_from_value(arrays, 6));
  // These fail in reading itself, before any check of the clip's rules: first a version written as
  // a floating number, then one of 256.
  EXPECT_FALSE(rc::read(parse(R"({"kind":"vorn-regions","version":2.0,"regions":[]})")));
  EXPECT_FALSE(rc::read(parse(R"({"kind":"vorn-regions","version":256,"regions":[]})")));
}

TEST(RegionCopy, GroupsAreCopiedWholeAndGroupZeroUngrouped) {
  Host host;
  lf::Layer zero = layer(2, {note(9, 8)}, lf::Span{8, 12});
  zero.group = 0;
  const lp::Looper looper = loaded(host, loop_with(16, {take(0, {note(1, 5)}, 5, 1, true, lf::Span{4, 8}),
                                                        take(1, {note(2, 6)}, 5, 2, false, lf::Span{4, 8}), zero}));
  // The layers are asked for out of order but come back in layer order. The beats move so that the
  // earliest start, 4, becomes 0, which turns the third layer's start of 8 into 4.
  const auto clip = as<R::Clip>(host.run(looper, C::RegionsCopy{{1, 0, 2}})).clip;
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->regions.size(), 3u);
  EXPECT_EQ(clip->regions[0].start, 0);
  EXPECT_EQ(clip->regions[1].track, 1u);
  EXPECT_EQ(clip->regions[2].start, 4);
  // Group 0 in a layer comes out as no group and no active mark. Copied as they stood, these
  // fields would break the clip's rules.
  EXPECT_FALSE(clip->regions[2].group);
  EXPECT_FALSE(clip->regions[2].active);
  const auto alone = as<R::Clip>(host.run(looper, C::RegionsCopy{{2}})).clip;
  EXPECT_TRUE(alone) << "a layer of group 0 copies as an ungrouped region";
  // Copying only reads the loop, so it files no undo step.
  EXPECT_TRUE(labels(looper).empty());
}

TEST(RegionCopy, ATrimmedLayerCopiesOnlyWhatSounds) {
  Host host;
  lf::Layer l = layer(0, {note(1, 7), note(2, 8), note(3, 11.5), note(4, 12)}, lf::Span{8, 12});
  l.trimmed = true;
  const lp::Looper looper = loaded(host, loop_with(16, {l}));
  const auto clip = as<R::Clip>(host.run(looper, C::RegionsCopy{{0}})).clip;
  ASSERT_TRUE(clip);
  // The span counts its start but not its end: the notes at 8 and 11.5 stay, those at 7 and 12 go.
  // Moved by the span's start of 8, the kept beats are 0 and 3.5.
  ASSERT_EQ(clip->regions[0].notes.size(), 2u);
  EXPECT_EQ(clip->regions[0].notes[0].beat, 0);
  EXPECT_EQ(clip->regions[0].notes[1].beat, 3.5);
}

// Fills the second field, the whole clip, and leaves the list of loose regions empty.
// LooseRegionsKeepTheirGoodNotes does the opposite.
lp::PastedClip complete(rc::Clip c) { return lp::PastedClip{{}, std::move(c)}; }

TEST(RegionPaste, APasteLandsWhereAllItsNotesFit) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  // Beat 2 is asked for, but the note at -3 needs a shift of at least 3, so the whole paste lands
  // at 3. The lowest track in the clip, 2, goes to the target track 0, and track 3 follows to 1.
  const auto pasted = as<R::Pasted>(host.run(looper, C::RegionsPaste{complete(clip_of({region(0, 4, {clip_note(-3)}, 2), region(0, 4, {clip_note(0)}, 3)})), 0.0, 2.0}));
  ASSERT_TRUE(pasted.indexes);
  EXPECT_EQ(*pasted.indexes, (std::vector<std::uint64_t>{1, 2}));
  auto s = looper.state().use();
  EXPECT_EQ(s->layers[1].notes[0].beat, 0);
  EXPECT_EQ(s->layers[1].span, (lf::Span{3, 7}));
  EXPECT_EQ(s->layers[1].track, 0);
  EXPECT_EQ(s->layers[2].track, 1);
  EXPECT_EQ(s->undo.back().label, "paste");
}

TEST(RegionPaste, ATakeGroupBecomesOneNewGroupAndAnswersItsActiveTake) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  // The group number the paste should use up. The clip's own group 9 isn't carried over, as it
  // could clash with a group already in the loop.
  const double before = looper.state().use()->next_group;
  const rc::Clip c = clip_of({grouped(region(0, 4, {clip_note(0)}), 9, 1, false), grouped(region(0, 4, {clip_note(1)}), 9, 2, true)});
  const auto pasted = as<R::Pasted>(host.run(looper, C::RegionsPaste{complete(c), std::nullopt, 4.0}));
  // Both takes become layers, at 1 and 2, but only the active one is answered.
  EXPECT_EQ(pasted.indexes, (std::vector<std::uint64_t>{2}));
  auto s = looper.state().use();
  EXPECT_EQ(s->next_group, before + 1);
  EXPECT_EQ(s->layers[1].group, before);
  EXPECT_EQ(s->layers[2].group, before);
}

TEST(RegionPaste, RefusedPastesLeaveNoTrace) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  looper.state().use()->kinds[1] = lf::TrackKind::Audio;
  const rc::Clip notes = clip_of({region(0, 4, {clip_note(0)})});
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, C::RegionsPaste{complete(notes), 1.0, 0.0})).indexes) << "notes on audio";
  // A region of 4 beats can start at 4092 at the latest. A paste beyond that is refused, not
  // pulled back, unlike one below the lower limit, which is moved up.
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, C::RegionsPaste{complete(notes), 0.0, 4093.0})).indexes) << "past the upper limit";
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, C::RegionsPaste{std::nullopt, 0.0, 0.0})).indexes);
  looper.state().use()->transport = lp::Transport::recording(lp::Pass::make(6, lp::PassStart::running(), 4));
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, C::RegionsPaste{complete(notes), 0.0, 0.0})).indexes);
  EXPECT_TRUE(labels(looper).empty());
}

TEST(RegionPaste, LooseRegionsKeepTheirGoodNotes) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  rc::PastedRegion r;
  // The first note's duration is raised to the shortest one, 0.02. The second has no duration and
  // the third a fractional pitch, so both are dropped. In a complete clip one bad note would
  // refuse the whole clip.
  r.notes = {clip_note(0, 0.001), clip_note(1, 0), rc::RegionClipNote{2, 1, 60.5, 0.5, {}}};
  lp::PastedClip loose{{r}, std::nullopt};
  EXPECT_EQ(as<R::Pasted>(host.run(looper, C::RegionsPaste{loose, 5.0, 17.0})).indexes, (std::vector<std::uint64_t>{1}));
  auto s = looper.state().use();
  ASSERT_EQ(s->layers[1].notes.size(), 1u);
  EXPECT_EQ(s->layers[1].notes[0].duration, 0.02);
  EXPECT_EQ(s->layers[1].track, 5);
  // The paste at 17 lies past the end at 16, so the loop grows to the next whole bar, 20.
  EXPECT_EQ(s->length, 20);
}

lp::Command keep(std::size_t track, const std::string& instrument) {
  return C::KeepPhrase{region(0, 4, {clip_note(0)}), track, 0, lp::instrument_id(instrument)};
}

TEST(RegionPaste, KeepingAPhraseOpensTheFirstUnusedTrack) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  {
    auto s = looper.state().use();
    // The one layer sits on track 0, yet two tracks are in use, so track 2 is the first unused one
    // and the only new track a phrase may open.
    ASSERT_EQ(s->tracks_in_use(), 2u);
    // A leftover name on an unused track, which must not show up once the track is opened.
    s->names[2] = "stale";
    s->sound = lf::SongSound{};
    s->sound->tracks.resize(6);
    // Gives track 0 controls of its own, so the comparison below can tell a copied sound from a
    // default one.
    s->sound->tracks[0].controls = lf::TrackControls{"glass", {}};
  }
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, keep(3, "organ"))).indexes) << "beyond the first unused track";
  EXPECT_EQ(as<R::Pasted>(host.run(looper, keep(2, "organ"))).indexes, (std::vector<std::uint64_t>{1}));
  auto s = looper.state().use();
  EXPECT_EQ(s->tracks_in_use(), 3u);
  EXPECT_FALSE(s->names[2]);
  EXPECT_EQ(s->instruments[2], lp::instrument_id("organ"));
  EXPECT_EQ(s->sound->tracks[2], s->sound->tracks[0]);
  // Keeping a phrase answers like a paste but has its own label in the history.
  EXPECT_EQ(s->undo.back().label, "recall");
}

TEST(RegionPaste, KeepingAPhraseRefusesABusyTrack) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, keep(0, "organ"))).indexes) << "a track holding a layer";
  looper.state().use()->end_set = true;
  // The phrase is 4 beats long. A length marked as set isn't stretched to fit it, so the phrase is
  // refused even on the empty track 1.
  looper.state().use()->length = 2;
  EXPECT_FALSE(as<R::Pasted>(host.run(looper, keep(1, "organ"))).indexes) << "past a length the user set";
  EXPECT_TRUE(labels(looper).empty());
}

}  // namespace
