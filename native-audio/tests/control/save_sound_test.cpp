/*
 * Checks how a track's current sound is turned into an instrument definition that can be saved.
 * The first part calls bake directly on JSON sections to see which knob names it can find and
 * write. The fixture then loads an instrument and a one-note song, edits the track's sound in the
 * sound host's song, and asks the host for the saved sound. Knob values must survive the whole
 * path: baked into the definition, compiled again, and read back within a small tolerance that has
 * a test of its own.
 */
#include "native-audio/src/control/sound/save_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "native-audio/src/control/host.h"
#include "native-audio/tests/library/library_support.h"
#include "sound-core/src/controls.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::control {
namespace {

namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
using sound::Field;
using sound::save_sound::bake;

json::Value section_of(std::string_view text) { return json::parse(text).value(); }

TEST(BakeKnob, FindsBlocksByTheirNamesAndMembers) {
  json::Value section = section_of(
      R"({"chain": [{"type": "eq", "bands": [{"gain_db": 0}, {"gain_db": 0}, {"gain_db": 0}]},
                    {"type": "saturation"}, {"type": "eq"}, {"id": "eq_3", "type": "gain"}, {"type": "eq"}]})");
  // Three eq blocks without ids are eq, eq_2 and eq_4 here: "eq_3" is taken
  // by an id of its own before the third one is named.
  EXPECT_TRUE(bake(section, Field::Attitude, "attitude.eq_2.gain_db", 3.5));
  // The number in a name counts blocks of one type, not places in the chain. The saturation block
  // lies between the first two eq blocks, so eq_2 is at index 2.
  const json::Value& second = section["chain"][2];
  // Baking also writes the block's id, placed before the knob. The name then stays with this block
  // and no longer depends on counting the ones before it.
  EXPECT_EQ(json::dump(second), R"({"type":"eq","id":"eq_2","gain_db":3.5})");
  EXPECT_TRUE(bake(section, Field::Attitude, "attitude.eq_4.mix", 0.5));
  EXPECT_EQ(json::find_str(section["chain"][4], "id"), "eq_4");
  // An id of its own wins over the type: this block is a gain, but it is found as eq_3.
  EXPECT_TRUE(bake(section, Field::Attitude, "attitude.eq_3.gain_db", -2));
  EXPECT_EQ(json::dump(section["chain"][3]), R"({"id":"eq_3","type":"gain","gain_db":-2.0})");

  // Bands are counted from zero, so 2 is the last of three.
  EXPECT_TRUE(bake(section, Field::Attitude, "attitude.eq.bands.2.gain_db", 6));
  EXPECT_EQ(json::find_f64(section["chain"][0]["bands"][2], "gain_db"), 6.0);

  // In order, these fail because the band index is past the end, the index is not a number, no
  // member follows the band, the eq has no such nested list, no block has the name, the prefix is
  // not the field's name, the field and prefix disagree, and nothing follows the field.
  const struct {
    Field field;
    const char* name;
  } refused[] = {{Field::Attitude, "attitude.eq.bands.3.gain_db"},  // band 3 of three
                 {Field::Attitude, "attitude.eq.bands.x.gain_db"},
                 {Field::Attitude, "attitude.eq.bands.1"},
                 {Field::Attitude, "attitude.eq.a.b"},
                 {Field::Attitude, "attitude.missing.mix"},
                 {Field::Attitude, "attitudes.eq.mix"},
                 {Field::Environment, "attitude.eq.mix"},
                 {Field::Attitude, "attitude"}};
  for (const auto& c : refused) {
    // Each name gets a fresh copy, so whatever one attempt might write can't affect the next.
    json::Value copy = section;
    EXPECT_FALSE(bake(copy, c.field, c.name, 1.0)) << c.name;
  }
  // Here the chain is an object instead of a list, which has to be refused and not indexed.
  json::Value no_chain = section_of(R"({"chain": {}})");
  EXPECT_FALSE(bake(no_chain, Field::Attitude, "attitude.eq.mix", 1.0));
}

// A library instrument with sections of its own: a tape block on the
// attitude (flutter tops out at 0.5) and a reverb on the environment (low
// cut tops out at 1000 Hz).
std::string mine() {
  // The two eq blocks are there so that one of them is known only by its counted name, eq_2. The
  // extra text starts with a comma because it is joined onto the members the helper writes.
  return library::test::definition(
      "mine", library::test::sine_voice,
      R"(, "macros": [{"name": "tone", "label": "Tone", "min": 0, "max": 1, "default": 0.25}], "origin": "builder",)"
      R"( "attitude": {"chain": [{"type": "tape"}, {"type": "eq", "bands": [{"shape": "peak", "frequency": 1000, "q": 1, "gain_db": 0}]}, {"type": "eq", "bands": [{"shape": "peak", "frequency": 500, "q": 1, "gain_db": 0}]}]},)"
      R"( "environment": {"chain": [{"type": "reverb"}]})");
}

// Tests call play first and then change track() directly, which sets up a sound without sending
// the host's sound actions. saved_sound reads those changes from the same song.
class SaveSound : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = vorn_test::host::make();
    ASSERT_TRUE(made.has_value()) << made.error();
    rig = std::make_unique<vorn_test::host::Rig>(std::move(*made));
  }

  Host& host() { return *rig->host; }

  void play(std::string_view id, std::string_view text, std::size_t track = 0) {
    // The definition goes in before the song, since the song refers to the instrument by its id
    // alone.
    const auto put = host().put_instrument(std::string(id), std::string(text));
    ASSERT_TRUE(put.has_value()) << put.error();
    lf::LoopData loop;
    loop.version = 2;
    loop.length = 4;
    loop.muted.assign(6, false);
    loop.soloed.assign(6, false);
    loop.quantize.assign(6, 0.0);
    loop.instruments.assign(6, std::nullopt);
    loop.kinds.assign(6, lf::TrackKind::Midi);
    // Only the given track names an instrument. The others stay empty, which is what the refusal
    // for track 1 relies on.
    loop.instruments[track] = std::string(id);
    lf::Layer layer;
    layer.track = static_cast<double>(track);
    layer.notes = {lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt}};
    loop.layers.push_back(std::move(layer));
    auto loaded = host().loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(rig->play(0.05).has_value());
  }

  // Gives a reference into the live song, so assigning through it changes what the next save sees.
  lf::TrackSound& track(std::size_t t = 0) { return host().sound_host().song.tracks[t]; }

  // With `own` set, `character` is the id of an instrument whose section is used; otherwise it
  // names a shipped character. The two axes differ so that swapping x and y would show.
  static lf::FieldSound field(std::string character, bool own = false, lf::NumberMap knobs = {}) {
    lf::FieldSound f;
    f.character = std::move(character);
    f.axes = {0.25, 0.75};
    f.own = own;
    f.parameters = std::move(knobs);
    return f;
  }

  // Held by pointer because the rig is built in SetUp, where a failure can still end the test.
  std::unique_ptr<vorn_test::host::Rig> rig;
};

TEST_F(SaveSound, AnUntouchedTrackGivesItsDefinitionWithDefaultsAndADescription) {
  play("vorn-clav", *vorn_instrument::suite::suite("vorn-clav"));
  auto saved = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, "vorn-clav");
  EXPECT_EQ(saved->name, "Clav");
  EXPECT_FALSE(saved->copy_recordings);
  const json::Value source = json::parse(*vorn_instrument::suite::suite("vorn-clav")).value();
  EXPECT_EQ(json::find_str(saved->definition, "description"), "Saved from Clav.");
  EXPECT_TRUE(json::same(saved->definition["attitude"], source["attitude"]));
  EXPECT_TRUE(json::same(saved->definition["environment"], source["environment"]));
  // Every named macro's default is its compiled default.
  const auto compiled = vorn_instrument::compile::compile(*vorn_instrument::suite::suite("vorn-clav")).value();
  const auto controls = compiled.default_controls();
  for (const auto& macro : saved->definition["macros"]) {
    const std::string name(json::find_str(macro, "name").value());
    EXPECT_EQ(json::find_f64(macro, "default"), compiled.macro_value(controls, name)) << name;
  }
  // Equal sizes mean the new description took the place of one already there and that no top-level
  // member was added or lost.
  EXPECT_EQ(saved->definition.size(), source.size());
}

TEST_F(SaveSound, ASignatureSourceCopiesNoRecordings) {
  const std::string_view id = vorn_instrument::signature_ids[0];
  play(id, *vorn_instrument::signature(id));
  auto saved = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, id);
  EXPECT_FALSE(saved->copy_recordings);
}

TEST_F(SaveSound, Refusals) {
  // Tracks are numbered 0 to 5, so 6 is the first index out of range. No song has been loaded at
  // this point.
  EXPECT_EQ(host().saved_sound(vorn_base::TrackIndex{6}).error(), "There is no such track.");
  play("mine", mine());
  EXPECT_EQ(host().saved_sound(vorn_base::TrackIndex{1}).error(),
            "This track's instrument can't be saved as one of yours. Choose an instrument from the Sound panel first.");
  track(0).attitude = field("no-such-character");
  EXPECT_EQ(host().saved_sound(vorn_base::TrackIndex{0}).error(), "There is no character called no-such-character.");
  // The block named eq has a single band, number 0. Band 1 can't be baked, so the save stops with
  // this general message before the compiler is asked.
  track(0).attitude = field("mine", true, {{"attitude.eq.bands.1.gain_db", 1.0}});
  EXPECT_EQ(host().saved_sound(vorn_base::TrackIndex{0}).error(),
            "This sound has a setting that can't be saved in an instrument yet. Give the field's knobs back, then try again.");
  // The knob that can't be baked is still on track 0, yet the answer is about the session, so the
  // closed session is noticed first.
  ASSERT_TRUE(host().stop("test").has_value());
  EXPECT_EQ(host().saved_sound(vorn_base::TrackIndex{0}).error(), "The native music session is closed.");
}

TEST_F(SaveSound, FieldsAreTakenAsTheTrackHasThem) {
  play("mine", mine());
  // An attitude alone: the shipped section and no environment, though the
  // instrument has one of its own.
  track(0).attitude = field("worn-cassette");
  auto shipped = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(shipped->name, "Mine");
  EXPECT_EQ(json::find_str(shipped->definition, "description"), "Saved from Mine.");
  EXPECT_TRUE(shipped->copy_recordings);
  // Once a track brings a section of its own, both fields come from the track, and one it leaves
  // unset is left out and not filled from the instrument.
  EXPECT_EQ(json::find(shipped->definition, "environment"), nullptr);
  EXPECT_EQ(json::find(shipped->definition, "origin"), nullptr);
  EXPECT_EQ(json::dump(*json::find(shipped->definition["attitude"], "axes")), R"({"x":0.25,"y":0.75})");

  // `own` of another instrument is dropped when the other field brings a
  // section, and alone it leaves both of the instrument's own.
  track(0).attitude = field("another-instrument", true);
  track(0).environment = field("big-hall");
  auto other = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(json::find(other->definition, "attitude"), nullptr);
  EXPECT_NE(json::find(other->definition, "environment"), nullptr);
  // Now only the foreign `own` attitude is left. It brings no section, so the track counts as
  // untouched and both sections come from the instrument.
  track(0).environment.reset();
  auto alone = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(alone) << alone.error();
  const json::Value source = json::parse(mine()).value();
  EXPECT_TRUE(json::same(alone->definition["attitude"], source["attitude"]));
  EXPECT_TRUE(json::same(alone->definition["environment"], source["environment"]));

  // A macro gets the track's current value as its default.
  EXPECT_EQ(json::find_f64(alone->definition["macros"][0], "default"), 0.25);
  // The controls carry the instrument's id beside the values. The tone macro's default moves from
  // 0.25 to 0.75 with no other change to the track.
  track(0).controls = lf::TrackControls{"mine", {{"tone", 0.75}}};
  EXPECT_EQ(json::find_f64(host().saved_sound(vorn_base::TrackIndex{0})->definition["macros"][0], "default"), 0.75);
}

TEST_F(SaveSound, KnobsAreBakedOnlyWhenTheCompiledCopyGivesThemBack) {
  play("mine", mine());
  // The value 0.5 - 2e-9 lies twice the allowed 1e-9 below flutter's top, so a copy that rounded
  // it to 0.5 would be caught. The last knob has a block but no valid member: bake adds members
  // without knowing them, so it is the compiler that refuses it.
  const struct {
    const char* knob;
    double value;
    bool kept;
  } cases[] = {
      {"attitude.tape.flutter", 0.5, true},
      {"attitude.tape.flutter", 0.5 - 2e-9, true},
      {"environment.reverb.low_cut", 1000, true},
      {"attitude.eq_2.mix", 0.3, true},
      {"attitude.eq.bands.0.gain_db", -3.25, true},
      {"attitude.tape.no_such_member", 0.5, false},
  };
  for (const auto& c : cases) {
    // Clears the last case's field. Otherwise an attitude knob would still be set when the
    // environment knob is tried, and both would be saved.
    track(0) = {};
    const bool attitude = std::string_view(c.knob).starts_with("attitude");
    (attitude ? track(0).attitude : track(0).environment) = field("mine", true, {{c.knob, c.value}});
    auto saved = host().saved_sound(vorn_base::TrackIndex{0});
    if (!c.kept) {
      ASSERT_FALSE(saved) << c.knob << " " << c.value;
      EXPECT_TRUE(saved.error().starts_with(
          "This sound can't be saved as an instrument: $.attitude.chain[0].no_such_member: unknown field"))
          << saved.error();
      continue;
    }
    ASSERT_TRUE(saved) << c.knob << " " << c.value << ": " << saved.error();
    // The written definition compiles again and gives the knob back.
    const auto compiled = vorn_instrument::compile::compile(json::dump(saved->definition));
    // Compiling the written text, and not the JSON value in memory, shows that the number also
    // survives being printed and parsed.
    ASSERT_TRUE(compiled) << compiled.error().text();
    ASSERT_TRUE(compiled->chain);
    const auto* parameter = compiled->chain->parameter(c.knob);
    ASSERT_NE(parameter, nullptr) << c.knob;
    // The knob is read at the chain's default position, because the saved copy has no track to set
    // another one.
    const double heard =
        parameter->evaluate(compiled->chain->default_position(), static_cast<double>(host().sample_rate()));
    // The allowance grows with the knob: 1e-6 for the low cut at 1000, but 1e-9 for a mix of 0.3,
    // where 1 is used as the size.
    EXPECT_LE(std::abs(heard - c.value), 1e-9 * std::max(std::abs(c.value), 1.0)) << c.knob;
  }
  track(0).attitude = field("mine", true, {{"attitude.eq_2.mix", 0.3}});
  const auto eq = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(eq) << eq.error();
  const auto& chain = eq->definition["attitude"]["chain"];
  EXPECT_EQ(json::find_str(chain[2], "id"), "eq_2");
  // Only the block that was baked gets an id; the tape at the head of the chain is left as
  // written.
  EXPECT_EQ(json::find(chain[0], "id"), nullptr);
}

// What the compiled copy gives back may differ from the knob by 1e-9 of the
// knob's size, and of 1 below that.
TEST(SaveSoundTolerance, IsOneBillionthOfTheKnobOrOfOne) {
  using sound::save_sound::gives_back;
  // For 0.5 the allowance is 1e-9 and for 1000 it is 1e-6. The values stay well to either side of
  // those limits, where floating-point rounding can't decide the result.
  EXPECT_TRUE(gives_back(0.5 + 1e-10, 0.5));
  EXPECT_TRUE(gives_back(0.5 - 1e-10, 0.5));
  EXPECT_FALSE(gives_back(0.5 + 2e-9, 0.5));
  EXPECT_FALSE(gives_back(0.5 - 2e-9, 0.5));
  EXPECT_TRUE(gives_back(1000 + 9e-7, 1000));
  EXPECT_FALSE(gives_back(1000 + 2e-6, 1000));
  // The allowance uses the knob's magnitude; taken from -1000 with its sign, it would fall back to
  // that of 1 and refuse this.
  EXPECT_TRUE(gives_back(-1000 - 9e-7, -1000));
  // Comparisons with NaN are false, so the check has to ask whether the difference is within the
  // allowance, not whether it is beyond it.
  EXPECT_FALSE(gives_back(std::nan(""), 0.5));
}

// A knob past its block's range is the compiler's to refuse, with its own
// words.
TEST_F(SaveSound, AKnobOutsideItsRangeIsRefusedByTheCompiler) {
  play("mine", mine());
  // Bake doesn't look at ranges, so the value gets as far as the compiler, whose message names the
  // tape by its place in the chain.
  track(0).attitude = field("mine", true, {{"attitude.tape.flutter", 0.5 + 2e-9}});
  EXPECT_EQ(host().saved_sound(vorn_base::TrackIndex{0}).error(),
            "This sound can't be saved as an instrument: $.attitude.chain[0].flutter: 0.500000002 is outside 0..=0.5.");
}

TEST_F(SaveSound, MembersKeepTheirOrderAsPythonReadsThem) {
  play("mine", mine());
  track(0).attitude = field("mine", true, {{"attitude.tape.flutter", 0.25}});
  auto saved = host().saved_sound(vorn_base::TrackIndex{0});
  ASSERT_TRUE(saved) << saved.error();
  vorn_test::TempFolder dir;
  // The order is read from the written file by another parser, so it is the text that is tested
  // and not how the JSON value is held in memory.
  vorn_test::write_file(dir / "definition.json", json::dump_pretty(saved->definition) + "\n");
  // The source's members were: format id name description gm_program license
  // voice bus controls macros origin attitude environment. "attitude" and
  // "environment" go (the last member filling each place), then "origin",
  // then the baked attitude and the new description are set.
  const std::string order = library::test::python(
      "import json, sys, collections\n"
      "d = json.load(open(sys.argv[1] + '/definition.json'), object_pairs_hook=collections.OrderedDict)\n"
      "print(' '.join(d.keys()))\n"
      "print(' '.join(d['attitude'].keys()))\n"
      "print(' '.join(d['attitude']['chain'][0].keys()))\n"
      "print(' '.join(d['macros'][0].keys()))\n",
      dir.path);
  // Members that already exist, such as the description and a macro's default, are set in place,
  // while new ones go last. That is why axes follows chain, and why the tape reads type, id,
  // flutter.
  EXPECT_EQ(order,
            "format id name description tags gm_program license voice bus controls macros attitude\n"
            "chain axes\n"
            "type id flutter\n"
            "name label min max default\n");
}

}  // namespace
}  // namespace vorn_native_audio::control
