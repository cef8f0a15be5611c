// Track edits: tracks in use, names, clearing, instrument, kind, rack, volume.
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;

// Builds a rack of the given size whose units have ids of their own, such as a0 and a1, so racks
// of different sizes never compare equal.
lf::Rack rack_of(std::size_t units, const std::string& id = "a") {
  lf::Rack r;
  for (std::size_t i = 0; i < units; ++i) {
    lf::RackUnit u;
    u.kind = "eq";
    u.id = id + std::to_string(i);
    r.units.push_back(u);
  }
  return r;
}

TEST(TrackEdits, AddingResetsTheNextSlotUntilAllAreInUse) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(8, {layer(0, {note(1, 0)}), layer(1, {note(2, 0)})}));
  // A name left in a slot does not put it in use: the add still takes slot 2, for 3 tracks in all,
  // and has to wipe the name so the new track does not inherit it.
  looper.state().use()->names[2] = "stale";
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::AddTrack{})).value);
  EXPECT_EQ(looper.state().use()->tracks_in_use(), 3u);
  EXPECT_FALSE(looper.state().use()->names[2]);
  // These asserts check only that each command finished without an error, not the flag it answers.
  // Three more tracks fill the 6 slots.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.run(looper, C::AddTrack{}));
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::AddTrack{})).value) << "6 of 6";
}

// Everything a track owns has to move with its layers. Removing track 1 drops its layer, and
// tracks 2 and 3 become 1 and 2, with the last slot left blank.
TEST(TrackEdits, RemovingATrackInTheMiddleMovesTheLaterOnesDown) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(8, {layer(0, {note(1, 0)}), layer(1, {note(2, 0)}),
                                                       layer(2, {note(3, 0)}), layer(3, {note(4, 0)})}));
  {
    auto s = looper.state().use();
    s->names[2] = "Two";
    s->muted[2] = true;
    s->quantize[2] = 0.5;
    s->instruments[2] = lp::instrument_id("organ");
    s->racks.tracks[2] = rack_of(1);
    s->racks.volume["track2"] = {{0, 0.5}};
    // Volume lanes are keyed by strip name, not by index, so the move has to rename them: the lane
    // of track2 replaces this one under track1, and the key track2 goes away.
    s->racks.volume["track1"] = {{0, 0.1}};
    s->names[3] = "Three";
  }
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RemoveTrackAt{1})).value);
  auto s = looper.state().use();
  EXPECT_EQ(s->tracks_in_use(), 3u);
  ASSERT_EQ(s->layers.size(), 3u);
  EXPECT_EQ(s->layers[1].track, 1);
  EXPECT_EQ(s->layers[2].track, 2);
  EXPECT_EQ(s->names[1], "Two");
  EXPECT_TRUE(s->muted[1]);
  EXPECT_EQ(s->quantize[1], 0.5);
  EXPECT_EQ(s->instruments[1], lp::instrument_id("organ"));
  EXPECT_TRUE(s->racks.tracks[1]);
  EXPECT_EQ(s->racks.volume.at("track1"), (lf::VolumeLane{{0, 0.5}}));
  EXPECT_FALSE(s->racks.volume.count("track2"));
  EXPECT_EQ(s->names[2], "Three");
  EXPECT_FALSE(s->names[3]);
  EXPECT_EQ(s->undo.back().label, "removeTrack");
}

TEST(TrackEdits, RemovalsThatCannotHappenAnswerFalse) {
  Host host;
  // Layers on tracks 0 and 2 put three tracks in use, the empty one between them included, so 3.0
  // is the first index past the end.
  const lp::Looper looper = loaded(host, loop_with(8, {layer(0, {note(1, 0)}), layer(2, {note(3, 0)})}));
  for (const double bad : {2.5, -1.0, 3.0, std::nan("")})
    EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RemoveTrackAt{bad})).value) << bad;
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RemoveTrackAt{2})).value) << "the last one in use";
  EXPECT_EQ(looper.state().use()->layers.size(), 1u);
  // The flags of these two removals are not read; they only bring the looper down to its last
  // track.
  ASSERT_TRUE(host.run(looper, C::RemoveTrack{}));
  ASSERT_TRUE(host.run(looper, C::RemoveTrack{}));
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RemoveTrack{})).value) << "one track stays";
}

// A name is tidied before it is compared: outer blanks go, inner runs of spaces and tabs become
// one space, and the rest is cut to 24 characters. A name of blanks alone clears the slot. Three
// of the four renames change something, hence three labels.
TEST(TrackEdits, NamesAreTidiedAndAnUnchangedNameIsNoStep) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RenameTrack{0, "  Lead \t  Line  "})).value);
  EXPECT_EQ(looper.state().use()->names[0], "Lead Line");
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RenameTrack{0, "Lead Line"})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RenameTrack{0, std::string(30, 'x')})).value);
  EXPECT_EQ(looper.state().use()->names[0], std::string(24, 'x'));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RenameTrack{0, "   "})).value);
  EXPECT_FALSE(looper.state().use()->names[0]);
  EXPECT_EQ(labels(looper).size(), 3u);
}

TEST(TrackEdits, ClearingTheOnlyTrackWithLayersEmptiesTheLoop) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  // Track 1 has no layers, so clearing it finishes without an error but adds no step.
  ASSERT_TRUE(host.run(looper, C::ClearTrack{1}));
  EXPECT_TRUE(labels(looper).empty());
  ASSERT_TRUE(host.run(looper, C::ClearTrack{0}));
  // Clearing the last layers empties the loop and still records its step.
  EXPECT_EQ(labels(looper), std::vector<std::string>{"clearTrack"});
  EXPECT_EQ(looper.state().use()->transport.tag, lp::Transport::Tag::Empty);
}

TEST(TrackEdits, AnOverlongInstrumentIdIsRefusedAndAnEmptyOneClears) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  const std::optional<lp::InstrumentId> organ = lp::instrument_id("organ");
  ASSERT_TRUE(host.run(looper, C::SetInstrument{0, organ}));
  EXPECT_EQ(looper.state().use()->instruments[0], organ);
  // The log is cleared after the first set, so whatever it holds below would come from the refused
  // id or from the repeated one; neither may cause an effect.
  host.log.clear();
  // The limit is 200 UTF-16 units: 201 leaves the organ in place, 200 is taken whole. No error is
  // answered for the longer one, so only the state shows the refusal.
  ASSERT_TRUE(host.run(looper, C::SetInstrument{0, lp::InstrumentId(201, u'x')}));
  ASSERT_TRUE(host.run(looper, C::SetInstrument{0, organ}));
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(looper.state().use()->instruments[0], organ);
  ASSERT_TRUE(host.run(looper, C::SetInstrument{0, lp::InstrumentId(200, u'x')}));
  EXPECT_EQ(looper.state().use()->instruments[0], lp::InstrumentId(200, u'x'));
  ASSERT_TRUE(host.run(looper, C::SetInstrument{0, lp::InstrumentId()}));
  EXPECT_FALSE(looper.state().use()->instruments[0]);
  // Instrument changes are not undo steps, not even the ones that took effect.
  EXPECT_TRUE(labels(looper).empty());
}

TEST(TrackEdits, AKindMustAgreeWithTheTracksLayers) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  // Track 0 holds a layer of notes, so it cannot turn to audio, while track 3 has no layers and
  // can. Asking for the kind a track already has answers true but causes no effect.
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::SetKind{0, lf::TrackKind::Audio})).value);
  host.log.clear();
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::SetKind{0, lf::TrackKind::Midi})).value);
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::SetKind{3, lf::TrackKind::Audio})).value);
  EXPECT_EQ(looper.state().use()->kinds[3], lf::TrackKind::Audio);
}

// The last field numbers the gesture. Both racks sent under 5 share one step, so a drag that sends
// many racks is undone at once; the first rack under 6 opens a second step. The refused rack of
// nine units adds none.
TEST(TrackEdits, OneGestureMakesOneRackStep) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  const auto strip = lf::RackStrip::for_track(0);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::Rack{strip, rack_of(9), 5})).value) << "nine units";
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::Rack{strip, rack_of(1), 5})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::Rack{strip, rack_of(2), 5})).value);
  EXPECT_EQ(labels(looper), std::vector<std::string>{"rack"});
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::Rack{strip, rack_of(3), 6})).value);
  EXPECT_EQ(labels(looper), (std::vector<std::string>{"rack", "rack"}));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::Rack{strip, lf::Rack{}, 6})).value) << "no units clears";
  EXPECT_FALSE(looper.state().use()->racks.tracks[0]);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::Rack{lf::RackStrip::for_track(4), rack_of(1), 7})).value);
  // A rack alone puts a track in use, and the count runs up to the highest such track: index 4
  // makes 5, though only track 0 has layers.
  EXPECT_EQ(looper.state().use()->tracks_in_use(), 5u);
}

TEST(TrackEdits, VolumeLanesAreCheckedAndAnEmptyListRemovesOne) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  const auto strip = lf::RackStrip::master();
  // In order: 513 points, a beat given twice, a level above 1, a level that is not a number, a
  // beat below 0. Each command finishes without an error, so only the missing steps show that the
  // lane was refused.
  const lf::VolumeLane refused[] = {lf::VolumeLane(513, {0, 0.5}), {{1, 0.5}, {1, 0.5}, {2, 0.5}}, {{0, 1.5}},
                                    {{0, std::nan("")}}, {{-1, 0.5}}};
  for (const lf::VolumeLane& lane : refused) ASSERT_TRUE(host.run(looper, C::Volume{strip, lane}));
  EXPECT_TRUE(labels(looper).empty());
  ASSERT_TRUE(host.run(looper, C::Volume{strip, {{0, 0.5}, {4, 1}}}));
  EXPECT_EQ(looper.state().use()->racks.volume.at("master").size(), 2u);
  ASSERT_TRUE(host.run(looper, C::Volume{strip, {}}));
  EXPECT_FALSE(looper.state().use()->racks.volume.count("master"));
  EXPECT_EQ(labels(looper), (std::vector<std::string>{"volume", "volume"}));
  // A looper with no loop loaded takes the command but keeps no lane.
  const lp::Looper empty = make_looper();
  ASSERT_TRUE(host.run(empty, C::Volume{strip, {{0, 0.5}}}));
  EXPECT_TRUE(empty.state().use()->racks.volume.empty());
}

// The sound's track list is cut to the looper's tracks, 9 to 6 here, before it is compared with
// the one held. Otherwise the same 9 tracks sent again would look new and cause effects. Like
// instruments, sounds add no undo step.
TEST(TrackEdits, ASoundIsFittedToTheTracksAndAnEmptyOneIsNone) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  lf::SongSound sound;
  sound.tracks.resize(9);
  sound.tracks[0].controls = lf::TrackControls{"glass", {}};
  ASSERT_TRUE(host.run(looper, C::SetSound{sound}));
  ASSERT_TRUE(looper.state().use()->sound);
  EXPECT_EQ(looper.state().use()->sound->tracks.size(), 6u);
  host.log.clear();
  ASSERT_TRUE(host.run(looper, C::SetSound{sound}));
  EXPECT_TRUE(host.log.empty()) << "the same sound again";
  ASSERT_TRUE(host.run(looper, C::SetSound{lf::SongSound{}}));
  EXPECT_FALSE(looper.state().use()->sound);
  EXPECT_TRUE(labels(looper).empty());
}

}  // namespace
