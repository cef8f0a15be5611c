// Planning timeline note actions into looper commands, and their outcomes.
#include <gtest/gtest.h>

#include "core/src/song_control/note_plan.h"

namespace {

namespace sc = vorn_core::song_control;
namespace lp = vorn_core::looper;
using N = vorn_core::timeline_notes::commands::NoteAction;
using C = lp::Command;
using R = lp::Response;

// Reduces a plan to the variant index of each command, so order and type can be compared in one
// go. std::get throws if the plan is a single command instead of a list.
std::vector<std::size_t> kinds(const sc::Plan& plan) {
  std::vector<std::size_t> out;
  for (const C& c : std::get<std::vector<C>>(plan)) out.push_back(c.kind.index());
  return out;
}

// Builds a default K inside the variant and reads its index, so the tests name command types and
// keep working if the alternatives are reordered. K must be default constructible.
template <class K>
std::size_t kind() {
  return C::Kind(K{}).index();
}

TEST(NotePlan, APlacementWithALengthSetsItAfterTheFirstNote) {
  // Track 2, start beat 4, three notes, length 8. Note positions are relative to the start: the
  // third has offset 2 and lands on beat 4 + 2 = 6.
  const N place{N::Place{2, 4, {{0, 1, 60, 0.5}, {1, 1, 62, 0.5}, {2, 1, 64, 0.5}}, 8}};
  const sc::Plan plan = sc::note_plan(place);
  EXPECT_EQ(kinds(plan), (std::vector<std::size_t>{kind<C::AddNote>(), kind<C::SetLength>(), kind<C::AddNote>(),
                                                   kind<C::AddNote>()}));
  const auto& commands = std::get<std::vector<C>>(plan);
  const auto& first = std::get<C::AddNote>(commands[0].kind);
  EXPECT_EQ(first.track, 2);
  EXPECT_EQ(first.note, (lp::AddedNote{4, 60, 1, 0.5}));
  EXPECT_EQ(std::get<C::SetLength>(commands[1].kind).length, 8);
  EXPECT_EQ(std::get<C::AddNote>(commands[3].kind).note.beat, 6);
  // With no notes there is no first note for the length to follow, so the length of 8 is not sent
  // either.
  EXPECT_TRUE(std::get<std::vector<C>>(sc::note_plan(N{N::Place{0, 0, {}, 8}})).empty());
}

TEST(NotePlan, SingleActionsPlanOneCommand) {
  // Throws when the plan is a list, so using it also asserts that the action became one command.
  const auto one = [](N a) { return std::get<C>(sc::note_plan(a)); };
  const auto dup = std::get<C::RegionDuplicate>(one(N{N::RegionDuplicate{3}}).kind);
  EXPECT_FALSE(dup.to);
  EXPECT_FALSE(dup.track);
  // The action's arguments run region, track, beat: 1 ends up in track and 8 in to.
  const auto at = std::get<C::RegionDuplicate>(one(N{N::RegionDuplicateAt{3, 1, 8}}).kind);
  EXPECT_EQ(at.to, 8);
  EXPECT_EQ(at.track, 1);
  // Copying one region uses the command for several, with a list of one index.
  EXPECT_EQ(std::get<C::RegionsCopy>(one(N{N::RegionCopy{4}}).kind).indexes, std::vector<double>{4});
  const auto cycle = std::get<C::SetCycle>(one(N{N::Cycle{2, 6}}).kind);
  EXPECT_EQ(cycle.start, 2);
  EXPECT_EQ(cycle.end, 6);
  const auto paste = std::get<C::RegionsPaste>(one(N{N::RegionPaste{lp::RegionClip{"vorn-regions", 2, {}}, 1, 4}}).kind);
  ASSERT_TRUE(paste.clip);
  // A clip without regions is still planned and still marked complete.
  EXPECT_TRUE(paste.clip->complete);
  EXPECT_TRUE(paste.clip->regions.empty());
  EXPECT_EQ(paste.beat, 4);
}

TEST(NotePlan, OutcomesFollowTheAnswer) {
  using Region = std::optional<std::optional<std::uint64_t>>;
  // An answer with an empty list counts as applied and clears region and selection, while an
  // answer with no list gives the default outcome. Region(std::in_place) is a set outer optional
  // around an empty inner one, which is not the same as a region left out altogether.
  const sc::NoteOutcome pasted = sc::note_outcome(N{N::RegionPaste{}}, R(R::Pasted{std::vector<std::uint64_t>{}}));
  EXPECT_EQ(pasted.region, Region(std::in_place));
  EXPECT_EQ(pasted.selection, std::vector<double>{});
  EXPECT_TRUE(pasted.applied);
  EXPECT_EQ(sc::note_outcome(N{N::RegionPaste{}}, R(R::Pasted{})), sc::NoteOutcome{});
  struct Case {
    double answer;
    std::uint64_t region;
  };
  // The answer is a double and the region an unsigned integer. Fractions are cut (3.9 gives 3) and
  // values out of range stop at the ends, because a plain cast of -1 or 1e30 would be undefined.
  for (const Case c : {Case{3.9, 3}, Case{-1, 0}, Case{1e30, UINT64_MAX}}) {
    const auto o = sc::note_outcome(N{N::RegionDuplicate{0}}, R(R::MaybeNumber{c.answer}));
    EXPECT_EQ(o.region, Region(c.region)) << c.answer;
    EXPECT_TRUE(o.applied);
  }
  EXPECT_EQ(sc::note_outcome(N{N::RegionMove{}}, R(R::Flag{false})), sc::NoteOutcome{});
  EXPECT_TRUE(sc::note_outcome(N{N::RegionMove{}}, R(R::Flag{true})).applied);
  // A flag carries no index, so the region comes from the action itself.
  EXPECT_EQ(sc::note_outcome(N{N::RegionTrim{7, 0, 1}}, R(R::Flag{true})).region, Region(7));
  const auto cleared = sc::note_outcome(N{N::ClearTrack{}}, R(R::Done{}));
  EXPECT_EQ(cleared.region, Region(std::in_place));
  EXPECT_TRUE(cleared.applied);
  // A copy is not reported as applied, even though it was answered.
  EXPECT_FALSE(sc::note_outcome(N{N::RegionCopy{}}, R(R::Clip{})).applied);
  EXPECT_TRUE(sc::note_outcome(N{N::Edit{}}, R(R::Done{})).applied);
  EXPECT_EQ(sc::placed({5, 6}).selection, (std::vector<double>{5, 6}));
}

}  // namespace
