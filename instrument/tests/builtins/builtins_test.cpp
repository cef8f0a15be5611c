/*
 * Checks the shipped instruments against a table of expected facts, by way of the text embedded in
 * the program. The first two tests walk the table: they compare the embedded text with the files
 * on disk, then compile it and compare the metadata, macros and sections. The next ones compile
 * single instruments by id and pin numbers in their plans, including how a suite instrument lands
 * on the sound of an older id. The rest ask the id lookups, the compiled set of built-ins and the
 * layering of voice parameters for known answers. The tests share only read-only tables, so they
 * can run in any order.
 */
#include "instrument/src/builtins/builtins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/document.h"
#include "instrument/tests/builtins/shipped_table.h"

namespace {

using namespace vorn_instrument;
using namespace vorn_instrument::test;
namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison with the
// embedded text relies on. A file that can't be opened gives an empty string, not an error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Works in both directions: the loop goes from table to disk, and the count at the end catches a
// file on disk that has no row in the table.
TEST(ShippedInstruments, EveryFileIsValidJsonAndEmbeddedAsWritten) {
  std::size_t files = 0;
  for (const Shipped& s : shipped) {
    const fs::path path = fs::path(VORN_INSTRUMENTS_DIR) / s.group / (std::string(s.id) + ".json");
    ASSERT_TRUE(fs::exists(path)) << path;
    // The test needs jq on the PATH. With -e, jq also exits non-zero when the document is just
    // null or false, so parsing alone is not enough. The single quotes let the directory contain
    // spaces.
    const std::string command = "jq -e . '" + path.string() + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << path;
    const auto text = text_of(s);
    ASSERT_TRUE(text) << s.id;
    EXPECT_EQ(*text, file_text(path)) << s.id;
    ++files;
  }
  // Counts .json files at any depth under the directory, so a new instrument needs its row in the
  // table before this passes.
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(VORN_INSTRUMENTS_DIR)) {
    on_disk += entry.path().extension() == ".json";
  }
  EXPECT_EQ(on_disk, files);
}

TEST(ShippedInstruments, CompileWithinBudgetWithTheirMetadata) {
  for (const Shipped& s : shipped) {
    SCOPED_TRACE(std::string(s.id));
    const auto ci = compile::compile(*text_of(s));
    ASSERT_TRUE(ci) << ci.error().text();
    EXPECT_EQ(ci->metadata.id, s.id);
    EXPECT_EQ(ci->metadata.name, s.name);
    EXPECT_EQ(ci->family(), s.family);
    EXPECT_EQ(ci->metadata.gm_program, s.gm);
    // An empty licence in the row doesn't mean the document has none: it asks for the sample set's
    // name somewhere within the licence instead of an exact match.
    if (s.license.empty()) {
      EXPECT_TRUE(names_the_set(ci->metadata.license)) << ci->metadata.license;
    } else {
      EXPECT_EQ(ci->metadata.license, s.license);
    }
    // The built-in rows hold no author and are not compared. In the other groups an empty author
    // is a real expectation, as for vorn-phase-77.
    if (s.group != "builtin") {
      EXPECT_EQ(ci->metadata.author, s.author);
    }
    EXPECT_LE(ci->cost, 48u);
    std::vector<std::string> macros;
    for (const auto& m : ci->macros) macros.push_back(m.name);
    // The flag is looked at before the group. Suite and signature rows without it, such as
    // vorn-phase-77 and funk-clav, fall to the last branch and must have no macros. The vectors
    // compare in order, so a reordered macro fails too.
    if (s.player_macros) {
      EXPECT_EQ(macros, (std::vector<std::string>{"pad_x", "pad_y", "k1", "k2", "k3"}));
    } else if (s.group == "kit") {
      EXPECT_EQ(macros, (std::vector<std::string>{"k1", "k2", "k3"}));
    } else {
      EXPECT_TRUE(macros.empty());
    }
    // An instrument without a chain counts as having neither section. Both are held against the
    // same flag, so a document with only one of them fails whichever way its row is set.
    const bool attitude = ci->chain && ci->chain->field(vorn_dsp::chain::Field::Attitude);
    const bool environment = ci->chain && ci->chain->field(vorn_dsp::chain::Field::Environment);
    EXPECT_EQ(attitude, s.sections);
    EXPECT_EQ(environment, s.sections);
    // An instrument's own environment takes its sound around the room, so the
    // room's reverb knob would act on nothing: it is not shown.
    EXPECT_EQ(std::ranges::count(ci->shown, compile::StandardControl::Reverb), environment ? 0 : 1);
    // Descriptions are the system's own words.
    EXPECT_EQ(ci->metadata.description.find("Part"), std::string::npos);
  }
}

// Pins values that compiling must carry through from the documents. std::get throws when the plan
// is of another family, so a changed family ends the test at that line.
TEST(ShippedInstruments, KeepTheirFamilyParticulars) {
  const auto waves = compiled("waves");
  EXPECT_TRUE(std::get<compile::modal::Plan>(waves.plan).parameter_start);

  const auto ice = compiled("ice");
  const auto& strings = std::get<compile::strings::Plan>(ice.plan);
  EXPECT_EQ(strings.cost().hundredths, 4392u);
  // The modulator is held as an index into the names, so its presence has to be settled before the
  // next line dereferences it.
  ASSERT_TRUE(strings.detune_modulator);
  EXPECT_EQ(strings.modulators.names[*strings.detune_modulator], "tape");

  const auto rhodes = compiled("rhodes");
  const auto& tine = std::get<compile::tine::Plan>(rhodes.plan);
  EXPECT_EQ(tine.cost().hundredths, 2894u);
  EXPECT_EQ(tine.modulators.names, (std::vector<std::string>{"pan_motion", "chorus_motion"}));

  const auto organ = compiled("organ");
  EXPECT_EQ(organ.values.size(), 10u);
  std::vector<std::string> variations;
  for (const auto& v : organ.variations) variations.push_back(v.name);
  EXPECT_EQ(variations, (std::vector<std::string>{"original", "jazz", "gospel", "mellow"}));
  const auto& cabinet = std::get<compile::tonewheel::Plan>(organ.plan).cabinet;
  ASSERT_TRUE(cabinet);
  // The comparisons are exact, so the f suffix matters: 0.003f widened to double is not 0.003. The
  // values written without it have to keep full double precision.
  EXPECT_EQ(cabinet->chorus_delay, 0.003f);
  EXPECT_EQ(cabinet->chorus_max_delay, 0.02);
  EXPECT_EQ(cabinet->chorus_settings[2].depth, 0.00065);
  EXPECT_EQ(cabinet->drum.doppler, 0.00015f);
  EXPECT_EQ(cabinet->horn.doppler, 0.00045f);
  EXPECT_EQ(cabinet->horn.max_delay, 0.03);

  // These three must play from a set of recordings, the other choices in the variant being wrong
  // for them.
  for (const std::string_view id : {"piano", "lofi", "bedroom-felt"}) {
    const auto ci = compiled(id);
    EXPECT_TRUE(std::holds_alternative<compile::sampled::Set>(std::get<compile::sampled::Plan>(ci.plan).recordings)) << id;
  }
  EXPECT_FALSE(compiled("piano").defaults);
  EXPECT_TRUE(compiled("lofi").defaults);

  const auto piano = compiled("vorn-piano");
  // Both numbers belong to the current document: a new version or a changed cost has to be entered
  // here as well.
  EXPECT_EQ(piano.metadata.version, 9u);
  EXPECT_EQ(piano.cost, 35u);

  for (const std::string_view id : kits::ids) {
    const auto ci = compiled(id);
    EXPECT_FALSE(std::get<compile::percussion::Plan>(ci.plan).pads.empty()) << id;
  }
}

// The modal note a suite instrument plays at an old id's migration settings
// against the old instrument's own: the same partials and filter.
TEST(ShippedInstruments, SuiteModalInstrumentsLandOnTheOldSoundsAtTheirSettings) {
  // Evaluates one instrument's modal plan at key 60, velocity 0.8 and 48000. With an old id given,
  // that id's migration settings are laid over the default controls one macro at a time, and a
  // macro the instrument doesn't know fails the test.
  const auto modal_note = [](std::string_view id, std::optional<std::string_view> as) {
    const auto ci = compiled(id);
    compile::ControlValues controls = ci.default_controls();
    if (as) {
      const auto migration = suite::migrate(*as);
      for (const auto& [macro, value] : migration->settings) EXPECT_TRUE(ci.set_macro(controls, macro, value));
    }
    const auto p = std::get<compile::modal::Plan>(ci.plan).evaluate(ci, test::shipped_note(60, 0.8), controls, true, 48000);
    EXPECT_TRUE(p) << id;
    // A failed evaluation is already recorded above. The empty profile lets the caller go on
    // without dereferencing a missing result.
    return p ? *p : vorn_dsp::instrument::InstrumentProfile{};
  };
  struct Pair {
    std::string_view old_id, suite_id;
    std::size_t modes;    // leading modes that match in ratio and detune
    double cutoff_share;  // how near the lowpass lands, as a share of the old one
  };
  // Vibraphone and glass both land on vorn-bells, so only their migration settings tell them
  // apart. For an old cutoff of 1000 the share allows a difference of 50 for waves and 1 for
  // funk-clav.
  const Pair pairs[] = {{"vibraphone", "vorn-bells", 3, 1e-9}, {"glass", "vorn-bells", 3, 1e-9},
                        {"waves", "vorn-waves", 3, 0.05}, {"funk-clav", "vorn-clav", 3, 0.001}};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.old_id));
    const auto old_note = modal_note(pair.old_id, std::nullopt);
    // The old id goes in as the source of the settings, while the instrument compiled is the suite
    // one.
    const auto suite_note = modal_note(pair.suite_id, pair.old_id);
    for (std::size_t i = 0; i < pair.modes; ++i) {
      EXPECT_NEAR(suite_note.modes[i].ratio, old_note.modes[i].ratio, 1e-9) << "mode " << i;
      EXPECT_NEAR(suite_note.modes[i].detune, old_note.modes[i].detune, 1e-9) << "mode " << i;
      EXPECT_EQ(suite_note.modes[i].waveform, old_note.modes[i].waveform) << "mode " << i;
    }
    EXPECT_NEAR(suite_note.lowpass_cutoff, old_note.lowpass_cutoff, old_note.lowpass_cutoff * pair.cutoff_share);
  }
}

TEST(ShippedLookups, AnswerTheirIdsOnly) {
  // Positions count from 0 in the order of the suite rows. Because 0 is a real position, held by
  // vorn-piano, an unknown id has to come back as an empty optional and callers must test for
  // presence.
  EXPECT_EQ(suite::suite_position("vorn-star-saw"), 10u);
  EXPECT_EQ(suite::suite_position("vorn-piano"), 0u);
  EXPECT_FALSE(suite::suite_position("piano"));
  for (std::size_t i = 0; i < builtins::ids.size(); ++i) EXPECT_TRUE(bundled(builtins::ids[i])) << i;
  // Each lookup answers for its own group only, matches case and wants the whole id: the bare kit
  // prefix finds nothing.
  EXPECT_FALSE(bundled("vorn-piano"));
  EXPECT_FALSE(bundled("Glass"));
  EXPECT_FALSE(signature("glass"));
  EXPECT_FALSE(suite::suite("funk-clav"));
  EXPECT_FALSE(kits::kit("vorn-kit-"));
  EXPECT_TRUE(kits::kit("vorn-kit-dust"));

  const auto piano = suite::migrate("piano");
  ASSERT_TRUE(piano);
  EXPECT_EQ(piano->suite_id, "vorn-piano");
  // Migrating with no settings is a valid result and differs from having no migration, which is
  // what an id already in the suite gets.
  EXPECT_TRUE(piano->settings.empty());
  EXPECT_FALSE(suite::migrate("vorn-piano"));
  const auto waves = suite::migrate("waves");
  ASSERT_TRUE(waves);
  EXPECT_EQ(waves->suite_id, "vorn-waves");
  ASSERT_EQ(waves->settings.size(), 5u);
  EXPECT_EQ(waves->settings[4], (std::pair<std::string_view, double>{"k3", 0.25}));
  EXPECT_EQ(suite::migrations().size(), 13u);
}

// A reserved id is a signature or suite id, alone or followed by exactly -attitude or
// -environment. Built-in and kit ids stay unreserved, and so do near misses such as the plural
// ending.
TEST(ShippedLookups, ReserveSignatureAndSuiteIdsWithTheirCharacters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"funk-clav", true},          {"vorn-bells", true},         {"funk-clav-attitude", true},
      {"vorn-bells-environment", true}, {"dream-glass-environment", true}, {"glass", false},
      {"glass-attitude", false},     {"funk-clav-body", false},    {"funk-clav-attitudes", false},
      {"vorn-kit-boom", false},      {"", false}};
  for (const auto& [id, reserved] : cases) EXPECT_EQ(is_signature_id(id), reserved) << id;
}

TEST(ShippedLookups, SignatureCharactersTwoPerInstrumentAttitudeFirst) {
  const auto docs = signature_characters();
  ASSERT_EQ(docs.size(), 8u);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Two documents per owner: for i = 5, 5 / 2 = 2 picks the third signature id, and the odd
    // index makes it the environment.
    const std::string owner(signature_ids[i / 2]);
    const std::string field = i % 2 == 0 ? "attitude" : "environment";
    EXPECT_EQ(docs[i]["id"], owner + "-" + field);
    EXPECT_EQ(docs[i]["field"], field);
    std::vector<std::string> keys;
    for (const auto& [key, value] : docs[i].items()) keys.push_back(key);
    // Keys are compared in the order the document yields them, so their order is part of the check
    // as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "field", "id", "name", "description", "words", "chain", "author",
                                              "license", "axes"}));
    EXPECT_EQ(docs[i]["format"], "vorn.character/1");
    EXPECT_EQ(docs[i]["license"], "VORN signature instrument");
    // Each document compiles as a character of its field.
    const auto character = chain::compile_character(vorn_base::json::dump(docs[i]));
    EXPECT_TRUE(character) << docs[i]["id"] << ": " << (character ? "" : character.error().text());
  }
}

TEST(BuiltinsOrgan, NamesRegistrationsSpeedsAndChorus) {
  // Names match exactly, so a capital or a trailing space makes them unknown. Unknown names give
  // 0, the same number as original.
  const std::pair<std::string_view, std::uint8_t> registrations[] = {
      {"original", 0}, {"jazz", 1}, {"gospel", 2}, {"mellow", 3}, {"Jazz", 0}, {"", 0}, {"mellow ", 0}};
  for (const auto& [text, number] : registrations) EXPECT_EQ(builtins::organ_registration(text), number) << text;
  const auto b = builtins::Builtins::compile();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->organ_speed("slow"), 0u);
  EXPECT_EQ(b->organ_speed("fast"), 1u);
  EXPECT_EQ(b->organ_speed("still"), 2u);
  EXPECT_EQ(b->organ_speed("medium"), 0u);  // the cabinet's default
  // Unlike the speed, whose fallback is 0, an unknown chorus name gives 1, so it can't be mistaken
  // for off.
  EXPECT_EQ(b->organ_chorus("off"), 0u);
  EXPECT_EQ(b->organ_chorus("wide"), 2u);
  EXPECT_EQ(b->organ_chorus("Wide"), 1u);  // the cabinet's default, warm
  // The jazz registration drops the key click the original keeps.
  const auto& organ = b->instruments[builtins::organ];
  const std::size_t click = 9;
  // Guards the fixed index: if the organ's controls are reordered, the test stops here instead of
  // comparing some other control with zero.
  ASSERT_EQ(organ.values[click].name, "click");
  EXPECT_EQ(b->organ_registrations[0], b->defaults[builtins::organ]);
  EXPECT_EQ(b->organ_registrations[1].values[click], 0.0);
  EXPECT_NE(b->organ_registrations[2], b->organ_registrations[3]);
}

TEST(Builtins, CompileInNumberOrderWithTheirNoiseAndBuses) {
  const auto b = builtins::Builtins::compile();
  ASSERT_TRUE(b) << b.error().text();
  // The number constants such as builtins::organ index this array directly, so its order must stay
  // that of the ids.
  for (std::size_t i = 0; i < builtins::ids.size(); ++i) EXPECT_EQ(b->instruments[i].metadata.id, builtins::ids[i]);
  // The tine hammer (8 ms), the string thump (20 ms) and the organ click (4 ms).
  EXPECT_EQ(b->noise_frames(48000), 384u + 960u + 192u);
  const auto buses = b->bus_profiles();
  EXPECT_EQ(buses[builtins::lofi].gain, b->instruments[builtins::lofi].bus.gain);

}

TEST(Builtins, SamplePlanAndEnvelopeByBuiltIn) {
  const auto b = builtins::Builtins::compile();
  ASSERT_TRUE(b);
  const auto note = test::shipped_note(60, 0.7);
  // Glass has a modal plan and no samples to choose from, so asking for a sample plan is an error
  // rather than an empty plan.
  EXPECT_EQ(b->sample_plan(builtins::glass, note, 48000).error(), vorn_dsp::Error::InvalidParameter);
  const auto plan = b->sample_plan(builtins::piano, note, 48000);
  ASSERT_TRUE(plan);
  EXPECT_GE(plan->layer_count, 1u);
  EXPECT_EQ(plan->root % 3, 0u);  // roots 21, 24, ... 108
  for (std::size_t i = 0; i < builtins::count; ++i) {
    EXPECT_TRUE(b->envelope(i, note, 0, true, 48000)) << i;
  }
  EXPECT_TRUE(b->envelope(builtins::organ, note, 3, false, 48000));
  // The nine built-ins are numbered from 0, so 9 is the first number past the end and must be
  // refused.
  EXPECT_FALSE(b->envelope(9, note, 0, true, 48000));
}

// Builds up the three layers one by one: the base alone, then an instrument's defaults over it,
// then overrides over both.
TEST(SoundVoiceParams, OverridesThenDefaultsThenBase) {
  vorn_dsp::VoiceParams base;
  base = {60, 0.8, 0, 0.3, 1.2, 1, 0.01};
  const compile::ControlDefaults defaults{5, 800, 4250, 0.3};
  const auto plain = sound::voice_params(std::nullopt, base, {});
  EXPECT_EQ(plain.values(), base.values());
  const auto from_defaults = sound::voice_params(defaults, base, {});
  // Defaults are written in milliseconds and voice parameters in seconds, so 5 becomes 0.005 and
  // 800 becomes 0.8. The 4250 comes out as a brightness of 0.5.
  EXPECT_EQ(from_defaults.attack, 0.005);
  EXPECT_EQ(from_defaults.release, 0.8);
  EXPECT_EQ(from_defaults.brightness, 0.5);
  const auto overridden = sound::voice_params(defaults, base, {0.2, 2.0, 1.5});
  // Overrides are already in the units of the voice, so 0.2 and 2.0 pass through unscaled and
  // replace what the defaults gave.
  EXPECT_EQ(overridden.attack, 0.2);
  EXPECT_EQ(overridden.release, 2.0);
  EXPECT_EQ(overridden.brightness, 1.5);
  EXPECT_EQ(overridden.note, 60);
}

}  // namespace
