/*
 * Checks how character documents become a set, how a track's choices are turned into one effect
 * chain, and how that chain gets its live controls. The tests follow the data: Characters::create
 * gathers shipped and library entries, track_chain looks choices up there and joins them with the
 * instrument's body, and FieldChain takes the result with axes, overrides and macros. Failures are
 * compared by their message text, so changed wording breaks these tests. The one shared object is
 * the constant set from known(); instruments and sounds are built per test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/instrument.h"
#include "sound-core/src/fields.h"

namespace fields = vorn_sound_core::fields;
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
namespace chain = vorn_instrument::chain;
using fields::Field;

namespace {

json::Value doc(std::string_view text) { return json::parse(text).value(); }

json::Value shipped(std::string_view id) { return doc(*chain::character(id)); }

// The two axes differ so that a swapped pair would show. With own set, the tests pass an
// instrument id as the character instead of a character id.
lf::FieldSound choice(std::string character, bool own = false) {
  lf::FieldSound f;
  f.character = std::move(character);
  f.axes = {0.25, 0.75};
  f.own = own;
  return f;
}

// Built once from an empty library, so it holds shipped characters only. It is handed out as
// const, which keeps one test from changing it for another.
const fields::Characters& known() {
  static const fields::Characters characters = fields::Characters::create({}).value();
  return characters;
}

// An instrument with one macro, a body chain and an attitude of its own.
struct Instrument {
  fields::CompiledInstrument compiled;
  // The expression reads the macro tone, so this section can be compiled only together with the
  // macros set in the constructor.
  std::string definition = R"({"attitude": {"chain": [{"type": "width", "width": "tone + x"}]}})";
  Instrument() {
    vorn_instrument::compile::MacroSpec tone;
    tone.name = "tone";
    tone.max = 1;
    tone.default_value = 0.25;
    compiled.macros = {tone};
    // At the default tone of 0.25 this gain comes to -6 * 0.25 = -1.5 dB.
    compiled.body = doc(R"({"chain": [{"type": "gain", "gain_db": "-6 * tone"}]})");
  }
  // The result points at this object's compiled member, so the Instrument must outlive it.
  fields::TrackInstrument as(std::string_view id) const { return {id, &compiled, definition}; }
};

}  // namespace

TEST(Characters, ShippedIdsWinAndTheLibraryFollows) {
  json::Value renamed = shipped("big-hall");
  // The id stays big-hall, so this entry collides with a shipped one and must lose.
  renamed["name"] = "Not the hall";
  json::Value mine = shipped("worn-cassette");
  mine["id"] = "my-tape";
  json::Value mine_again = mine;
  // Same id as the entry before it with another name, which shows that the first of two library
  // entries is kept.
  mine_again["name"] = "Second";
  const std::vector<json::Value> library{renamed, mine, mine_again};
  const auto set = fields::Characters::create(library);
  ASSERT_TRUE(set) << set.error();
  const std::size_t count = chain::character_ids().size();
  // Of three library entries one survives: the first clashes with a shipped id and the third
  // repeats the second.
  ASSERT_EQ(set->list().size(), count + 1);
  EXPECT_EQ((*set->get("big-hall", Field::Environment))->name, "Big hall");
  const fields::Character& added = set->list().back();
  EXPECT_EQ(added.id, "my-tape");
  EXPECT_FALSE(added.shipped);
  EXPECT_EQ(added.field, Field::Attitude);
  EXPECT_EQ(added.name, "Worn cassette");
  EXPECT_TRUE(set->list().front().shipped);
  const auto infos = set->infos();
  ASSERT_EQ(infos->size(), count + 1);
  EXPECT_EQ((*infos)[0].id, chain::character_ids()[0]);

  // One malformed entry fails the whole set; it is not skipped.
  const std::vector<json::Value> broken{doc(R"({"format": "x"})")};
  const auto failed = fields::Characters::create(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Character: $.format: expected 'vorn.character/1'");
}

TEST(Characters, LookupAndEnvironmentTexts) {
  const auto& c = known();
  // A character of the wrong field is reported by its display name, an unknown one by the id that
  // was asked for.
  EXPECT_EQ(c.get("big-hall", Field::Attitude).error(), "Big hall is an environment, not an attitude.");
  EXPECT_EQ(c.get("nope", Field::Attitude).error(), "There is no character called nope.");
  EXPECT_EQ(c.environment_chain("worn-cassette").error(), "Worn cassette is an attitude, not an environment.");
  // Choosing no environment is a success that holds nothing, hence the separate checks of the
  // result and of its content.
  const auto none = c.environment_chain(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const auto hall = c.environment_chain("big-hall");
  ASSERT_TRUE(hall && *hall);
  EXPECT_TRUE((*hall)->has_environment());
  EXPECT_EQ(fields::section(doc("{}")).error(), "Invalid character.");
  EXPECT_TRUE(fields::section(shipped("big-hall")).has_value());
}

TEST(TrackChain, FieldsBodyAndOwnSections) {
  const Instrument piano;
  lf::TrackSound env_only;
  env_only.environment = choice("big-hall");

  const auto with_body = fields::track_chain(env_only, piano.as("vorn-piano"), known(), true);
  ASSERT_TRUE(with_body && *with_body) << with_body.error();
  EXPECT_EQ((*with_body)->instrument, "vorn-piano");
  EXPECT_FALSE((*with_body)->own);
  // The body's parameter comes first, so the body sits ahead of the fields in the joined chain.
  EXPECT_EQ((*with_body)->chain.parameters.front().id, "body.gain.gain_db");
  EXPECT_TRUE((*with_body)->chain.has_environment());

  const auto without = fields::track_chain(env_only, piano.as("vorn-piano"), known(), false);
  ASSERT_TRUE(without && *without);
  // Without the body nothing in the chain comes from the instrument, so no instrument is recorded.
  EXPECT_FALSE((*without)->instrument);
  // The body has a single gain block, which accounts for the difference of one.
  EXPECT_EQ((*without)->chain.blocks.size(), (*with_body)->chain.blocks.size() - 1);

  // An own attitude of another instrument is left out, and nothing is left.
  lf::TrackSound own;
  own.attitude = choice("vorn-rhodes", true);
  const auto other = fields::track_chain(own, piano.as("vorn-piano"), known(), true);
  ASSERT_TRUE(other);
  // The body was asked for here too, so a body alone does not make a track chain.
  EXPECT_FALSE(*other);
  // Its own: the definition's section, with the instrument's macros.
  own.attitude = choice("vorn-piano", true);
  const auto mine = fields::track_chain(own, piano.as("vorn-piano"), known(), false);
  ASSERT_TRUE(mine && *mine) << mine.error();
  EXPECT_TRUE((*mine)->own);
  // The instrument is recorded although the body was left out, because the attitude comes from it.
  EXPECT_EQ((*mine)->instrument, "vorn-piano");
  EXPECT_EQ((*mine)->chain.macros[0], 0.25);

  lf::TrackSound wrong;
  wrong.attitude = choice("big-hall");
  EXPECT_EQ(fields::track_chain(wrong, std::nullopt, known(), false).error(),
            "Big hall is an environment, not an attitude.");
  Instrument broken;
  broken.definition = R"({"attitude": {"bogus": 1}})";
  const auto misfit = fields::track_chain(own, broken.as("vorn-piano"), known(), false);
  ASSERT_FALSE(misfit);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(misfit.error().rfind("This sound does not fit together: $.attitude", 0), 0u) << misfit.error();
}

TEST(FieldChain, AxesOverridesAndBodyMacros) {
  const Instrument piano;
  lf::TrackSound sound;
  sound.environment = choice("big-hall");
  // The second name exists in no block. The chain must still build, with the known override
  // applied.
  sound.environment->parameters = {{"environment.hall.mix", 0.3}, {"nope.nope", 1}};
  // The first value() unwraps the result, the second the optional chain inside it.
  auto parts = fields::track_chain(sound, piano.as("vorn-piano"), known(), true).value().value();
  // 0.5 differs from the macro's default of 0.25, so given values can be told from defaults.
  const fields::Macros start{0.5, 0, 0, 0, 0, 0, 0, 0};
  fields::FieldChain fc = fields::FieldChain::for_track(std::move(parts), sound, start, 7, vorn_base::ProcessSpec{48000.0});
  EXPECT_EQ(fc.serial, 7u);
  EXPECT_FALSE(fc.from_instrument);
  EXPECT_EQ(fc.controls.position().of(Field::Environment), (std::pair{0.25, 0.75}));
  const auto* mix = fc.chain.parameter("environment.hall.mix");
  ASSERT_NE(mix, nullptr);
  // Overrides are stored by parameter index, so the name has to be resolved through the chain
  // first.
  EXPECT_EQ(fc.controls.overrides()[mix->index], 0.3);
  ASSERT_TRUE(fc.macros);
  EXPECT_EQ(fc.macros->instrument, "vorn-piano");
  EXPECT_EQ(fc.controls.position().macros, start);

  // Returns whether anything changed; equal values report false.
  EXPECT_FALSE(fc.set_body_macros(start));
  fields::Macros moved = start;
  moved[0] = 0.9;
  EXPECT_TRUE(fc.set_body_macros(moved));
  EXPECT_EQ(fc.controls.position().macros[0], 0.9);
  moved[1] = std::nan("");
  EXPECT_TRUE(fc.set_body_macros(moved));
  EXPECT_TRUE(fc.set_body_macros(moved));  // NaN never equals itself

  // Without macros given, or without an instrument, no macros are kept.
  auto again = fields::track_chain(sound, piano.as("vorn-piano"), known(), true).value().value();
  fields::FieldChain plain = fields::FieldChain::for_track(std::move(again), sound, std::nullopt, 8, vorn_base::ProcessSpec{48000.0});
  EXPECT_FALSE(plain.macros);
  EXPECT_FALSE(plain.set_body_macros(moved));

  // Built directly from a chain and one field's choice, the result has no macros and no link to an
  // instrument.
  fields::FieldChain single =
      fields::FieldChain::create(fc.chain, std::pair{Field::Environment, &*sound.environment}, 9, vorn_base::ProcessSpec{44100.0});
  EXPECT_EQ(single.controls.position().of(Field::Environment).first, 0.25);
  EXPECT_FALSE(single.macros || single.own || single.from_instrument);
}

TEST(FieldChain, CopyOfTheInstrumentsChain) {
  Instrument piano;
  const fields::Macros m{0.1, 0, 0, 0, 0, 0, 0, 0};
  // The compiled instrument has no chain yet, so there is nothing to copy.
  EXPECT_FALSE(fields::FieldChain::copy_of("vorn-piano", piano.compiled, m, 1, vorn_base::ProcessSpec{48000.0}));
  lf::TrackSound sound;
  sound.environment = choice("big-hall");
  // Borrows a finished track chain to stand as the instrument's own.
  piano.compiled.chain = fields::track_chain(sound, piano.as("vorn-piano"), known(), true).value().value().chain;
  const auto copy = fields::FieldChain::copy_of("vorn-piano", piano.compiled, m, 2, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->from_instrument);
  EXPECT_FALSE(copy->own);
  EXPECT_EQ(copy->macros, (fields::BodyMacros{"vorn-piano", m}));
  EXPECT_EQ(copy->controls.position().macros, m);
}
