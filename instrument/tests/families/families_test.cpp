/*
 * Pins how refusal messages are turned back into data, and what the catalog of voice families
 * built on top of that contains. The first test feeds hand-written messages to the two readers:
 * one pulls out the list of allowed names with its bracketed remark, the other the rule that was
 * stated. The second measures how many modes a voice may hold and compares the answer with what a
 * refusal at that number plus one says. The last takes the whole catalog and pins key orders,
 * family order and sample entries, so changing a compiler message or a table can fail here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/families/families.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using vorn_base::json::Value;
namespace bj = vorn_base::json;

using test::keys;

// The catalog's "sources" object is pinned to these same twelve names in this same order in the
// Catalog test, so a new source type changes both places.
constexpr const char* all_sources =
    "modal, samples, drawbars, percussion, fm, string, oscillator, noise, resonator_piano, drum_kit, partials, bowed";
// Eleven chain block names. The rows below expect no choices from a message that lists them all,
// and just the remark when one follows in brackets.
constexpr const char* all_blocks_shuffled =
    "gain, lowpass, tremolo, pan, low_shelf, high_shelf, shaper, delay, amp, ladder, highpass";

TEST(Families, ChoicesAndRules) {
  struct Row {
    std::string message;
    const char* choices;  // items joined by "|", then "#" and the remark; null for nothing
    const char* rule;     // null for nothing
  };
  // Prefix of a refusal for a made-up name. A row that starts with it has a null rule, while the
  // same wording about 'x' in the last row comes back whole as a rule.
  const std::string probe = "'zzz-probe' is not one of: ";
  // Some rows traced: "(one each))" ends in two brackets and the remark keeps neither. "'fm' here:
  // a: b here: c" is cut after the first " here: ", so the rule is "a: b here: c" with the later
  // colon and "here" left in. A message without " here: " is its own rule. In "a, , b" the empty
  // middle item is kept, giving "a||b".
  const Row rows[] = {
      {probe + all_sources + " (no renderer family compiles this source type yet)", nullptr, nullptr},
      {probe + all_sources, nullptr, nullptr},
      {probe + all_blocks_shuffled, nullptr, nullptr},
      {probe + all_blocks_shuffled + " (a modal voice compiles lowpass, tremolo and pan)",
       "#a modal voice compiles lowpass, tremolo and pan", nullptr},
      {probe + "lowpass, tremolo, pan (one each))", "lowpass|tremolo|pan#one each", nullptr},
      {probe + "drawbars, percussion, noise", "drawbars|percussion|noise#", nullptr},
      {"'zzz-probe' here: a tonewheel voice has one drawbars source, then an optional percussion, then an optional "
       "noise click",
       nullptr, "a tonewheel voice has one drawbars source, then an optional percussion, then an optional noise click"},
      {"'fm' here: a: b here: c", nullptr, "a: b here: c"},
      {"the voice has one lowpass, before any tremolo and pan", nullptr,
       "the voice has one lowpass, before any tremolo and pan"},
      {"'x' is not one of: a, , b", "a||b#", "'x' is not one of: a, , b"},
  };
  for (const Row& row : rows) {
    const auto got = families::choices(row.message);
    // Rebuilt as "item|item#remark", so a present but empty list with a remark shows as "#remark"
    // and differs from no result, which leaves the string empty.
    std::string shown;
    if (got) {
      for (std::size_t i = 0; i < got->items.size(); ++i) shown += (i ? "|" : "") + got->items[i];
      shown += "#" + got->remark;
    }
    EXPECT_EQ(got.has_value(), row.choices != nullptr) << row.message;
    if (row.choices) {
      EXPECT_EQ(shown, row.choices) << row.message;
    }
    const auto rule = families::rule(row.message);
    EXPECT_EQ(rule.has_value(), row.rule != nullptr) << row.message;
    // EXPECT_EQ does not stop the test, so both sides are tested again before the dereference.
    if (row.rule && rule) {
      EXPECT_EQ(*rule, row.rule) << row.message;
    }
  }
}

// The mode search counts the modes of every source, and a refusal of another
// kind or a voice without modes leaves the slots unknown.
TEST(Families, ModeSlots) {
  const Value glass = test::doc(*bundled("glass"));
  // Fatal on purpose: the steps below index into these modes, and the first one serves as the copy
  // that fills the voice up.
  ASSERT_EQ(glass["voice"]["sources"][0]["modes"].size(), 4u);
  const Value entry = families::probe("modal", std::vector<std::string>{"glass"}, glass);
  const auto slots = bj::find_u64(entry, "source_slots");
  ASSERT_TRUE(slots);
  const auto rule = bj::find_str(entry, "source_slots_rule");
  ASSERT_TRUE(rule);
  // One mode more is refused with the message read.
  Value over = glass;
  over["id"] = "probe";
  // Stops at one mode above the limit. With a limit of 6, the four modes of glass would grow to 7,
  // since 6 <= 6 still adds one.
  while (over["voice"]["sources"][0]["modes"].size() <= *slots) {
    over["voice"]["sources"][0]["modes"].push_back(glass["voice"]["sources"][0]["modes"][0]);
  }
  const auto refused = families::refusal(over);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, error::ErrorKind::TooManyModes);
  // The catalog's rule text has to be the compiler's own message, word for word.
  EXPECT_EQ(refused->message, *rule);
  // Taking one copy away brings the count back to exactly the limit, which must compile. Together
  // with the refusal above this pins the boundary from both sides.
  over["voice"]["sources"][0]["modes"].erase(0);
  EXPECT_FALSE(families::refusal(over)) << "at " << *slots << " modes";

  // Modes split over two sources count together: the second source starts at one mode.
  Value two = glass;
  Value second = Value::object();
  second["type"] = "modal";
  second["modes"] = Value::array({glass["voice"]["sources"][0]["modes"][0]});
  two["voice"]["sources"].push_back(second);
  two["id"] = "probe";
  // The two-source voice has to compile as it stands; otherwise the slot count below would be
  // measured from a document that is refused for some other reason.
  if (const auto refused = families::refusal(two)) ADD_FAILURE() << refused->text();
  const Value split = families::probe("modal", std::vector<std::string>{"glass"}, two);
  // This voice holds 4 + 1 modes, yet the number equals that of plain glass: it is the total for
  // the voice, not the room left over. Comparing optionals also fails when the value is missing.
  EXPECT_EQ(bj::find_u64(split, "source_slots"), slots);

  Value piano = test::doc(*bundled("piano"));
  const Value none = families::probe("sampled", std::vector<std::string>{"piano"}, piano);
  EXPECT_TRUE(bj::is_null(none["source_slots"]));
  EXPECT_TRUE(bj::is_null(none["source_slots_rule"]));
  // A mode that is not an object refuses with another kind.
  Value broken = glass;
  broken["voice"]["sources"][0]["modes"] = Value::array({1});
  EXPECT_TRUE(bj::is_null(families::probe("modal", std::vector<std::string>{"glass"}, broken)["source_slots"]));
}

TEST(Families, Catalog) {
  const Value catalog = families::voice_families();
  EXPECT_EQ(keys(catalog), "families,sources,layout,note");
  std::string shown;
  for (const Value& entry : catalog["families"]) {
    // A missing name becomes "?", so it shows up in the comparison below instead of dereferencing
    // an empty optional.
    shown += std::string(bj::find_str(entry, "family").value_or("?")) + ":";
    for (const Value& id : entry["examples"]) shown += std::string(bj::as_str(id).value_or("?")) + " ";
    const bool resonator = bj::find_str(entry, "family") == std::optional<std::string_view>("resonator");
    // Five more keys are expected for the resonator entry, after the seven that the families
    // share.
    EXPECT_EQ(keys(entry), std::string("family,examples,sources,source_slots,source_slots_rule,chain_blocks,rules") +
                               (resonator ? ",use,start_from,tables,parameters,fixed" : ""));
    // Slots exactly where the worked example has modes.
    EXPECT_EQ(bj::is_null(entry["source_slots"]), bj::is_null(entry["source_slots_rule"]));
  }
  // Fixes the order of families as well as of examples. The indexes further down rest on it: 0 is
  // modal, 2 tonewheel, 5 resonator.
  EXPECT_EQ(shown,
            "modal:glass waves wurlitzer vibraphone vorn-clav vorn-bells vorn-waves vorn-bass vorn-synth vorn-strings "
            "vorn-star-saw sampled:piano lofi tonewheel:organ vorn-organ tine:rhodes vorn-phase-77 "
            "vorn-electric-piano strings:ice resonator:vorn-piano ");
  const Value& families = catalog["families"];
  EXPECT_FALSE(bj::is_null(families[0]["source_slots"]));  // glass has modes
  for (std::size_t i = 1; i < families.size(); ++i) EXPECT_TRUE(bj::is_null(families[i]["source_slots"])) << i;
  // The compiler's own words for the modal family's choices and the tonewheel's order.
  EXPECT_EQ(bj::dump(families[0]["chain_blocks"]), R"(["lowpass","tremolo","pan","ladder"])");
  const std::string organ_rules = bj::dump(families[2]["rules"]);
  EXPECT_NE(organ_rules.find("a tonewheel voice has one drawbars source, then an optional percussion, then an optional "
                             "noise click"),
            std::string::npos)
      << organ_rules;

  EXPECT_EQ(keys(catalog["sources"]),
            "modal,samples,drawbars,percussion,fm,string,oscillator,noise,resonator_piano,drum_kit,partials,bowed");
  EXPECT_TRUE(bj::is_null(catalog["sources"]["modal"]["description"]));
  EXPECT_EQ(bj::dump(catalog["sources"]["samples"]["fields"]), "[]");
  EXPECT_TRUE(bj::is_null(catalog["sources"]["samples"]["required"]));
  EXPECT_EQ(keys(catalog["sources"]["drum_kit"]), "description,fields,required");
  for (const auto& [type, entry] : catalog["sources"].items()) {
    // The quotes are part of the search text, so a longer word containing type does not match.
    EXPECT_EQ(bj::dump(entry["fields"]).find("\"type\""), std::string::npos) << type;
  }
  EXPECT_EQ(keys(catalog["layout"]), "sources,chain");
  EXPECT_TRUE(bj::find_str(catalog["layout"], "sources"));
  EXPECT_TRUE(bj::find_str(catalog["layout"], "chain"));

  const Value& parameters = families[5]["parameters"];
  // Fatal because entries up to index 11 are read below.
  ASSERT_EQ(parameters.size(), 12u);
  // The delimiter j is needed: the text contains a bracket followed by a quote, as in
  // (resonator_piano)", which would end a plain raw string early.
  EXPECT_EQ(bj::dump(parameters[0]),
            R"j({"in":"sources[0] (resonator_piano)","name":"hardness","min":-2.0,"max":2.0,"range":"-2..=2",)j"
            R"j("default":0.0,"unit":"octaves of velocity","meaning":"the hammer's voicing: the brightness and )j"
            R"j(contact of a strike 2^h as hard, not its loudness; -2 soft felt, 0 the fitted hammer, 2 hard"})j");
  EXPECT_EQ(bj::dump(parameters[1]["range"]), R"("0.005..=60")");
  // The upper bound depends on the sample rate, so the range is given as text while min and max
  // are null. A reader of the catalog must accept null here.
  EXPECT_EQ(bj::dump(parameters[7]),
            R"j({"in":"chain (lowpass)","name":"cutoff","min":null,"max":null,"range":"0 Hz..=sr/2","default":null,)j"
            R"j("unit":"Hz","meaning":"an optional voice lowpass (no sweep), before any low_shelf"})j");
  EXPECT_TRUE(bj::is_null(parameters[11]["default"]));
  EXPECT_EQ(bj::dump(parameters[11]["range"]), R"("-40..=40")");
  EXPECT_EQ(bj::dump(families[5]["tables"]), R"(["vorn-grand"])");
}

}  // namespace
