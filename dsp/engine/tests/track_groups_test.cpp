/*
 * Checks how voices are dealt into render groups under two rules, `assign` and `spread`. A test
 * fills in a track and a cost per slot, asks for a split under a group limit, then reads back the
 * number of groups, the group of each slot and the size of each group. A count of 0 means the
 * voices stay unsplit. Both rules write into arrays that the caller owns, so the tests can check
 * the placement as well as the count.
 */
#include "dsp/engine/src/track_render/track_groups.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace groups = vorn_dsp::track_groups;

namespace {

// `seeds`, `costs` and `group_of` are indexed by slot, `sizes` by group number. A slot whose seed
// is empty holds no voice and is not counted in any group.
struct Voices {
  std::array<std::optional<std::uint8_t>, vorn_dsp::topology::slots> seeds{};
  std::array<std::uint16_t, vorn_dsp::topology::slots> costs{};
  std::array<std::uint8_t, vorn_dsp::topology::slots> group_of{};
  std::array<std::size_t, vorn_dsp::topology::slots> sizes{};

  // The slot is used as an index as it comes, so it has to stay below `topology::slots`.
  void add(std::size_t slot, std::uint8_t track, std::uint16_t cost) {
    seeds[slot] = track;
    costs[slot] = cost;
  }
  std::size_t assign(std::size_t limit) {
    // Both arrays start with marks instead of zeros. A refused split still has to clear `sizes`,
    // or the 99s left behind spoil the sums of placed voices below.
    group_of.fill(0xFF);
    sizes.fill(99);
    return groups::assign(seeds, costs, limit, group_of, sizes);
  }
};

// Voices of the given costs in slots 0, 1, ... with the given tracks.
Voices voices(const std::vector<std::uint16_t>& costs, const std::vector<std::uint8_t>& tracks) {
  Voices v;
  // The track list repeats over the voices, so {0, 6} gives eight voices the tracks 0, 6, 0, 6 and
  // so on. It must not be empty, because its size is the divisor.
  for (std::size_t i = 0; i < costs.size(); ++i) v.add(i, tracks[i % tracks.size()], costs[i]);
  return v;
}

TEST(TrackGroups, GroupCountFollowsVoicesCostsAndTracks) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> costs;
    std::vector<std::uint8_t> tracks;
    std::size_t limit;
    std::size_t groups;
  };
  // With room under the limit, 20, 23 and 96 cheap voices give 5, 5 and 24 groups, a quarter of
  // the count rounded down. Seven voices split only when they are dear enough together: a total of
  // 192 gives 2 groups, 150 gives none.
  const Case cases[] = {
      {"seven voices costing 95 on seven tracks", {20, 20, 20, 20, 10, 3, 2}, {0, 1, 2, 3, 4, 5, 6}, 8, 0},
      {"seven voices costing 192 on one track", {60, 40, 30, 20, 20, 12, 10}, {2}, 8, 2},
      {"seven voices costing 150 on one track", {60, 40, 20, 10, 10, 5, 5}, {2}, 8, 0},
      {"eight voices of cost 1 on two tracks", std::vector<std::uint16_t>(8, 1), {0, 6}, 8, 2},
      {"eight voices of cost 1 on two tracks, one thread", std::vector<std::uint16_t>(8, 1), {0, 6}, 1, 0},
      {"twenty voices of cost 20, limit 4", std::vector<std::uint16_t>(20, 20), {3}, 4, 4},
      {"twenty voices of cost 20, limit 8", std::vector<std::uint16_t>(20, 20), {3}, 8, 5},
      {"96 voices of cost 0 count as cost 1", std::vector<std::uint16_t>(96, 0), {1}, 100, 24},
      {"96 voices of cost 1 on six tracks, limit 4", std::vector<std::uint16_t>(96, 1), {0, 1, 2, 3, 4, 5}, 4, 4},
      {"23 voices of cost 1 on one track, limit 8", std::vector<std::uint16_t>(23, 1), {0}, 8, 5},
      {"one dear voice is never split", {60000}, {0}, 8, 0},
  };
  for (const Case& c : cases) {
    Voices v = voices(c.costs, c.tracks);
    const std::size_t m = v.assign(c.limit);
    EXPECT_EQ(m, c.groups) << c.name;
    const std::size_t placed = std::accumulate(v.sizes.begin(), v.sizes.end(), std::size_t{0});
    // An unsplit set places nobody, so its sizes add up to 0 and not to the number of voices.
    EXPECT_EQ(placed, m == 0 ? 0 : c.costs.size()) << c.name;
    for (std::size_t g = 0; g < m; ++g) EXPECT_GE(v.sizes[g], 1u) << c.name << ", group " << g;
    for (std::size_t g = m; g < vorn_dsp::topology::slots; ++g) EXPECT_EQ(v.sizes[g], 0u) << c.name << ", group " << g;
  }
}

TEST(TrackGroups, EqualVoicesSpreadEvenly) {
  Voices v = voices(std::vector<std::uint16_t>(20, 20), {3});
  // Slots 0 to 3 put a load of 20 on each group, so slot 4 meets a four-way tie and goes back to
  // group 0.
  ASSERT_EQ(v.assign(4), 4u);
  for (std::size_t g = 0; g < 4; ++g) EXPECT_EQ(v.sizes[g], 5u) << "group " << g;
  // Equal costs: round robin in slot order, ties to the lowest group.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(v.group_of[i], i % 4) << "slot " << i;
}

TEST(TrackGroups, DearestBucketFirstIntoTheLeastLoadedGroup) {
  {
    // The dearest voice sits in the last slot yet goes first, into group 0.
    Voices v;
    v.add(10, 0, 40);
    v.add(11, 1, 40);
    v.add(12, 0, 40);
    v.add(95, 1, 100);
    ASSERT_EQ(v.assign(2), 2u);
    EXPECT_EQ(v.group_of[95], 0);
    // Group 0 already carries 100. Group 1 carries 0, 40 and 80 as the three voices of cost 40
    // arrive, so it is the lighter one each time, whatever their tracks.
    EXPECT_EQ(v.group_of[10], 1);
    EXPECT_EQ(v.group_of[11], 1);
    EXPECT_EQ(v.group_of[12], 1);
    EXPECT_EQ(v.sizes[0], 1u);
    EXPECT_EQ(v.sizes[1], 3u);
  }
  {
    // 64, 127 and 100 share the bucket 2^6: slot order, not cost order.
    Voices v = voices({64, 127, 100}, {0, 1});
    ASSERT_EQ(v.assign(2), 2u);
    EXPECT_EQ(v.group_of[0], 0);
    EXPECT_EQ(v.group_of[1], 1);
    // Slot 0 loads group 0 with 64 and slot 1 loads group 1 with 127, so the 100 joins the 64.
    // Strict cost order would have put slot 1 into group 0.
    EXPECT_EQ(v.group_of[2], 0);
    EXPECT_EQ(v.sizes[0], 2u);
    EXPECT_EQ(v.sizes[1], 1u);
  }
}

TEST(TrackGroups, TheOfflineRuleSplitsAFewDearVoices) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> costs;
    std::size_t limit;
    std::size_t groups;
  };
  // Totals of 32 and 78 give 2 and 4 groups, which fits one group for each full 16 of cost, while
  // 28 gives none. At a total of 600 the six voices cap the count, and with a limit of 3 the limit
  // does.
  const Case cases[] = {
      {"seven plain voices costing 28", std::vector<std::uint16_t>(7, 4), 9, 0},
      {"two voices costing 32", {16, 16}, 9, 2},
      {"six voices costing 78, up to one a voice", std::vector<std::uint16_t>(6, 13), 9, 4},
      {"six voices costing 600", std::vector<std::uint16_t>(6, 100), 9, 6},
      {"six dear voices, limit 3", std::vector<std::uint16_t>(6, 100), 3, 3},
      {"a lone dear voice", {60000}, 9, 0},
      {"limit 1", std::vector<std::uint16_t>(6, 100), 1, 0},
  };
  for (const Case& c : cases) {
    Voices v = voices(c.costs, {0});
    // Marked by hand here, because `Voices::assign` would call the other rule.
    v.group_of.fill(0xFF);
    v.sizes.fill(99);
    const std::size_t m = groups::spread(v.seeds, v.costs, c.limit, v.group_of, v.sizes);
    EXPECT_EQ(m, c.groups) << c.name;
    const std::size_t placed = std::accumulate(v.sizes.begin(), v.sizes.end(), std::size_t{0});
    EXPECT_EQ(placed, m == 0 ? 0 : c.costs.size()) << c.name;
    for (std::size_t g = 0; g < m; ++g) EXPECT_GE(v.sizes[g], 1u) << c.name << ", group " << g;
  }
  // Placed as the live rule places them: dearest first, onto the lightest group.
  Voices v = voices({10, 40, 10, 10}, {0});
  // The 40 opens group 0. Group 1 then carries 0, 10 and 20 as the voices of cost 10 arrive in
  // slot order, less than 40 each time.
  ASSERT_EQ(groups::spread(v.seeds, v.costs, 2, v.group_of, v.sizes), 2u);
  EXPECT_EQ(v.group_of[1], 0);
  EXPECT_EQ(v.group_of[0], 1);
  EXPECT_EQ(v.group_of[2], 1);
  EXPECT_EQ(v.group_of[3], 1);
}

TEST(TrackGroupsDeathTest, TrackClassAboveSixIsBroken) {
  // The odd slots get track 7, one above the highest track the cases above use. The call runs in a
  // child process, so its abort does not end the test program.
  Voices v = voices(std::vector<std::uint16_t>(8, 50), {0, 7});
  EXPECT_DEATH(v.assign(4), "track class");
}

}  // namespace
