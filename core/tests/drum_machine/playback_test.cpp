/*
 * Asks the drum machine for the hits in a window of beats and checks their time, loudness, lane
 * and repeat count. Small hand-built machines pin exact figures, where a plain step lasts a
 * quarter of a beat and 16 steps fill 4 beats. Seeded random machines then check rules that must
 * hold for any input: neighbouring windows join without gaps, and hits stay within the stated
 * reach. The playback value passed with each query carries the loop, pass count, held fill and
 * pending switch, so the same machine can be asked about different transport states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/playback.h"
#include "core/tests/drum_machine/fixtures.h"
#include "test-support/src/alloc_guard.h"

using namespace drum_test;

namespace {

std::vector<double> times(const std::vector<dm::Hit>& hits) {
  std::vector<double> out;
  for (const dm::Hit& h : hits) out.push_back(h.at);
  return out;
}

// A failed size check returns from this helper, which keeps the loop from reading past the shorter
// list; the calling test carries on.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

}  // namespace

TEST(DrumPlayback, MixAndProbabilityRolls) {
  EXPECT_EQ(dm::mix(0), 0xE220A8397B1DCDAFull);
  dm::Step s = step(0);
  // At 90 percent a roll of 86 or 19 sounds and 98 does not. The window below covers the loop
  // starts at beats 0, 4 and 8, which are repeats 0 to 2.
  s.probability = 90;
  dm::DrumMachine m = one_lane({s});
  m.seed = 0;
  // Rolls 86, 98 and 19 for repeats 0, 1 and 2: the second loop is silent.
  const auto hits = m.hits_between({}, -0.5, 11.5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].repeat, 0u);
  EXPECT_EQ(hits[1].repeat, 2u);
  s.probability = 0;
  EXPECT_TRUE(one_lane({s}).hits_between({}, -1, 40).empty());
}

// Step 4 falls on beat 1.0. A window leaves out its start and includes its end, so that hit
// belongs to (0.5, 1.0] and not to (1.0, 1.5]; a player walking from window to window gets it
// exactly once.
TEST(DrumPlayback, IntervalEdges) {
  const dm::DrumMachine m = one_lane({step(4)});
  EXPECT_TRUE(m.hits_between({}, 1.0, 1.0).empty());
  EXPECT_EQ(m.hits_between({}, 0.5, 1.0).size(), 1u);
  EXPECT_TRUE(m.hits_between({}, 1.0, 1.5).empty());
  EXPECT_TRUE(m.hits_between({}, NAN, 3.0).empty());
}

TEST(DrumPlayback, SwingPlacement) {
  struct Case {
    std::optional<double> rate;
    double swing;
    std::vector<std::uint8_t> at;
    std::vector<double> want;
  };
  // Swing bends time inside each half beat: the straight midpoint 0.25 moves to swing percent of
  // 0.5, and everything between is stretched or squeezed in proportion. At rate 2 and swing 60,
  // the straight places 0.125, 0.25 and 0.375 become 0.15, 0.3 and 0.4. That is why even steps
  // move too in a lane running at double rate.
  const Case cases[] = {
      {std::nullopt, 75.0, {0, 1, 2, 3}, {0.0, 0.375, 0.5, 0.875}},
      {2.0, 75.0, {1, 2, 3}, {0.1875, 0.375, 0.4375}},
      {2.0, 60.0, {1, 2, 3}, {0.15, 0.3, 0.4}},
  };
  for (const Case& c : cases) {
    dm::DrumMachine m;
    dm::Pattern p = dm::Pattern::make(0);
    p.lanes[0].rate = c.rate;
    p.lanes[0].swing = c.swing;
    for (auto a : c.at) p.lanes[0].put(step(a));
    m.store(p);
    // The start lies just before 0 because a hit exactly on the start would be left out.
    expect_near_all(times(m.hits_between({}, -0.01, 0.49 + (c.rate ? 0.0 : 0.5))), c.want);
  }
}

TEST(DrumPlayback, FlamRatchetAndAccent) {
  dm::Step s = step(0);
  s.flam = true;
  dm::DrumMachine m = one_lane({s});
  // Both the grace note and the main hit at 0 lie outside (0, 0.5].
  EXPECT_TRUE(m.hits_between({}, 0.0, 0.5).empty());
  // The grace note sounds 1/24 of a beat ahead of its step, so for a step at 0 it has a negative
  // time and the window has to open earlier. It is strike 0 and carries 0.6 of the main velocity.
  const auto whole = m.hits_between({}, -1.5, 0.5);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_DOUBLE_EQ(whole[0].at, -1.0 / 24.0);
  EXPECT_EQ(whole[0].strike, 0);
  EXPECT_DOUBLE_EQ(whole[0].velocity, 0.8 * 0.6);

  dm::Step r = step(1);
  r.ratchet = 3;
  const auto ratchet = one_lane({r}).hits_between({}, 0.0, 0.6);
  // The strikes share the step's length: 0.25 / 3 is 1/12 of a beat between them. They count from
  // 1, as 0 belongs to the grace note.
  expect_near_all(times(ratchet), {0.25, 0.25 + 1.0 / 12, 0.25 + 1.0 / 6});
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ratchet[i].strike, i + 1);
    EXPECT_EQ(ratchet[i].velocity, 0.8);
  }

  // The accent applies before the grace factor: 0.8 is lifted to the cap of 1.0, and the grace
  // note takes 0.6 of that. The other order would give more than 0.6.
  m.patterns[0].accents = {0};
  m.accent = 0.3;
  const auto accented = m.hits_between({}, -1.0, 0.1);
  ASSERT_EQ(accented.size(), 2u);
  EXPECT_DOUBLE_EQ(accented[0].velocity, 0.6);
  EXPECT_DOUBLE_EQ(accented[1].velocity, 1.0);
}

TEST(DrumPlayback, ConditionsAndFill) {
  const auto repeats = [](dm::DrumMachine m, const dm::Playback& pb, double from, double to) {
    std::vector<std::uint64_t> out;
    for (const dm::Hit& h : m.hits_between(pb, from, to)) out.push_back(h.repeat);
    return out;
  };
  dm::Step s = step(0);
  // Ratio 2 of 4 sounds on the second of every four repeats, counted from 0, hence 1, 5 and 9
  // among the ten loops in the window.
  s.condition = {dm::Condition::Kind::Ratio, 2, 4};
  EXPECT_EQ(repeats(one_lane({s}), {}, -0.1, 39.9), (std::vector<std::uint64_t>{1, 5, 9}));
  s.condition = {dm::Condition::Kind::First};
  EXPECT_EQ(repeats(one_lane({s}), {}, -0.1, 39.9), (std::vector<std::uint64_t>{0}));
  s.condition = {dm::Condition::Kind::Fill};
  dm::DrumMachine m = one_lane({s}, 16);
  // The last bar of each group of four is the fill bar, so bars 3, 7 and 11 sound.
  m.fill_every = 4;
  std::vector<double> bars;
  for (const dm::Hit& h : m.hits_between({}, -0.1, 47.9)) bars.push_back(h.at / 4);
  EXPECT_EQ(bars, (std::vector<double>{3, 7, 11}));
  dm::Playback held;
  // A held fill makes every bar count as one. Bars 0 to 2 are asked for, none of which would be a
  // fill bar otherwise.
  held.fill = true;
  EXPECT_EQ(m.hits_between(held, -0.1, 11.9).size(), 3u);
}

TEST(DrumPlayback, PerPassCounting) {
  dm::DrumMachine m = one_lane({step(0), step(1)});
  m.patterns[0].lanes[1].put(step(0));
  dm::Playback pb;
  // The loop from 8 to 16 holds two repeats of a 4-beat lane. After two full passes the count goes
  // on at 2 * 2 = 4 instead of starting over, so conditions keep advancing while the loop goes
  // round.
  pb.cycle = dm::Playback::Cycle{8.0, 16.0};
  pb.passes = 2;
  std::vector<std::uint64_t> got;
  for (const dm::Hit& h : m.hits_between(pb, 7.9, 15.9)) {
    if (h.lane == 1) got.push_back(h.repeat);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{4, 5}));

  dm::Step first = step(0);
  first.condition = {dm::Condition::Kind::First};
  dm::Step fill = step(0);
  fill.condition = {dm::Condition::Kind::Fill};
  m = one_lane({first});
  m.patterns[0].lanes[1].put(fill);
  m.fill_every = 4;
  for (std::uint64_t pass = 0; pass < 6; ++pass) {
    pb.passes = pass;
    std::vector<std::pair<int, double>> lanes;
    for (const dm::Hit& h : m.hits_between(pb, 7.9, 15.9)) lanes.emplace_back(h.lane, h.at);
    std::vector<std::pair<int, double>> want;
    // The first-only step sounds once in the very first pass. Each pass spans two bars, so the
    // fourth bar of a fill group is the second bar of every odd pass, at beat 12.
    if (pass == 0) want.emplace_back(0, 8.0);
    if (pass % 2 == 1) want.emplace_back(1, 12.0);
    EXPECT_EQ(lanes, want) << "pass " << pass;
  }
}

TEST(DrumPlayback, VoicesAndSongMode) {
  dm::DrumMachine m = one_lane({step(0)});
  m.patterns[0].lanes[1].put(step(0));
  // Mute wins over solo on the same voice, yet its solo still silences the other lanes, which
  // leaves nothing to hear.
  m.voices[0].mute = true;
  m.voices[0].solo = true;
  EXPECT_TRUE(m.hits_between({}, -0.1, 0.1).empty());
  m.voices[0].mute = false;
  ASSERT_EQ(m.hits_between({}, -0.1, 0.1).size(), 1u);
  EXPECT_EQ(m.hits_between({}, -0.1, 0.1)[0].lane, 0);
  EXPECT_EQ(m.hits_between({}, -0.1, 0.1)[0].note, 36);

  dm::DrumMachine song;
  song.mode = dm::Mode::Song;
  dm::Pattern a = dm::Pattern::make(1);
  a.lanes[0].put(step(0));
  dm::Pattern b = dm::Pattern::make(2);
  b.lanes[2].put(step(0));
  song.store(a);
  song.store(b);
  // Each entry lasts one 4-beat bar and an empty entry is silent. The repeat count grows while a
  // slot follows itself and returns to 0 after another slot or a gap. The window runs past beat
  // 20, where the chain ends, and finds no hit there, so the chain doesn't loop.
  song.chain = {1, 1, 2, std::nullopt, 1};
  std::vector<std::tuple<double, std::uint16_t, std::uint64_t>> got;
  for (const dm::Hit& h : song.hits_between({}, -1.5, 21.5)) got.emplace_back(h.at, h.slot, h.repeat);
  EXPECT_EQ(got, (std::vector<std::tuple<double, std::uint16_t, std::uint64_t>>{
                     {0.0, 1, 0}, {4.0, 1, 1}, {8.0, 2, 0}, {16.0, 1, 0}}));
}

TEST(DrumPlayback, Queries) {
  dm::DrumMachine m;
  EXPECT_EQ(m.length_beats(4), 4.0);
  m.store(dm::Pattern::make(0));
  m.patterns[0].lanes[0].put(step(0));
  EXPECT_EQ(m.length_beats(4), 4.0);
  // The length is rounded up to whole bars: 4 beats need two bars of 3, which makes 6. The 20
  // steps set further down last 5 beats and need two bars of 4.
  EXPECT_EQ(m.length_beats(3), 6.0);
  EXPECT_EQ(m.length_beats(0.5), 4.0);
  EXPECT_EQ(m.length_beats(NAN), 4.0);
  m.patterns[0].length = 20;
  EXPECT_EQ(m.length_beats(4), 8.0);
  EXPECT_TRUE(m.has_beat());
  EXPECT_EQ(m.sounding_end(4, 10.0), 10.0);
  m.mode = dm::Mode::Song;
  EXPECT_EQ(m.length_beats(4), 4.0);
  // The chain's length counts silent and missing patterns, so three entries take 12 beats. The
  // sounding end stops after the last entry with a hit, here the first, at beat 4.
  m.chain = {0, std::nullopt, 2};
  EXPECT_EQ(m.length_beats(4), 12.0);
  EXPECT_EQ(m.sounding_end(4, 16.0), 4.0);
  m.chain = {2};
  EXPECT_FALSE(m.has_beat());
  EXPECT_FALSE(m.sounding_end(4, 16.0));
  EXPECT_EQ(m.pattern(9), dm::Pattern::make(9));
}

TEST(DrumPlayback, ConditionJson) {
  const dm::Condition ratio{dm::Condition::Kind::Ratio, 1, 2};
  EXPECT_EQ(dm::to_text(ratio), R"({"kind":"ratio","a":1,"b":2})");
  EXPECT_EQ(dm::to_text(dm::Condition{dm::Condition::Kind::Fill}), R"({"kind":"fill"})");
  EXPECT_EQ(dm::debug_text(ratio), "Ratio(1, 2)");
  struct Case {
    const char* doc;
    // Holds either the condition a document must give or the exact error text; the loop below
    // picks its checks by which one is present.
    std::variant<dm::Condition, std::string> want;
  };
  // Key order is free and surplus fields are ignored, but a needed field may not be absent. The
  // array form takes the kind first and then its numbers. 256 is one more than a u8 can hold.
  const Case cases[] = {
      {R"({"kind":"ratio","a":1})", "missing field `b`"},
      {R"({"kind":"fill","a":3})", dm::Condition{dm::Condition::Kind::Fill}},
      {R"({"b":4,"kind":"notRatio","a":2})", dm::Condition{dm::Condition::Kind::NotRatio, 2, 4}},
      {R"(["ratio",1,2])", ratio},
      {R"(["ratio",1])", "invalid length 1, expected struct variant Condition::Ratio with 2 elements"},
      {R"({"kind":"ratio","a":1,"b":256})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"sometimes"})",
       "unknown variant `sometimes`, expected one of `always`, `ratio`, `notRatio`, `fill`, `notFill`, `first`, "
       "`notFirst`"},
      {R"({"a":1})", "missing field `kind`"},
      {R"("fill")", "invalid type: string \"fill\", expected internally tagged enum Condition"},
  };
  for (const Case& c : cases) {
    const auto got = dm::read_condition(J(c.doc));
    if (const auto* want = std::get_if<dm::Condition>(&c.want)) {
      ASSERT_TRUE(got) << c.doc << ": " << got.error();
      EXPECT_EQ(*got, *want) << c.doc;
    } else {
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.doc;
    }
  }
}

// A random machine: every lane feature, any mode, chained or switched.
dm::DrumMachine random_machine(std::mt19937_64& rng) {
  // Gives 0 to n - 1, so n must be above zero. All draws share one engine, so adding, removing or
  // moving a draw changes every machine after it for the same seed.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  dm::DrumMachine m;
  m.seed = static_cast<std::uint32_t>(rng());
  m.accent = pick(100) / 100.0;
  if (pick(2)) m.fill_every = static_cast<std::uint8_t>(2 + pick(6));
  for (int s = 0; s < 3; ++s) {
    dm::Pattern p = dm::Pattern::make(static_cast<std::uint16_t>(s));
    p.length = static_cast<std::uint8_t>(1 + pick(64));
    p.swing = 50.0 + pick(26);
    for (int a = 0; a < 4; ++a) p.accents.push_back(static_cast<std::uint8_t>(pick(64)));
    // Duplicate draws are likely, so the accents are sorted and made unique; unique drops only
    // neighbours that are equal, so the sort must come first.
    std::sort(p.accents.begin(), p.accents.end());
    p.accents.erase(std::unique(p.accents.begin(), p.accents.end()), p.accents.end());
    for (auto& lane : p.lanes) {
      static constexpr double rates[] = {0.5, 0.75, 1.5, 2.0};
      if (pick(3) == 0) lane.rate = rates[pick(4)];
      if (pick(3) == 0) lane.length = static_cast<std::uint8_t>(1 + pick(64));
      if (pick(3) == 0) lane.swing = 50.0 + pick(26);
      for (int k = pick(8); k > 0; --k) {
        dm::Step st = step(static_cast<std::uint8_t>(pick(64)), pick(101) / 100.0);
        st.probability = static_cast<std::uint8_t>(pick(3) ? 100 : pick(101));
        st.ratchet = static_cast<std::uint8_t>(1 + pick(8));
        st.nudge = static_cast<std::int16_t>(pick(461) - 230);
        st.flam = pick(2);
        st.condition.kind = static_cast<dm::Condition::Kind>(pick(7));
        // Drawn before a, which has to lie between 1 and b.
        st.condition.b = static_cast<std::uint8_t>(2 + pick(7));
        st.condition.a = static_cast<std::uint8_t>(1 + pick(st.condition.b));
        lane.put(st);
      }
    }
    m.store(p);
  }
  m.mode = pick(2) ? dm::Mode::Song : dm::Mode::Pattern;
  for (int b = pick(8); b > 0; --b) {
    // Slots 0 to 2 are stored but 3 can be drawn too, so some chain entries name a pattern the
    // machine doesn't have.
    m.chain.push_back(pick(4) ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(pick(4))) : std::nullopt);
  }
  return m;
}

dm::Playback random_playback(std::mt19937_64& rng) {
  dm::Playback pb;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  pb.bar = 3.0 + pick(3);
  pb.fill = pick(5) == 0;
  // The start is at most 7 and the end at least 8, so a loop is never empty or reversed.
  if (pick(2)) pb.cycle = dm::Playback::Cycle{static_cast<double>(pick(8)), 8.0 + pick(16)};
  pb.passes = static_cast<std::uint64_t>(pick(4));
  if (pick(2)) pb.restart = pick(8) - 2.0;
  if (pick(3) == 0) pb.pending = dm::Playback::Switch{static_cast<std::uint16_t>(pick(3)), 4.0 + pick(8),
                                                      pick(2) ? std::optional<double>(1.0) : std::nullopt};
  return pb;
}

TEST(DrumPlayback, AdjacentIntervalsPartitionTheHits) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 200; ++round) {
    const dm::DrumMachine m = random_machine(rng);
    const dm::Playback pb = random_playback(rng);
    // The first edge falls between -2 and 1.96, so windows also open before beat 0. The split
    // point can equal it, which makes the first part empty.
    const double a = -2.0 + static_cast<double>(rng() % 100) / 25.0;
    const double c = a + 1.0 + static_cast<double>(rng() % 400) / 20.0;
    const double b = a + (c - a) * static_cast<double>(rng() % 1000) / 1000.0;
    auto parts = m.hits_between(pb, a, b);
    const auto rest = m.hits_between(pb, b, c);
    parts.insert(parts.end(), rest.begin(), rest.end());
    // The two parts are joined unsorted, so this checks order as well as content. A hit on the
    // split that was doubled or lost would show here.
    ASSERT_EQ(parts, m.hits_between(pb, a, c)) << "round " << round << " " << text(m);
    // Appending sorts only what it adds.
    std::vector<dm::Hit> appended;
    m.hits_between(pb, a, b, appended);
    m.hits_between(pb, b, c, appended);
    ASSERT_EQ(appended, parts) << "round " << round << " " << text(m);
  }
}

// Every hit of a pass sounds within its reach of the pass: random patterns
// with every rate, swing, nudges to the limit, flams and ratchets, through
// switches and restarts. A flam nudged earliest meets the lead, an odd step
// nudged latest at the most swing nearly meets the lag; song mode has none.
TEST(DrumPlayback, HitsStayWithinTheirReach) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    dm::DrumMachine m = random_machine(rng);
    // Song mode has an infinite reach, which would make the bounds below meaningless.
    m.mode = dm::Mode::Pattern;
    m.selected = static_cast<std::uint16_t>(rng() % 3);
    dm::Playback pb = random_playback(rng);
    if (!pb.cycle) pb.cycle = dm::Playback::Cycle{0, 8};
    const dm::HitReach r = dm::hit_reach(m, pb);
    ASSERT_TRUE(std::isfinite(r.lead) && std::isfinite(r.lag)) << text(m);
    // Four extra beats on each side let a hit that strays beyond the reach turn up, rather than
    // being cut off by the window.
    for (const dm::Hit& h : m.hits_between(pb, pb.cycle->start - 4, pb.cycle->end + 4)) {
      ASSERT_GT(h.at, pb.cycle->start - r.lead - 1e-9) << "round " << round << " " << text(m);
      ASSERT_LT(h.at, pb.cycle->end + r.lag + 1e-9) << "round " << round << " " << text(m);
    }
  }

  dm::Step late = step(3);
  late.nudge = dm::max_nudge;
  late.ratchet = 8;
  dm::Step early = step(0);
  early.nudge = -dm::max_nudge;
  early.flam = true;
  dm::DrumMachine m = one_lane({early, late}, 4);
  m.patterns[0].lanes[0].swing = dm::max_swing;
  dm::Playback pb;
  pb.cycle = dm::Playback::Cycle{0, 1};
  const dm::HitReach r = dm::hit_reach(m, pb);
  const auto hits = m.hits_between(pb, -1, 4);
  ASSERT_FALSE(hits.empty());
  EXPECT_NEAR(hits.front().at, -r.lead, 1e-12);
  // The late step's place is beat 0.75.
  EXPECT_LT(hits.back().at, 0.75 + r.lag);
  // A lower bound as well, so the stated lag can't be needlessly wide: the last strike comes
  // within 0.05 of a beat of it.
  EXPECT_GT(hits.back().at, 0.75 + r.lag - 0.05);
  m.mode = dm::Mode::Song;
  EXPECT_TRUE(std::isinf(dm::hit_reach(m, pb).lag));
}

// A tick's window of a dense pattern, into kept storage, in pattern mode
// across a switch and in song mode, asks the heap for nothing.
TEST(DrumPlayback, AWindowAsksTheHeapForNothing) {
  dm::DrumMachine m;
  for (std::uint16_t slot = 0; slot < 2; ++slot) {
    dm::Pattern p = dm::Pattern::make(slot);
    p.length = 64;
    for (auto& lane : p.lanes)
      for (std::uint8_t at = 0; at < 64; ++at) {
        dm::Step s = step(at);
        s.ratchet = 8;
        s.flam = at % 4 == 0;
        lane.put(s);
      }
    m.store(p);
  }
  m.selected = 1;
  m.chain = {0, 1, 1, 0};
  dm::Playback pb;
  pb.cycle = dm::Playback::Cycle{0, 16};
  // Slot 0 plays until beat 2.0 and the selected slot 1 after it, so the windows from 1.8 to 2.2
  // fall on both sides of the switch.
  pb.pending = dm::Playback::Switch{0, 2.0, std::nullopt};
  std::vector<dm::Hit> hits;
  // Reserved before the guard starts, and clear() keeps the capacity. Eight strikes per step lie
  // 0.03125 apart, so a window of 0.05 holds at most two per lane plus a grace note, far below
  // 256.
  hits.reserve(256);
  for (const dm::Mode mode : {dm::Mode::Pattern, dm::Mode::Song}) {
    m.mode = mode;
    std::size_t found = 0;
    {
      vorn_test::NoAllocScope guard;
      for (double from = 1.8; from < 2.2; from += 0.05) {
        hits.clear();
        m.hits_between(pb, from, from + 0.05, hits);
        found += hits.size();
      }
    }
    // Shows that the guarded loop did real work, since windows without hits would also allocate
    // nothing.
    EXPECT_GT(found, 100u);
  }
}
