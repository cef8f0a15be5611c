/*
 * Takes a song's mix out of the music settings, writes it as JSON, reads it back and applies it to
 * other settings. The mix covers mixer, sounds, organ and an optional scene, while tempo and
 * instrument stay with the settings. Reading is lenient: missing or bad parts fall back, and the
 * tests pin down which fallback applies where. The shared settings carry distinctive values, so a
 * result shows whether it came from them, from the stored text or from a default.
 */
#include "core/src/song_mix/song_mix.h"

#include <gtest/gtest.h>

namespace sm = vorn_core::song_mix;
namespace ms = vorn_core::music_settings;
namespace json = vorn_base::json;
using json::Value;

namespace {

// value() throws on malformed JSON, so a typing slip in a test's text fails that test.
Value parse(const char* text) { return json::parse(text).value(); }

ms::MusicSettings settings() {
  ms::MusicSettings s;
  s.bpm = 132;
  s.instrument = "organ";
  s.sound = ms::Sound{0.01, 0.5, 1.2, 0.6, 0.3};
  s.sounds["piano"] = ms::Sound{0.002, 0.7, 1.0, 0.8, 0.4};
  s.organ = ms::Organ{"jazz", "warm", "fast"};
  (void)s.mixer.set("master", vorn_core::mixer::StripValues{-3.0, {}, {}, {}, {}});
  (void)s.mixer.set("track2", vorn_core::mixer::StripValues{-9.0, {}, {}, {}, {}});
  return s;
}

// A scene object whose compact text is exactly `bytes` long.
Value scene_of(std::size_t bytes) {
  Value v = Value::object();
  // The eight bytes are the braces, the quoted key, the colon and the two quotes around the text.
  // A size below 8 would wrap around to a huge count.
  v["s"] = std::string(bytes - 8, 'x');  // {"s":"…"}
  return v;
}

TEST(SongMix, ScenesUpTo64KiBAreKept) {
  // Proves the helper's arithmetic first, as the two limit checks below are one byte apart.
  EXPECT_EQ(json::dump(scene_of(65536)).size(), 65536u);
  EXPECT_TRUE(sm::scene(scene_of(65536)));
  EXPECT_FALSE(sm::scene(scene_of(65537)));
  EXPECT_FALSE(sm::scene(parse("[1]")));
  // A scene that is too large is left out, and the rest of the mix is still made.
  EXPECT_FALSE(sm::SongMix::of(settings(), scene_of(65537)).scene);
  EXPECT_TRUE(sm::SongMix::of(settings(), scene_of(100)).scene);
}

TEST(SongMix, ToValueKeysAndRoundTrip) {
  auto mix = sm::SongMix::of(settings());
  Value v = mix.to_value();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Tempo and instrument are not written, and without a scene there is no scene key either.
  EXPECT_EQ(keys, (std::vector<std::string>{"mixer", "sound", "sounds", "organ"}));
  EXPECT_TRUE(json::same(*json::find(v, "organ"), parse(R"({"registration":"jazz","chorus":"warm","rotary":"fast"})")));
  EXPECT_FALSE(json::find(*json::find(*json::find(v, "sounds"), "piano"), "volume"));

  // Reads over default settings, so the values compared below must have come from the JSON.
  auto back = sm::SongMix::read_for(v, ms::MusicSettings{}, nullptr).value();
  EXPECT_EQ(back.organ, mix.organ);
  EXPECT_EQ(back.mixer.strips(), mix.mixer.strips());
  // Times are stored in milliseconds, 0.7 as 700, so converting there and back may cost the last
  // bit.
  EXPECT_NEAR(back.sound.brightness, mix.sound.brightness, 1e-15);
  EXPECT_NEAR(back.sounds.at("piano").release, 0.7, 1e-15);
  mix.scene = parse(R"({"view": 2})");
  EXPECT_TRUE(json::find(mix.to_value(), "scene"));
}

TEST(SongMix, ReadingAStoredMix) {
  const auto s = settings();
  EXPECT_FALSE(sm::SongMix::read_for(parse("[]"), s, nullptr));
  // Every part that is missing is taken from the settings passed in.
  auto empty = sm::SongMix::read_for(parse("{}"), s, nullptr).value();
  EXPECT_EQ(empty.organ, s.organ);
  EXPECT_EQ(empty.sound, s.sound);
  EXPECT_EQ(empty.sounds, s.sounds);
  EXPECT_EQ(empty.mixer.strips(), s.mixer.strips());
  EXPECT_FALSE(empty.scene);

  auto disco = sm::SongMix::read_for(parse(R"({"organ": {"registration": "disco"}})"), s, nullptr).value();
  // An unknown registration becomes "original", not the "jazz" of the settings, while the two keys
  // that are absent do keep the settings' values.
  EXPECT_EQ(disco.organ, (ms::Organ{"original", "warm", "fast"}));

  auto one = sm::SongMix::read_for(parse(R"({"mixer": {"track1": {"level": -12}}})"), s, nullptr).value();
  const auto flat = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6));
  EXPECT_EQ(one.mixer.strips()[1].level, -12);
  // Once a mixer is stored, the tracks it leaves out are flat. The -9 that the settings hold for
  // track2 must not show through.
  EXPECT_EQ(one.mixer.strips()[2], flat.strips()[2]);
  EXPECT_EQ(one.mixer.strips()[6], flat.strips()[6]);

  // Custom instruments: read over the mix's sound when the caller accepts them.
  const Value stored = parse(R"({"sound": {"reverb": 0.9}, "sounds": {"mine": {"releaseMs": 900}, "theirs": {},
      "piano": {"reverb": 0.1}}})");
  auto accepts = [](std::string_view id) { return id == "mine"; };
  auto custom = sm::SongMix::read_for(stored, s, accepts).value();
  EXPECT_EQ(custom.sound.reverb, 0.9);
  // "mine" stores no reverb and gets the 0.9 of the mix's own sound, read first. Its 900
  // milliseconds become 0.9 seconds. "theirs" is dropped because the caller does not accept it,
  // and the built-in piano needs no acceptance.
  EXPECT_EQ(custom.sounds.at("mine").reverb, 0.9);
  EXPECT_EQ(custom.sounds.at("mine").release, 0.9);
  EXPECT_FALSE(custom.sounds.contains("theirs"));
  EXPECT_EQ(custom.sounds.at("piano").reverb, 0.1);
  // A bad value inside falls back silently.
  auto bad = sm::SongMix::read_for(parse(R"({"sound": {"attackMs": -4}})"), s, nullptr).value();
  EXPECT_EQ(bad.sound.attack, s.sound.attack);
}

TEST(SongMix, ApplyKeepsTheSettingsOwnFields) {
  auto mix = sm::SongMix::of(settings());
  ms::MusicSettings other;
  other.bpm = 70;
  other.instrument = "glass";
  // Returns new settings: the sound side comes from the mix, tempo and instrument from the
  // settings passed in.
  auto applied = mix.apply(other);
  EXPECT_EQ(applied.bpm, 70);
  EXPECT_EQ(applied.instrument, "glass");
  EXPECT_EQ(applied.organ, mix.organ);
  EXPECT_EQ(applied.sounds, mix.sounds);
  EXPECT_EQ(applied.mixer.strips(), mix.mixer.strips());
}

}  // namespace
