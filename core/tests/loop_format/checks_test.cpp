/*
 * Tests the validity rules of the loop format and its decoding of JSON into sounds and racks. The
 * first tests probe limits on ids, counts and values by stepping just past them. The later ones
 * cover reading whole songs, where SongSound::read refuses the lot on an error while
 * SongRacks::decode keeps the good parts and reports the damage in a flag. The last test covers
 * writing racks back by strip.
 */
#include <gtest/gtest.h>

#include "core/src/loop_format/sound.h"
#include "core/tests/loop_format/fixtures.h"

using namespace loop_test;

TEST(LoopChecks, IdRules) {
  EXPECT_TRUE(lf::valid_character_id("a"));
  EXPECT_TRUE(lf::valid_character_id("big-hall_2"));
  EXPECT_TRUE(lf::valid_character_id(std::string(64, 'a')));
  for (const std::string& s : {std::string(), std::string("1a"), std::string("Abc"), std::string("a.b"), std::string(65, 'a')}) EXPECT_FALSE(lf::valid_character_id(s)) << s;
  EXPECT_TRUE(lf::valid_parameter_id("a.b"));
  // Too short rather than lacking a dot: the run of 160 letters below has no dot either and
  // passes. The dash, allowed in character ids, is refused here.
  EXPECT_FALSE(lf::valid_parameter_id("ab"));
  EXPECT_FALSE(lf::valid_parameter_id("a-b"));
  EXPECT_TRUE(lf::valid_parameter_id(std::string(160, 'x')));
  EXPECT_FALSE(lf::valid_parameter_id(std::string(161, 'x')));
}

TEST(LoopChecks, ValueRulesAndCounts) {
  lf::TrackControls c{"vorn-piano", {{"k1", 1.0}}};
  EXPECT_TRUE(c.valid());
  c.values["k1"] = 1.0000001;
  EXPECT_FALSE(c.valid());
  c.values.clear();
  // Nine values are one too many; removing one makes the set valid again.
  for (int i = 0; i < 9; ++i) c.values["k" + std::to_string(i)] = 0.5;
  EXPECT_FALSE(c.valid());
  c.values.erase("k0");
  EXPECT_TRUE(c.valid());
  c.values["K"] = 0;
  EXPECT_FALSE(c.valid());

  // Negative zero counts as 0 and is in range.
  EXPECT_TRUE(field("a", -0.0, 1).valid());
  EXPECT_FALSE(field("a", -0.1, 1).valid());
  EXPECT_FALSE(field("a", 0, std::nan("")).valid());
  lf::FieldSound f = field("a");
  f.parameters["a.b"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(f.valid());

  lf::Rack r;
  r.units = {unit("eq"), unit("eq")};
  EXPECT_FALSE(r.valid());  // two units share an id
  r.units.clear();
  for (int i = 0; i < 9; ++i) r.units.push_back(unit("u" + std::to_string(i)));
  EXPECT_FALSE(r.valid());
  r.units.pop_back();
  EXPECT_TRUE(r.valid());
  // In UTF-8 this is 49 bytes but 48 characters, so the limit of 48 is not counted in bytes. One
  // more letter goes over it.
  r.name = std::string(47, 'x') + "é";
  EXPECT_TRUE(r.valid());
  *r.name += "x";
  EXPECT_FALSE(r.valid());
  r.name.reset();
  r.chain = "Bad";
  EXPECT_FALSE(r.valid());

  // Two points at the same time are refused, so times must strictly rise.
  EXPECT_FALSE(lf::valid_volume({{0, 0.5}, {0, 0.7}}));
  EXPECT_TRUE(lf::valid_volume({{0, 0.5}, {4096, 1}}));
  EXPECT_FALSE(lf::valid_volume({{0, 1.5}}));
  EXPECT_FALSE(lf::valid_volume({{std::nan(""), 0.5}}));
  lf::VolumeLane lane;
  // 513 points fail and 512 pass.
  for (int i = 0; i < 513; ++i) lane.emplace_back(i, 0.5);
  EXPECT_FALSE(lf::valid_volume(lane));
  lane.pop_back();
  EXPECT_TRUE(lf::valid_volume(lane));
}

TEST(LoopChecks, SongSoundRead) {
  const auto sound = lf::SongSound::read(J(R"({"tracks":[{"attitude":{"character":"warm","axes":[0,1]}}]})"), 6);
  ASSERT_TRUE(sound);
  // The list is filled up to the capacity of 6 although the text holds one track.
  EXPECT_EQ(sound->tracks.size(), 6u);
  EXPECT_EQ(sound->tracks[0].attitude->character, "warm");
  EXPECT_FALSE(lf::SongSound::read(J(R"({"tracks":[{},{}]})"), 6));  // nothing shapes the sound
  // The capital letter in the environment's character spoils the whole read, even though the track
  // is valid.
  EXPECT_FALSE(lf::SongSound::read(J(R"({"environment":{"character":"Hall","axes":[0,1]},
      "tracks":[{"attitude":{"character":"warm","axes":[0,1]}}]})"), 6));
  std::string many = R"({"environment":{"character":"hall","axes":[0,1]},"tracks":[)";
  for (int i = 0; i < 65; ++i) many += i ? ",{}" : "{}";
  // The environment alone would be enough to make a sound, so it is the 65 entries that are
  // refused here, not cut down to 6.
  EXPECT_FALSE(lf::SongSound::read(J(many + "]}"), 6));
  // Entries beyond the capacity are cut.
  EXPECT_EQ(lf::SongSound::read(J(R"({"tracks":[{},{},{"attitude":{"character":"w","axes":[0,1]}}]})"), 2), std::nullopt);
}

TEST(LoopChecks, RetireStaleControls) {
  lf::SongSound s;
  s.tracks.resize(2);
  s.tracks[0].controls = lf::TrackControls{"vorn-electric-piano", {{"k1", 0.5}, {"k2", 1}}};
  s.tracks[1].controls = lf::TrackControls{"vorn-electric-piano", {{"k2", 1}}};
  lf::SongSound kept = s;
  // The cutoff is exclusive: a time equal to it keeps the controls, and one millisecond less
  // retires k2. An unknown time also keeps them.
  EXPECT_FALSE(kept.retire_stale(1794460648000.0));  // 2026-11-12 05:17:28 UTC itself
  EXPECT_FALSE(kept.retire_stale(std::nullopt));
  EXPECT_EQ(kept, s);
  EXPECT_TRUE(s.retire_stale(1794460647999.0));
  EXPECT_EQ(s.tracks[0].controls->values, (lf::NumberMap{{"k1", 0.5}}));
  // k2 was this track's sole value, so its controls are removed rather than left empty. With no k2
  // remaining, the next call reports no change.
  EXPECT_FALSE(s.tracks[1].controls);
  EXPECT_FALSE(s.retire_stale(0));
}

TEST(LoopChecks, SongRacksDecode) {
  const std::string rack = R"({"units":[{"type":"eq","id":"a","values":{}}]})";
  struct Case {
    std::string text;
    bool racks;
    // Independent of racks: an empty lane or a list of seven nulls yields nothing yet is clean,
    // while in the last case a repeated "id" key drops the master rack and the track's rack
    // survives.
    bool clean;
  };
  // With six tracks, a rack in seventh place or a lane for track9 has nowhere to go and makes the
  // result unclean, as do wrong types, repeated unit ids and points out of time order.
  const Case cases[] = {
      {"null", false, true},
      {R"({"tracks":[)" + rack + "]}", true, true},
      {R"({"tracks":[null,null,null,null,null,null,)" + rack + "]}", false, false},  // a seventh rack
      {R"({"tracks":[null,null,null,null,null,null,null]})", false, true},
      {R"({"tracks":{}})", false, false},
      {R"({"tracks":[{"units":[]}]})", false, true},
      {R"({"master":)" + rack + "}", true, true},
      {R"({"drums":5})", false, false},
      {R"({"drums":{"units":[{"type":"eq","id":"a","values":{}},{"type":"eq","id":"a","values":{}}]}})", false, false},
      {R"({"volume":{"track9":[[0,1]]}})", false, false},
      {R"({"volume":{"track2":[]}})", false, true},
      {R"({"volume":{"track2":[[0,1]]}})", true, true},
      {R"({"volume":{"master":[[1,1],[0,1]]}})", false, false},
      {R"({"volume":[]})", false, false},
      {"[]", false, false},
      {R"({"master":{"units":[{"type":"eq","id":"a","id":"b","values":{}}]},"tracks":[)" + rack + "]}", true, false},
  };
  for (const Case& c : cases) {
    const auto d = lf::SongRacks::decode(J(c.text), 6);
    EXPECT_EQ(d.racks.has_value(), c.racks) << c.text;
    EXPECT_EQ(d.clean, c.clean) << c.text;
    // Import is stricter than decoding: it accepts a text exactly when decode() calls it clean.
    EXPECT_EQ(lf::SongRacks::valid_for_import(J(c.text), 6), c.clean) << c.text;
  }
  const auto d = lf::SongRacks::decode(J(R"({"volume":{"track2":[[0,1]],"master":[[0,0.5]]},"tracks":[)" + rack + "]}"), 6);
  ASSERT_TRUE(d.racks);
  EXPECT_EQ(d.racks->tracks.size(), 6u);
  EXPECT_EQ(d.racks->volume.size(), 2u);
  // Lanes come out in key order, so master precedes track2 although the text has them the other
  // way round.
  EXPECT_EQ(d.racks->volume.begin()->first, "master");
}

TEST(LoopChecks, SetAndVolumeKey) {
  EXPECT_EQ(lf::RackStrip::for_track(0).volume_key(), "track0");
  EXPECT_EQ(lf::RackStrip::for_track(12).volume_key(), "track12");
  EXPECT_EQ(lf::RackStrip::drums().volume_key(), "drums");
  EXPECT_EQ(lf::RackStrip::master().volume_key(), "master");
  lf::SongRacks r;
  lf::Rack full;
  full.units.push_back(unit("a"));
  // The last argument is the number of tracks, which matters when the strip is a track.
  r.set(lf::RackStrip::drums(), full, 2);
  EXPECT_TRUE(r.drums);
  r.set(lf::RackStrip::drums(), lf::Rack{}, 2);  // an empty rack removes it
  EXPECT_FALSE(r.drums);
  r.set(lf::RackStrip::for_track(1), full, 3);
  // Setting track 1 grows the empty list to the full three entries, with the others left without a
  // rack.
  ASSERT_EQ(r.tracks.size(), 3u);
  EXPECT_EQ(r.tracks[1], full);
  r.set(lf::RackStrip::for_track(5), full, 3);  // beyond the list: nothing
  EXPECT_EQ(r.tracks.size(), 3u);
  r.set(lf::RackStrip::master(), full, 3);
  EXPECT_EQ(r.master, full);
}
