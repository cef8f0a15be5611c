// Take groups: listing, choosing, deleting, and the shared note helpers.
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;
namespace ed = vorn_core::looper::edit;

// One flag for each layer, in layer order, so a deleted layer shows as a shorter list.
std::vector<bool> actives(const lp::Looper& looper) {
  std::vector<bool> out;
  for (const lf::Layer& l : looper.state().use()->layers) out.push_back(l.active == true);
  return out;
}

// active is an index from 0 while the takes are numbered from 1: three_takes(0) makes take 1 the
// active one.
lf::LoopData three_takes(std::size_t active) {
  return loop_with(8, {take(0, {note(1, 0)}, 7, 1, active == 0), take(0, {note(2, 0)}, 7, 2, active == 1),
                       take(0, {note(3, 0)}, 7, 3, active == 2)});
}

// Groups come in the order of their first layer, not by number, so 4 is listed before 2. The layer
// with group 0 gets no row but still counts in the layer indices, which is why the last take
// answers layer 4.
TEST(Takes, ListingFollowsTheFirstMemberOfEachGroup) {
  Host host;
  lf::Layer zero = layer(0, {note(9, 0)});
  zero.group = 0;
  const lf::Layer untaken = take(0, {note(5, 0)}, 2, 1, true);
  const lp::Looper looper = loaded(host, loop_with(8, {take(0, {note(1, 0)}, 4, 1, true), take(0, {note(2, 0)}, 2, 1, false),
                                                       zero, take(0, {note(3, 0)}, 4, 2, false), untaken}));
  // A take without a number is still listed, with its number left empty.
  looper.state().use()->layers[4].take.reset();
  const auto groups = as<R::Takes>(host.run(looper, C::Takes{0})).groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group, 4);
  EXPECT_EQ(groups[1].group, 2);
  ASSERT_EQ(groups[1].takes.size(), 2u);
  EXPECT_FALSE(groups[1].takes[1].take);
  EXPECT_EQ(groups[1].takes[1].layer, 4u);
}

TEST(Takes, ChoosingMovesTheActiveFlag) {
  Host host;
  const lp::Looper looper = loaded(host, three_takes(0));
  // Take 1 is already active, so choosing it changes nothing and adds no step.
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::ChooseTake{7, 1})).value);
  EXPECT_TRUE(labels(looper).empty());
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::ChooseTake{7, 3})).value);
  EXPECT_EQ(actives(looper), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(labels(looper), std::vector<std::string>{"take"});
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::ChooseTake{0, 1})).value);
}

TEST(Takes, DeletingTheActiveTakeElectsItsNeighbour) {
  struct Case {
    std::size_t active;
    double deleted;
    std::vector<bool> after;
  };
  // Deleting the active take 1 elects the one after it; deleting the active take 3, which has none
  // after it, elects the one before. In the last case take 1 is not active, so take 2 keeps the
  // flag and only moves to index 0.
  const Case cases[] = {{0, 1, {true, false}}, {2, 3, {false, true}}, {1, 1, {true, false}}};
  for (const Case& c : cases) {
    Host host;
    const lp::Looper looper = loaded(host, three_takes(c.active));
    EXPECT_TRUE(as<R::Flag>(host.run(looper, C::DeleteTake{7, c.deleted})).value);
    EXPECT_EQ(actives(looper), c.after) << "active " << c.active << ", deleted " << c.deleted;
  }
  Host host;
  const lp::Looper lone = loaded(host, loop_with(8, {take(0, {note(1, 0)}, 7, 1, true), take(0, {note(2, 0)}, 8, 1, true)}));
  EXPECT_FALSE(as<R::Flag>(host.run(lone, C::DeleteTake{7, 1})).value) << "the last take of a group stays";
}

TEST(Takes, AGroupBeingRecordedIntoIsLeftAlone) {
  Host host;
  const lp::Looper looper =
      loaded(host, loop_with(8, {take(0, {note(1, 0)}, 7, 1, true), take(0, {note(2, 0)}, 7, 2, false),
                                 take(1, {note(3, 0)}, 3, 1, true), take(1, {note(4, 0)}, 3, 2, false)}));
  {
    auto s = looper.state().use();
    s->transport = lp::Transport::overdubbing(lp::Pass::make(6, lp::PassStart::running(), 4));
    // The run on track 0 names group 7, which locks that group alone: group 3 can still be changed
    // while the pass runs.
    s->transport.pass->runs[0] = lp::Run{7, 2};
  }
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::ChooseTake{7, 2})).value);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::DeleteTake{7, 2})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::ChooseTake{3, 2})).value);
}

TEST(Takes, MembersCopiesAndFits) {
  lp::Settings settings;
  lp::State s(settings);
  s.layers = {take(0, {note(1, 0)}, 7, 1, true), layer(1, {note(2, 10)}), take(2, {note(3, 0)}, 7, 2, false)};
  EXPECT_EQ(ed::members(s, 2), (std::vector<std::size_t>{0, 2}));
  // A layer without a group is its own only member. An index that is no whole number, or is past
  // the last layer, gets no answer.
  EXPECT_EQ(ed::members(s, 1), (std::vector<std::size_t>{1}));
  for (const double bad : {2.5, -1.0, 3.0, std::nan("")}) EXPECT_FALSE(ed::members(s, bad)) << bad;

  s.next_note = 41;
  // Copies take their ids from next_note and move it on, 41 to 44 for three notes, so later notes
  // cannot repeat an id.
  const auto copied = ed::copies(s, {note(1, 0), note(2, 1), note(3, 2)}, 4);
  EXPECT_EQ(copied[0].id, 41);
  EXPECT_EQ(copied[2].id, 43);
  EXPECT_EQ(copied[2].beat, 6);
  EXPECT_EQ(s.next_note, 44);

  lf::LoopNote raw = note(1, 10);
  raw.raw = 9.75;
  // Beat 4096 itself is already outside: 4095.5 + 0.5 does not fit. The raw beat is held to the
  // same range, so 9.75 - 9.875 = -0.125 refuses a note whose beat would land at 0.125.
  EXPECT_FALSE(ed::fits({note(1, 4095.5)}, 0.5));
  EXPECT_FALSE(ed::fits({raw}, -9.875));
  EXPECT_TRUE(ed::fits({note(1, 0)}, 0));
}

TEST(Takes, RetargetingSnapsToTheTrackGrid) {
  struct Case {
    double beat;
    bool looping;
    double after;
  };
  // 15.9 rounds to 16, the loop's length: a looping note wraps to 0, one that does not loop takes
  // the line before, 15.75. A note already past the length, 16.2, just rounds to 16.25.
  for (const Case c : {Case{15.9, false, 15.75}, Case{15.9, true, 0}, Case{16.2, false, 16.25}, Case{3.1, true, 3}}) {
    lf::LoopNote n = note(1, c.beat);
    ed::retarget_note(n, 0.25, 16, c.looping);
    EXPECT_EQ(n.beat, c.after) << c.beat;
    EXPECT_EQ(n.raw, c.beat);
  }
  lf::LoopNote n = note(1, 3);
  n.raw = 2.9;
  // With no grid the note stays on its beat, 3, and does not go back to raw 2.9; raw is dropped.
  ed::retarget_note(n, 0, 16, true);
  EXPECT_EQ(n.beat, 3);
  EXPECT_FALSE(n.raw);
}

}  // namespace
