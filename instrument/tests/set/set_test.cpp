/*
 * Exercises the set of custom instruments that sits beside the built-in ones. A change is made in
 * two steps: staging validates and compiles a definition against the current set without altering
 * it, and committing applies the result only if the set has not changed since. Customs may be
 * loaded, holding one of twelve slots, or parked, holding none. Slots, sequence numbers and the
 * generation counter are the shared state that the tests follow through commits, parks and
 * removals.
 */
#include "instrument/src/set/set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/tests/definition_text.h"

namespace vorn_instrument::set {
namespace {

using Kind = SetError::Kind;
using test::sine_definition;

// The organ cabinet at the head of a drawbar voice's bus.
std::string cabinet_organ(std::string_view id) {
  // Both bus blocks that custom organs may not use are present, inside an otherwise full drawbar
  // definition, so the refusal comes from the cabinet rule.
  return test::drawbar_definition(id, R"([{
      "type": "scanner_chorus", "input_gain": 1, "rate": 6.9, "delay": 0.003, "max_delay": 0.02,
      "initial": {"mix": 0, "depth": 0}, "ramp": 0.05,
      "settings": {"off": {"mix": 0, "depth": 0}, "warm": {"mix": 0.5, "depth": 0.0004},
                   "wide": {"mix": 0.5, "depth": 0.00065}},
      "default": "warm"}, {
      "type": "rotary_cabinet", "crossover": {"frequency": 800, "q": 0.7},
      "drum": {"initial_rate": 0.7, "ramp": 3, "delay": 0.008, "max_delay": 0.03, "doppler": 0.00015,
               "amplitude": 1, "tremolo": 0.2, "width": 0.5},
      "horn": {"initial_rate": 0.8, "ramp": 0.8, "delay": 0.008, "max_delay": 0.03, "doppler": 0.00045,
               "amplitude": 0.9, "tremolo": 0.3, "width": 0.9},
      "speeds": {"slow": {"drum": 0.7, "horn": 0.8}, "fast": {"drum": 6.5, "horn": 7},
                 "still": {"drum": 0, "horn": 0}},
      "default": "slow"},
      {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}])");
}

std::string id_of(int i) { return "custom-" + std::to_string(i); }

// Stages and commits; the committed slot.
std::optional<std::uint32_t> add(InstrumentSet& set, const std::string& id, bool claim = true) {
  // claim decides whether the custom asks for a slot or is stored parked.
  auto staged = set.stage_as(id, sine_definition(id), claim);
  EXPECT_TRUE(staged.has_value()) << (staged ? "" : staged.error().text());
  if (!staged) return std::nullopt;
  // The staged value is moved into commit and must not be used again.
  auto done = set.commit(std::move(*staged));
  EXPECT_TRUE(done.has_value());
  // An empty result means either a parked custom or a failed commit; the expectation above marks
  // the failure, so callers can compare the slot directly.
  return done ? done->slot : std::nullopt;
}

// An unexpected success is recorded as a failure and answered with a default error, so the calling
// test carries on and does not read a missing error.
SetError error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result ? SetError{} : result.error();
}

TEST(InstrumentSet, EveryRefusalReadsAsItsSentence) {
  InstrumentSet set;
  struct Case {
    SetError error;
    Kind kind;
    std::string text;
  };
  const auto garbled = set.stage("mine", "{");
  // The same broken text is compiled directly, so the expected sentence comes from the compiler
  // itself and the set must pass that error on unchanged.
  const auto compiled = compile::compile("{");
  ASSERT_FALSE(compiled.has_value());
  // Several inputs fix the order of the checks. "organ" arrives with text that is not JSON and is
  // still refused as a built-in, so the id is examined before the definition is parsed. "Mine"
  // agrees with its definition's id, which leaves its capital letter as the only fault.
  const auto cases = std::vector<Case>{
      {error_of(set.stage("organ", "not even JSON")), Kind::BuiltIn,
       "'organ' is a built-in instrument; built-ins cannot be replaced or removed (choose another id)"},
      {error_of(set.stage("Mine", sine_definition("Mine"))), Kind::InvalidId,
       "'Mine' is not a valid instrument id: use 1-64 characters of a-z, 0-9, _ and -, starting with a letter"},
      {error_of(set.stage("mine", sine_definition("other"))), Kind::IdMismatch,
       "the definition's id is 'other', not 'mine'"},
      {error_of(garbled), Kind::Definition, compiled.error().text()},
      {error_of(set.stage("cabinet", cabinet_organ("cabinet"))), Kind::OrganCabinet,
       "'cabinet': a custom tonewheel (Organ-family) definition cannot use the bus blocks scanner_chorus and "
       "rotary_cabinet: those cabinets are prepared once per engine for the built-in Organ. Put a rotary block in "
       "the attitude instead"},
      {error_of(set.stage_parked("parked", sine_definition("parked"))->plan({}, vorn_base::ProcessSpec{48000.0})), Kind::NotLoaded,
       "'parked' is not loaded"},
      {error_of(set.park("nobody")), Kind::NoCustom, "no custom instrument has the id 'nobody'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(garbled.error().definition, compiled.error());

  // Assembled by hand, because staging hands out slots 0 to 11 only and could not produce this
  // out-of-range one.
  Custom beyond;
  beyond.installed = 12;
  beyond.id = "beyond";
  const auto failed = error_of(beyond.plan({}, vorn_base::ProcessSpec{48000.0}));
  EXPECT_EQ(failed.kind, Kind::PlanFailed);
  EXPECT_EQ(failed.text(), "plan slot 12 is not below 12");
}

TEST(InstrumentSet, BuiltInsAreRefusedWhateverTheCall) {
  InstrumentSet set;
  for (const std::string_view id : {"glass", "waves", "organ", "piano", "lofi", "ice"}) {
    EXPECT_TRUE(is_builtin(id));
    // The empty definition would not compile, yet the answer is BuiltIn: the id is refused first
    // here too.
    EXPECT_EQ(error_of(set.stage_parked(id, "")).kind, Kind::BuiltIn);
    EXPECT_EQ(error_of(set.park(id)).kind, Kind::BuiltIn);
    EXPECT_EQ(error_of(set.removal(id)).kind, Kind::BuiltIn);
    EXPECT_EQ(error_of(set.remove(id)).kind, Kind::BuiltIn);
  }
  // The match is exact and case-sensitive, so neither a longer name nor a capital makes an id
  // built-in.
  EXPECT_FALSE(is_builtin("organ2"));
  EXPECT_FALSE(is_builtin("Organ"));
}

TEST(InstrumentSet, ValidIds) {
  // Kept in a named string because the loop below holds only a view of it; a temporary would be
  // gone before the view was read.
  const std::string longest(64, 'a');
  for (const std::string_view id : {std::string_view("a"), std::string_view("a-b_9"), std::string_view(longest)}) {
    EXPECT_TRUE(valid_id(id)) << id;
  }
  const std::string too_long(65, 'a');
  // The length limit is inclusive at 64, so 65 is the first length refused. The accented letter is
  // two bytes outside a-z and fails as well.
  for (const std::string_view id : {std::string_view(""), std::string_view(too_long), std::string_view("9lives"),
                                    std::string_view("_under"), std::string_view("-dash"), std::string_view("aB"),
                                    std::string_view("a b"), std::string_view("a.b"), std::string_view("caf\xc3\xa9")}) {
    EXPECT_FALSE(valid_id(id)) << id;
  }
}

TEST(InstrumentSet, TwelveLoadedAtOnceAndAThirteenthOnlyParked) {
  InstrumentSet set;
  // Slots are given out from the lowest free number, so the twelve customs land in 0 to 11 in
  // order.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(add(set, id_of(i)), static_cast<std::uint32_t>(i));
  EXPECT_EQ(set.loaded_count(), 12u);
  EXPECT_EQ(InstrumentSet::free_slot(set.customs()), std::nullopt);

  // A full set is reported at staging, before anything could be committed.
  const SetError full = error_of(set.stage(id_of(12), sine_definition(id_of(12))));
  EXPECT_EQ(full.kind, Kind::Full);
  EXPECT_EQ(full.text(), "12 instruments are already playing at once; stop using one first");
  // Without a claim the thirteenth is accepted and stored parked, so there is no slot to return.
  EXPECT_EQ(add(set, id_of(12), false), std::nullopt);
  // Restaging a loaded custom keeps its slot, with or without claiming one.
  EXPECT_EQ(set.stage(id_of(5), sine_definition(id_of(5)))->custom.installed, 5u);
  // Even the call that claims nothing keeps slot 5, so an update to a playing custom does not
  // unload it.
  EXPECT_EQ(set.stage_parked(id_of(5), sine_definition(id_of(5)))->custom.installed, 5u);

  // A freed slot goes to the next custom that claims one, the parked one too.
  const auto freed = set.park(id_of(0));
  ASSERT_TRUE(freed.has_value());
  // Held pairs the slot given up with the custom's sequence number: slot 0 and sequence 1, from
  // the first commit.
  EXPECT_EQ(*freed, (Held{0, 1}));
  EXPECT_EQ(set.stage(id_of(12), sine_definition(id_of(12)))->custom.installed, 0u);
}

TEST(InstrumentSet, CommitsStagedAgainstAnOlderSetAreStale) {
  InstrumentSet set;
  // Both are staged against the same empty set, so both are offered slot 0. Without the staleness
  // check, the second commit would put two customs in one slot.
  auto first = set.stage("first", sine_definition("first"));
  auto second = set.stage("second", sine_definition("second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->custom.installed, 0u);
  EXPECT_EQ(second->custom.installed, 0u);  // staging changes nothing
  const auto done = set.commit(std::move(*first));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->slot, 0u);
  EXPECT_EQ(done->sequence, 1u);
  EXPECT_EQ(done->cost, set.custom("first")->instrument.cost);
  EXPECT_FALSE(done->replaced);
  const SetError stale = error_of(set.commit(std::move(*second)));
  EXPECT_EQ(stale.kind, Kind::Stale);
  EXPECT_EQ(stale.text(), "the instrument set changed after 'second' was staged; stage it again");
  // A refused commit leaves no trace of the custom.
  EXPECT_EQ(set.custom("second"), nullptr);

  // A park that frees a slot and a removal change the set too; parking a parked custom does not.
  auto before_park = set.stage("second", sine_definition("second"));
  ASSERT_TRUE(set.park("first").has_value());
  EXPECT_EQ(error_of(set.commit(std::move(*before_park))).kind, Kind::Stale);
  const std::uint64_t generation = set.generation();
  // The custom is already parked, so no slot is freed; the call succeeds with an empty result and
  // the generation stays put, which keeps other staged work valid.
  EXPECT_EQ(set.park("first").value(), std::nullopt);
  EXPECT_EQ(set.generation(), generation);
  auto before_removal = set.stage("second", sine_definition("second"));
  // "first" holds no slot by now, yet removing it still changes the set and makes the staged
  // custom stale.
  ASSERT_TRUE(set.remove("first").has_value());
  EXPECT_EQ(error_of(set.commit(std::move(*before_removal))).kind, Kind::Stale);
}

TEST(InstrumentSet, ReplacingKeepsTheSetOrderAndRemovalReportsTheSlot) {
  InstrumentSet set;
  // The three commits get sequences 1, 2 and 3. Since b is parked, a holds slot 0 and c slot 1.
  add(set, "a");
  add(set, "b", false);
  add(set, "c");
  // A replacement keeps its slot and its place in the list but takes a new sequence number, 4,
  // which tells the new version from the old.
  const auto again = set.commit(set.stage("a", sine_definition("a", R"("description": "newer")")).value());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->replaced);
  EXPECT_EQ(again->slot, 0u);
  EXPECT_EQ(again->sequence, 4u);
  ASSERT_EQ(set.customs().size(), 3u);
  EXPECT_EQ(set.customs()[0].id, "a");
  EXPECT_EQ(set.customs()[0].instrument.metadata.description, "newer");
  EXPECT_EQ(set.customs()[0].sequence, 4u);
  EXPECT_EQ(set.last_sequence(), 4u);

  EXPECT_EQ(set.removal("c").value(), (Held{1, 3}));
  EXPECT_EQ(set.customs().size(), 3u);  // removal only looks
  // b never had a slot, so only its sequence number 2 is reported.
  EXPECT_EQ(set.remove("b").value(), (Held{std::nullopt, 2}));
  ASSERT_EQ(set.customs().size(), 2u);
  EXPECT_EQ(set.customs()[1].id, "c");
  EXPECT_EQ(error_of(set.remove("b")).kind, Kind::NoCustom);
}

TEST(InstrumentSet, AStagedCustomPlansForItsSlotAndSequence) {
  InstrumentSet set;
  add(set, "a");
  // Nothing is committed here: the plan is made from the staged value alone. As a took slot 0 and
  // sequence 1, b is planned for slot 1 with 2 as the plan's id.
  const auto staged = set.stage("b", sine_definition("b"));
  ASSERT_TRUE(staged.has_value());
  const auto plan = staged->plan({}, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->slot, 1u);
  EXPECT_EQ(plan->id, 2u);
  EXPECT_EQ(plan->instrument.metadata.id, "b");
  EXPECT_EQ(plan->sample_rate, 48000.0);
}

TEST(InstrumentSet, EntriesListTheBuiltInsThenTheCustoms) {
  InstrumentSet set;
  // The lambda reads the set afresh on each call and copies the ids out, so its result does not
  // depend on entries that a later add could change.
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const Entry& e : set.entries()) {
      if (const auto* b = std::get_if<BuiltinEntry>(&e)) {
        out.emplace_back(b->id);
        EXPECT_FALSE(b->definition.empty());
        EXPECT_EQ(b->definition, bundled(b->id));
      } else {
        // Customs are listed by reference to the set's own objects, unlike built-ins, which have
        // an entry type of their own.
        out.push_back(std::get<std::reference_wrapper<const Custom>>(e).get().id);
      }
    }
    return out;
  };
  const std::vector<std::string> builtins{"glass", "waves", "wurlitzer", "vibraphone", "piano",
                                          "lofi",  "organ", "rhodes",    "ice"};
  EXPECT_EQ(ids(), builtins);
  // The names are out of alphabetical order, and one custom is parked, to show that customs follow
  // in the order they were added, loaded or not.
  add(set, "zed");
  add(set, "abc", false);
  auto all = builtins;
  all.insert(all.end(), {"zed", "abc"});
  EXPECT_EQ(ids(), all);
}

}  // namespace
}  // namespace vorn_instrument::set
