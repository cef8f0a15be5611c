/*
 * Feeds whole songs as JSON text to sanitize_with and checks which are refused, which are repaired
 * and what the repaired loop holds. Damage to the core, such as a bad note, span or track index,
 * refuses the song, while many faults in extras such as quantize steps, names or a single rack
 * cost just that part. The reader also works out the version from the content it kept, instead of
 * copying the stated one. Accepted loops are written and read again by expect_round_trip, so a
 * repair must settle in one pass and the writer must emit what the reader takes.
 */
#include <gtest/gtest.h>

#include "core/src/loop_format/sanitize.h"
#include "core/tests/loop_format/fixtures.h"

using namespace loop_test;

namespace {

// Six is the number of track slots, so valid track indices are 0 to 5. The audio flag tells the
// reader whether to accept the newer versions.
std::optional<lf::LoopData> read(std::string_view text, bool audio = true) {
  return lf::sanitize_with(J(text), 6, audio);
}

// The notes carry no ids, so the reader has to hand out one for each of them.
std::string notes_loop(std::size_t count) {
  std::string s = R"({"version":2,"length":4,"layers":[{"track":0,"notes":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    s += R"({"beat":0,"duration":1,"midi":60,"velocity":0.5})";
  }
  return s + "]}]}";
}

// The note text is pasted between the array brackets, so it may hold several objects parted by
// commas. The extra text lands inside the layer after its notes and must therefore begin with a
// comma.
std::string one_note(std::string_view note, std::string_view extra = "", int version = 2) {
  return R"({"version":)" + std::to_string(version) + R"(,"length":4,"layers":[{"track":0,"notes":[)" +
         std::string(note) + "]" + std::string(extra) + "}]}";
}

// Written and read again, an accepted loop is the same loop.
void expect_round_trip(const lf::LoopData& loop, bool audio = true) {
  // The audio flag has to match the one the loop was first read with, because reading without it
  // drops fields such as the track count.
  const auto again = lf::sanitize_with(J(lf::to_text(loop)), 6, audio);
  ASSERT_TRUE(again) << lf::to_text(loop);
  EXPECT_EQ(*again, loop) << lf::to_text(loop) << "\n" << lf::to_text(*again);
}

}  // namespace

TEST(LoopRead, EdgeCases) {
  const std::string note = R"({"id":1,"beat":0,"duration":1,"midi":60,"velocity":0.5})";
  struct Case {
    std::string text;
    bool audio;
    bool loads;
  };
  // Most cases differ from a loadable song in one respect. Version 1 layers are bare note arrays,
  // later ones are objects. A pitch must be whole and at most 127, and a note may not start past
  // the loop's length. A song without layers loads if it has drums, but only from version 4, where
  // that key begins to count.
  const Case cases[] = {
      {one_note(note, "", 3), false, false},  // version 3 needs the audio flag
      {one_note(note, "", 3), true, true},
      {one_note(note, "", 9), true, false},
      {one_note(note, "", 0), true, false},
      {R"({"version":1,"length":4,"layers":[[{"beat":1,"duration":1,"midi":60,"velocity":1}]]})", true, true},
      {R"({"version":1,"length":4,"layers":[{"track":0,"notes":[]}]})", true, false},
      {R"({"version":1,"length":4,"layers":[[{"beat":5,"duration":1,"midi":60,"velocity":1}]]})", true, false},
      {R"({"version":2,"length":4,"layers":[{"track":0,"notes":[]}]})", true, false},  // an empty MIDI layer
      {R"({"version":2,"length":4.5,"layers":[{"track":0,"notes":[]}]})", true, false},
      {R"({"version":2,"length":4,"layers":[]})", true, false},
      {R"({"version":4,"length":4,"layers":[],"drums":{}})", true, true},
      {R"({"version":3,"length":4,"layers":[],"drums":{}})", true, false},
      {R"({"version":2,"length":4,"muted":null,"layers":[)" + std::string(R"({"track":0,"notes":[)") + note + "]}]}",
       true, false},
      {one_note(R"({"beat":0,"duration":1,"midi":60.5,"velocity":0.5})"), true, false},
      {one_note(R"({"beat":0,"duration":1,"midi":128,"velocity":0.5})"), true, false},
      {one_note(R"({"beat":0,"duration":1,"midi":60,"velocity":null})"), true, false},
      {one_note(R"({"beat":4097,"duration":1,"midi":60,"velocity":1})"), true, false},
      {one_note(R"({"beat":0,"duration":4096.000002,"midi":60,"velocity":1})"), true, false},
      {one_note(note, R"(,"span":[0,4],"loopEnd":"x")"), true, false},
      {one_note(note, R"(,"span":[4,4])"), true, false},
      {one_note(R"({"beat":0,"beat":1,"duration":1,"midi":60,"velocity":1})"), true, false},  // a key twice
      {R"({"version":3,"length":4,"kinds":["audio"],"layers":[{"track":0,"notes":[],"audio":{"id":"t1","at":0}}]})",
       true, false},  // an audio layer needs a span
      {R"({"version":3,"length":4,"kinds":["audio"],"layers":[{"track":0,"notes":[],"span":[0,4],)"
       R"("audio":{"id":"t1","at":-4096}}]})",
       true, true},
      {R"({"version":3,"length":4,"layers":[{"track":0,"notes":[],"span":[0,4],"audio":{"id":"t1","at":0}}]})", true,
       false},  // the track is not audio
      {R"({"version":3,"length":4,"kinds":["audio"],"layers":[{"track":0,"notes":[],"span":[0,4],)"
       R"("audio":{"id":"t 1","at":0}}]})",
       true, false},
      {R"({"version":2,"length":4,"layers":[{"track":6,"notes":[)" + note + "]}]}", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text, c.audio).has_value(), c.loads) << c.text;

  // The limit counts stored notes over the song: 65536 load, and one more refuses the song instead
  // of cutting it short.
  EXPECT_TRUE(read(notes_loop(65536)));
  EXPECT_FALSE(read(notes_loop(65537)));
}

TEST(LoopRead, Repairs) {
  // The first 7 keeps its id. The second 7 is a repeat and 2.5 is not whole, so they get fresh ids
  // counted up from the largest valid one: 8, then 9.
  const auto ids = read(R"({"version":2,"length":4,"layers":[{"track":0,"notes":[
      {"id":7,"beat":0,"duration":1,"midi":60,"velocity":1.5},
      {"id":7,"beat":1,"duration":1,"midi":61,"velocity":-0.2}]},
      {"track":1,"notes":[{"id":3,"beat":2,"duration":1,"midi":62,"velocity":0.5},
      {"id":2.5,"beat":2,"duration":1,"midi":62,"velocity":0.5}]}]})");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->layers[0].notes[0].id, 7);
  EXPECT_EQ(ids->layers[0].notes[1].id, 8);  // the largest + 1
  EXPECT_EQ(ids->layers[1].notes[0].id, 3);
  EXPECT_EQ(ids->layers[1].notes[1].id, 9);
  EXPECT_EQ(ids->layers[0].notes[0].velocity, 1);
  EXPECT_EQ(ids->layers[0].notes[1].velocity, 0);
  // EXPECT_EQ treats -0 and 0 as equal, so the sign is checked separately: a velocity clamped from
  // -0.2 must be plain zero.
  EXPECT_FALSE(std::signbit(ids->layers[0].notes[1].velocity));

  const std::string note = R"({"beat":0,"duration":1,"midi":60,"velocity":1})";
  // The span is 4 long, so (1028.0000001 - 4) / 4 is just over 256 and needs a 257th, partial
  // repeat. Only the loop end is dropped; the layer still loads.
  auto l = read(one_note(note, R"(,"span":[0,4],"loopEnd":1028.0000001)"));  // 257 repeats
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->layers[0].loop_end);
  l = read(one_note(note, R"(,"span":[0,4],"loopEnd":1028)"));  // 256 repeats
  EXPECT_EQ(l->layers[0].loop_end, 1028);
  // An end this close to the span's end leaves nothing to repeat, so it counts as no loop.
  l = read(one_note(note, R"(,"span":[0,4],"loopEnd":4.000000001)"));
  EXPECT_FALSE(l->layers[0].loop_end);
  l = read(one_note(note, R"(,"loopEnd":8)"));  // no span
  EXPECT_FALSE(l->layers[0].loop_end);

  // Layer 0 has no take number and gets 1, while the stated 9 stays. Layer 2 says it is inactive
  // but becomes active as the last of its group, since none is marked active. Group 6 has one
  // member and is dissolved.
  const auto groups = read(R"({"version":2,"length":4,"layers":[
      {"track":0,"group":5,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]},
      {"track":0,"group":5,"take":9,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]},
      {"track":0,"group":5,"active":false,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]},
      {"track":1,"group":6,"take":1,"active":true,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]}]})");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->layers[0].take, 1);
  EXPECT_EQ(groups->layers[1].take, 9);
  EXPECT_EQ(groups->layers[0].active, false);
  EXPECT_EQ(groups->layers[1].active, false);
  EXPECT_EQ(groups->layers[2].active, true);  // none active: the last
  EXPECT_FALSE(groups->layers[3].group || groups->layers[3].take || groups->layers[3].active);

  // Each fault is repaired alone: step 0.3 becomes 0, the cycle is dropped for ending at 9 in a
  // loop of length 8, and the blank instrument and name turn into empty slots. The ignored track
  // count is replaced by one taken from the layer on track 3, which gives 4.
  l = read(R"({"version":2,"length":8,"quantize":[0.3,0.5],"cycle":[2,9],"tracks":9,"instruments":["",
      "vorn-piano"],"names":["  My \u0001 keys  ","\t"],"layers":[{"track":3,"notes":[
      {"beat":0,"duration":1,"midi":60,"velocity":1,"raw":0.1}]}]})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->quantize[0], 0);
  EXPECT_EQ(l->quantize[1], 0.5);
  EXPECT_FALSE(l->cycle);
  EXPECT_EQ(l->tracks, 4u);  // "tracks" 9 is ignored
  EXPECT_FALSE(l->instruments[0]);
  EXPECT_EQ(l->instruments[1], "vorn-piano");
  EXPECT_FALSE(l->layers[0].notes[0].raw);  // the track does not quantize
  ASSERT_TRUE(l->names);
  EXPECT_EQ((*l->names)[0], "My keys");
  EXPECT_FALSE((*l->names)[1]);
}

TEST(LoopRead, Versions) {
  const std::string layer = R"("layers":[{"track":1,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]}])";
  // Nothing here needs a version above 2, so the stated 7 is lowered.
  auto l = read(R"({"version":7,"length":4,)" + layer + "}");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->version, 2);
  EXPECT_EQ(l->tracks, 2u);
  // An explicit count of three tracks is content that needs version 6.
  l = read(R"({"version":7,"length":4,"tracks":3,)" + layer + "}");
  EXPECT_EQ(l->version, 6);
  // Volume lanes need version 8, one more than racks without them.
  l = read(R"({"version":8,"length":4,"racks":{"volume":{"track0":[[0,1]]}},)" + layer + "}");
  EXPECT_EQ(l->version, 8);
  l = read(R"({"version":6,"length":4,"racks":{"volume":{"track0":[[0,1]]}},)" + layer + "}");
  EXPECT_FALSE(l->racks);  // racks are a version 7 key
  l = read(R"({"version":4,"length":4,"drums":{},)" + layer + "}");
  EXPECT_EQ(l->version, 4);
  // A key newer than the stated version is ignored, so the drums vanish and the rest needs just
  // version 2.
  l = read(R"({"version":3,"length":4,"drums":{},)" + layer + "}");
  EXPECT_EQ(l->version, 2);
  l = read(R"({"version":2,"length":4,"tracks":5,)" + layer + "}", false);
  EXPECT_EQ(l->version, 2);
  EXPECT_FALSE(l->tracks);
}

TEST(LoopRead, SoundRacksAndSavedAt) {
  const std::string layer = R"("layers":[{"track":0,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]}])";
  const std::string sound =
      R"("sound":{"tracks":[{"controls":{"instrument":"vorn-electric-piano","values":{"k2":1}}}]})";
  // The two save times in this test differ by 1 and lie on either side of a cutoff. Before it, the
  // stored value for k2 is discarded, which empties the controls and then the sound as a whole.
  // The unknown keys bpm and mix do no harm.
  auto l = read(R"({"version":3,"length":4,"savedAt":1794460647999,"bpm":120,"mix":{},)" + sound + "," + layer + "}");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->sound);  // its only value retired, nothing is left
  // From the cutoff on, the same value is kept, and the sound raises the version to 3.
  l = read(R"({"version":3,"length":4,"savedAt":1794460648000,)" + sound + "," + layer + "}");
  ASSERT_TRUE(l->sound);
  EXPECT_EQ(l->version, 3);
  // One rack holding a key twice is dropped; the song loads.
  const std::string unit = R"({"type":"eq","id":"a","values":{}})";
  // The second rack repeats its name key. Unlike a repeated key in a note, which refuses the song,
  // this costs only that rack, and its slot stays empty so the other tracks keep their index.
  l = read(R"({"version":7,"length":4,"racks":{"tracks":[{"units":[)" + unit + R"(]},{"units":[)" + unit +
           R"(],"name":"x","name":"y"}]},)" + layer + "}");
  ASSERT_TRUE(l && l->racks);
  EXPECT_TRUE(l->racks->tracks[0]);
  EXPECT_FALSE(l->racks->tracks[1]);
  EXPECT_EQ(l->version, 7);
}

TEST(LoopRead, FreshIdsPastTheExactRangeRenumber) {
  // The first id is 2^53 - 1, the largest whole number a double holds with all smaller ones exact.
  // The next fresh id would leave that range, so all notes are renumbered from 1 in layer order,
  // including the one that had a valid id.
  const auto l = read(R"({"version":2,"length":4,"layers":[{"track":0,"notes":[
      {"id":9007199254740991,"beat":0,"duration":1,"midi":60,"velocity":1},
      {"beat":1,"duration":1,"midi":60,"velocity":1}]},
      {"track":1,"notes":[{"id":"x","beat":2,"duration":1,"midi":60,"velocity":1}]}]})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->layers[0].notes[0].id, 1);
  EXPECT_EQ(l->layers[0].notes[1].id, 2);
  EXPECT_EQ(l->layers[1].notes[0].id, 3);
  expect_round_trip(*l);
  // One fresh id still fits: the rest keep theirs.
  const auto m = read(one_note(R"({"id":9007199254740990,"beat":0,"duration":1,"midi":60,"velocity":1},
      {"beat":1,"duration":1,"midi":60,"velocity":1})"));
  EXPECT_EQ(m->layers[0].notes[0].id, 9007199254740990.0);
  EXPECT_EQ(m->layers[0].notes[1].id, 9007199254740991.0);
}

TEST(LoopRead, AcceptedLoopsRoundTrip) {
  lf::LoopData full = full_loop();
  full.version = 6;  // what its content needs: three tracks
  // The lanes are removed first to cover racks that need less than version 8. The version has to
  // be exactly what the content calls for, because the reader works it out anew and the comparison
  // includes it.
  full.racks->volume.clear();
  full.version = lf::with_racks(6, full.racks);
  expect_round_trip(full);
  full.racks->volume["track1"] = {{0, 0.5}};
  full.version = 8;
  expect_round_trip(full);
  const auto small = read(lf::to_text(small_loop()));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, small_loop());
  const auto without_audio = read(lf::to_text(small_loop()), false);
  ASSERT_TRUE(without_audio);
  // Read without the audio flag, the loop has no track count, so it must be checked again with the
  // flag off.
  EXPECT_FALSE(without_audio->tracks);
  expect_round_trip(*without_audio, false);
  const auto stored = lf::LoopData::stored(full);
  // The stored form cuts the per-track lists to the three tracks in use.
  EXPECT_EQ(stored.muted.size(), 3u);
  EXPECT_EQ(stored.racks->tracks.size(), 3u);
  // Reading pads the shortened lists back to six slots, so what was cut must have held only
  // defaults.
  EXPECT_EQ(*read(lf::to_text(stored)), full);
  lf::LoopData none = small_loop();
  none.tracks = 0;
  // Even with a track count of zero one slot is kept, so the stored lists are not empty.
  EXPECT_EQ(lf::LoopData::stored(none).quantize.size(), 1u);
}
