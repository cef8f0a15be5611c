/*
 * Checks how musical preferences are read from JSON, reported on and merged back. Reading starts
 * from a set of defaults and replaces them field by field; some unusable fields add a word to
 * problems, which notice() turns into a sentence, and others fall back silently. merge writes the
 * settings into an existing document without disturbing keys it does not own. The tests share one
 * set of defaults, and key order is checked through the external jq tool.
 */
#include "core/src/music_settings/music_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "core/tests/support.h"

namespace ms = vorn_core::music_settings;
namespace json = vorn_base::json;
using json::Value;

namespace {

Value parse(const char* text) { return json::parse(text).value(); }

// The values differ from one another and the mixer has a changed strip, so a test can tell a
// default taken from here from a value made elsewhere. Only organ has its own entry in sounds.
ms::MusicSettings defaults() {
  ms::MusicSettings d;
  d.instrument = "piano";
  d.bpm = 96;
  d.sound = ms::Sound{0.005, 0.4, 1.0, 0.7, 0.25};
  d.sounds["organ"] = ms::Sound{0.002, 0.1, 0.5, 0.7, 0.1};
  (void)d.mixer.set("track0", vorn_core::mixer::StripValues{-6.0, 0.5, {}, {}, {}});
  return d;
}

// Takes value() directly, so it suits only documents that are accepted as a whole. The null
// replacer means instrument ids are taken as written.
ms::Read read(const char* text) { return ms::MusicSettings::read_with(parse(text), defaults(), nullptr).value(); }

// Returns the top-level keys in document order as one compact line ending in a newline.
// keys_unsorted matters here, because jq's plain keys would sort them. If the pipe can't be opened
// the result is empty.
std::string jq_keys(const Value& value) {
  vorn_core_test::TempFolder dir;
  const auto path = dir.path / "settings.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before jq
  // opens the file.
  std::ofstream(path) << json::dump(value);
  FILE* pipe = ::popen(("jq -c keys_unsorted " + path.string()).c_str(), "r");
  std::string out;
  char buffer[1024];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
}

TEST(MusicSettings, AnEmptyObjectGivesTheDefaultsWithFlatStrips) {
  auto r = read("{}");
  EXPECT_TRUE(r.problems.empty());
  EXPECT_FALSE(r.notice());
  EXPECT_EQ(r.settings.bpm, 96);
  EXPECT_EQ(r.settings.sound, defaults().sound);
  EXPECT_EQ(r.settings.sounds, defaults().sounds);
  // The strips are the exception to the defaults: track0 was set to -6.0 there, yet a document
  // without a mixer gives the strips of a fresh six-track state.
  EXPECT_EQ(r.settings.mixer.strips(), vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6)).strips());
}

TEST(MusicSettings, RefusedDocuments) {
  // The version must be an integer from 0 to 5. A decimal 5.0 is refused although its value is 5,
  // and 6 has its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "Saved preferences must be an object."},
      {R"({"schemaVersion": 6})", "Preferences were saved by a newer application."},
      {R"({"schemaVersion": 5.0})", "Invalid preferences schema version."},
      {R"({"schemaVersion": -1})", "Invalid preferences schema version."},
      {R"({"schemaVersion": "5"})", "Invalid preferences schema version."},
  };
  for (auto [text, error] : cases)
    EXPECT_EQ(ms::MusicSettings::read(parse(text), defaults()).error(), error) << text;
  EXPECT_TRUE(ms::MusicSettings::read(parse(R"({"schemaVersion": 5})"), defaults()));
  EXPECT_TRUE(ms::MusicSettings::read(parse(R"({"schemaVersion": 0})"), defaults()));
  // The defaults are checked as well: a tempo of 10 lies below the accepted 40, so even an empty
  // document is refused.
  auto bad = defaults();
  bad.bpm = 10;
  EXPECT_EQ(ms::MusicSettings::read(parse("{}"), bad).error(),
            "Saved musical preferences are outside the supported controls.");
}

TEST(MusicSettings, FieldsFallBackOneByOne) {
  // problems must match exactly, order included, so an empty list asserts that a fallback or a
  // clamp happened silently. holds then looks at the one setting that matters.
  struct Case {
    const char* text;
    std::vector<std::string> problems;
    std::function<bool(const ms::MusicSettings&)> holds;
  };
  // Saved units differ from those in memory: attackMs 1 becomes 0.001, and brightness is divided
  // by 8500, so 1500 to 14000 maps to 3/17 to 28/17. Tempo outside 40 to 220 falls back with a
  // word, whereas accompanimentVolume is clamped to 0 to 3 silently. Problem words follow the
  // reader's own order, not the document's, and several bad instrument entries give "instrument
  // sounds" once. An entry's own volume is ignored, so piano keeps 0.7 when 0.1 was saved.
  const Case cases[] = {
      {R"({"bpm": 39.9})", {"tempo"}, [](auto& s) { return s.bpm == 96; }},
      {R"({"bpm": 220.1})", {"tempo"}, [](auto& s) { return s.bpm == 96; }},
      {R"({"bpm": 40})", {}, [](auto& s) { return s.bpm == 40; }},
      {R"({"bpm": 220})", {}, [](auto& s) { return s.bpm == 220; }},
      {R"({"countIn": 2.0})", {}, [](auto& s) { return s.count_in == 2; }},
      {R"({"countIn": 3})", {}, [](auto& s) { return s.count_in == 1; }},
      {R"({"countIn": -1})", {}, [](auto& s) { return s.count_in == 1; }},
      {R"({"countIn": 1.5})", {}, [](auto& s) { return s.count_in == 1; }},
      {R"({"countIn": "2"})", {}, [](auto& s) { return s.count_in == 1; }},
      {R"({"countIn": 0})", {}, [](auto& s) { return s.count_in == 0; }},
      {R"({"accompanimentVolume": 7})", {}, [](auto& s) { return s.accompaniment_volume == 3; }},
      {R"({"accompanimentVolume": -2})", {}, [](auto& s) { return s.accompaniment_volume == 0; }},
      {R"({"accompanimentVolume": -0.0})", {}, [](auto& s) { return !std::signbit(s.accompaniment_volume); }},
      {R"({"accompanimentVolume": "loud"})", {}, [](auto& s) { return s.accompaniment_volume == 1.5; }},
      {R"({"loopPlayback": "no"})", {}, [](auto& s) { return s.loop_playback; }},
      {R"({"loopPlayback": false})", {}, [](auto& s) { return !s.loop_playback; }},
      {R"({"rotary": "Fast"})", {}, [](auto& s) { return s.organ.rotary == "slow"; }},
      {R"({"organRegistration": "jazz", "organChorus": 3})", {},
       [](auto& s) { return s.organ.registration == "jazz" && s.organ.chorus == "off"; }},
      {R"({"attackMs": 0.5})", {"attack"}, [](auto& s) { return std::abs(s.sound.attack - 0.005) < 1e-15; }},
      {R"({"attackMs": 1})", {}, [](auto& s) { return s.sound.attack == 0.001; }},
      {R"({"instrument": "waves", "attackMs": 50})", {}, [](auto& s) { return s.sound.attack == 0.12; }},
      {R"({"brightness": 1500})", {}, [](auto& s) { return s.sound.brightness == 1500.0 / 8500.0; }},
      {R"({"brightness": 14000})", {}, [](auto& s) { return s.sound.brightness == 14000.0 / 8500.0; }},
      {R"({"brightness": 1499.9})", {"brightness"}, [](auto& s) { return s.sound.brightness == 1; }},
      {R"({"reverb": 1.2})", {"room"}, [](auto& s) { return s.sound.reverb == 0.25; }},
      {R"({"volume": -0.1})", {"level"}, [](auto& s) { return s.sound.volume == 0.7; }},
      {R"({"instrument": 7, "bpm": "fast", "releaseMs": 1e9, "attackMs": "x"})",
       {"instrument", "tempo", "attack", "release"}, [](auto& s) { return s.instrument == "piano"; }},
      {R"({"instrumentSounds": {"piano": {"volume": 0.1, "reverb": 0.5}}})", {},
       [](auto& s) { return s.sounds.at("piano").volume == 0.7 && s.sounds.at("piano").reverb == 0.5; }},
      {R"({"instrumentSounds": {"cello": {"reverb": 0.5}}})", {}, [](auto& s) { return !s.sounds.contains("cello"); }},
      {R"({"instrumentSounds": {"piano": 3, "organ": {"reverb": 9}, "glass": "x"}})", {"instrument sounds"},
       [](auto& s) { return s.sounds.at("organ").reverb == 0.1 && s.sounds.at("piano") == s.sound; }},
      {R"({"instrumentSounds": []})", {"instrument sounds"}, [](auto&) { return true; }},
      {R"({"bpm": 1, "instrumentSounds": 1, "reverb": 2})", {"tempo", "room", "instrument sounds"},
       [](auto&) { return true; }},
  };
  for (const Case& c : cases) {
    auto r = read(c.text);
    EXPECT_EQ(r.problems, c.problems) << c.text;
    EXPECT_TRUE(c.holds(r.settings)) << c.text;
  }
}

TEST(MusicSettings, ReplacedInstrumentIds) {
  const Value doc = parse(R"({"instrument": "cello"})");
  auto replace = [](std::string_view id) { return id == "cello" ? std::optional<std::string>("piano") : std::nullopt; };
  auto with = ms::MusicSettings::read_with(doc, defaults(), replace).value();
  EXPECT_EQ(with.settings.instrument, "piano");
  EXPECT_TRUE(with.problems.empty());
  // The replacement is checked like a saved id: "viola" is not a known instrument, so replacing
  // "cello" with it still reports a problem.
  auto odd = ms::MusicSettings::read_with(doc, defaults(), [](std::string_view) { return std::optional<std::string>("viola"); });
  EXPECT_EQ(odd.value().problems, std::vector<std::string>{"instrument"});
  auto plain = ms::MusicSettings::read_with(doc, defaults(), nullptr).value();
  EXPECT_EQ(plain.problems, std::vector<std::string>{"instrument"});
}

TEST(MusicSettings, Notices) {
  // The list must not be empty, because a Read without problems has no notice to unwrap. One word
  // takes the singular sentence, two or more the plural.
  auto notice = [](std::vector<std::string> words) { return ms::Read{defaults(), std::move(words)}.notice().value(); };
  EXPECT_EQ(notice({"tempo"}), "Your saved tempo could not be read, so it went back to its default.");
  EXPECT_EQ(notice({"tempo", "room"}), "Your saved tempo and room could not be read, so they went back to their defaults.");
  EXPECT_EQ(notice({"tempo", "attack", "room"}),
            "Your saved tempo, attack and room could not be read, so they went back to their defaults.");
}

TEST(MusicSettings, MergeWritesItsKeysInOrderAndKeepsOthersInPlace) {
  if (!vorn_core_test::have_tool("jq")) GTEST_SKIP() << "jq is not installed";
  auto s = defaults();
  // A document that is not an object counts as empty, so every key is new and the result shows
  // merge's own order.
  auto fresh = s.merge(parse("[]")).value();
  EXPECT_EQ(jq_keys(fresh),
            "[\"schemaVersion\",\"instrument\",\"bpm\",\"countIn\",\"accompanimentVolume\",\"metronomeOn\","
            "\"loopPlayback\",\"organRegistration\",\"organChorus\",\"rotary\",\"mixer\",\"attackMs\",\"releaseMs\","
            "\"brightness\",\"reverb\",\"volume\",\"instrumentSounds\"]\n");
  // Number kinds matter to the reader: it refuses a schemaVersion written as 5.0, so this one must
  // stay an integer.
  EXPECT_TRUE(json::is_integer(*json::find(fresh, "schemaVersion")));
  EXPECT_TRUE(json::is_integer(*json::find(fresh, "countIn")));
  EXPECT_TRUE(json::is_decimal(*json::find(fresh, "bpm")));

  // Holds a foreign key first, an unknown mixer track, a tempo out of order and instrument entries
  // with extra content, to show what merge leaves in place.
  auto kept = s.merge(parse(R"({"window": 1, "mixer": {"track9": {}}, "bpm": 5, "instrumentSounds":
      {"glass": {"reverb": 1}, "organ": {"extra": true}}, "last": null})")).value();
  // Thirty characters reach just past "bpm", enough to show that the document's first three keys
  // kept their order.
  EXPECT_EQ(jq_keys(kept).substr(0, 30), "[\"window\",\"mixer\",\"bpm\",\"instr");
  EXPECT_TRUE(json::find(*json::find(kept, "mixer"), "track9"));
  const Value& sounds = *json::find(kept, "instrumentSounds");
  // glass has no entry in these settings, so its saved object must come through unchanged.
  EXPECT_TRUE(json::same(*json::find(sounds, "glass"), parse(R"({"reverb": 1})")));
  EXPECT_EQ(json::find_bool(*json::find(sounds, "organ"), "extra"), true);
  // The volume is not written inside an instrument's entry, which agrees with the reader ignoring
  // it there.
  EXPECT_FALSE(json::find(*json::find(sounds, "organ"), "volume"));

  // merge applies the same limits as reading, so a tempo above 220 is never written out.
  s.bpm = 300;
  EXPECT_EQ(s.merge(Value::object()).error(), "Invalid musical preferences snapshot.");
}

TEST(MusicSettings, MergedSettingsReadBackWithinAnUlp) {
  auto s = defaults();
  s.instrument = "waves";
  // The attack is kept above 0.12, the value to which a saved 50 ms comes back for waves; a
  // shorter one would not survive the trip.
  s.sound = ms::Sound{0.123456789, 2.9999999, 0.3, 1.0 / 3.0, 0.7};
  // 28/17 is the top of the brightness range, 14000 / 8500, so this also checks that rounding on
  // the way out and back does not push it outside.
  s.sounds["glass"] = ms::Sound{1.0 / 7.0, 0.05, 28.0 / 17.0, 0.5, 0};
  s.count_in = 2;
  s.organ = ms::Organ{"gospel", "wide", "fast"};
  auto back = ms::MusicSettings::read(s.merge(Value::object()).value(), defaults()).value();
  // Scaling to saved units and back rounds twice, so equality is too strict. nextafter allows b to
  // be a itself or its direct neighbour, and nothing further.
  auto near = [](double a, double b) { return a == b || std::nextafter(a, b) == b; };
  EXPECT_TRUE(near(back.sound.attack, s.sound.attack));
  EXPECT_TRUE(near(back.sound.release, s.sound.release));
  EXPECT_TRUE(near(back.sounds.at("glass").attack, s.sounds.at("glass").attack));
  EXPECT_TRUE(near(back.sounds.at("glass").brightness, s.sounds.at("glass").brightness));
  EXPECT_EQ(back.organ, s.organ);
  EXPECT_EQ(back.count_in, 2);
  EXPECT_EQ(back.mixer.strips(), s.mixer.strips());
}

TEST(MusicSettings, SoundChecks) {
  const double inf = std::numeric_limits<double>::infinity();
  // A value that is not finite goes to the lower limit: an infinite release becomes 0.05, while a
  // release of 9 in the next line becomes 3. Finite values are clamped to the nearer limit, so
  // brightness 2 becomes 28/17.
  EXPECT_EQ(ms::Sound({0.01, inf, 2, 0.5, 0.5}).admitted(), (ms::Sound{0.01, 0.05, 28.0 / 17.0, 0.5, 0.5}));
  EXPECT_EQ(ms::Sound({std::nan(""), 9, -1, 2, -3}).admitted(), (ms::Sound{0.001, 3, 3.0 / 17.0, 1, 0}));
  EXPECT_TRUE(defaults().sound.valid());
  EXPECT_FALSE(ms::Sound({0.0005, 0.3, 1, 0.5, 0.5}).valid());
  EXPECT_TRUE(ms::Organ{}.valid());
  // Organ names are matched with their case, so "Jazz" is not "jazz".
  EXPECT_FALSE((ms::Organ{"Jazz", "off", "slow"}).valid());
  EXPECT_EQ(ms::debug_text(ms::Organ{}), R"(Organ { registration: "original", chorus: "off", rotary: "slow" })");
  std::vector<std::string> problems;
  // A sound that is not an object returns the fallback whole and adds the single word "sound"
  // instead of one per field.
  EXPECT_EQ(ms::read_sound(Value(3), defaults().sound, true, problems), defaults().sound);
  EXPECT_EQ(problems, std::vector<std::string>{"sound"});
}

}  // namespace
