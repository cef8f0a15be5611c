/*
 * Drives a Performer with presses, releases, plates, settings and ticks at chosen times, and
 * compares the events it appends with exact expected lists. Time comes only from the ChordClock
 * passed in, so no test waits. Most events carry two times: at, which includes the clock's lead,
 * and played, which often does not. The calls append to the list they are given, so tests clear it
 * between steps to see what one call added. Ids count the strikes of one Performer, which is why
 * each case starts with a new one.
 */
#include "core/src/chords/performer.h"

#include "test-support/src/alloc_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_core::chords {

// Sets the last id directly, so the wrap can be tested without billions of presses. It stands
// outside the unnamed namespace, where a class declared elsewhere can name it.
struct PerformerProbe {
  static void set_last_id(Performer& p, std::uint32_t id) { p.last_id_ = id; }
};

namespace {

// At 120 BPM a beat lasts half a second. With the default lead, an event due at 1.0 gets the time
// 1.02.
ChordClock at(double now, double lead = 0.02) {
  ChordClock c;
  c.now = now;
  c.lead = lead;
  c.tempo = 120.0;
  return c;
}

Settings shown(bool key_mode = false) {
  Settings s;
  s.shown = true;
  s.key_mode = key_mode;
  return s;
}

// Configures at time 0 and drops whatever events that gives, so a test sees only its own.
Performer with(const Settings& s) {
  Performer p;
  Outs ignored;
  p.configure(s, at(0.0), ignored);
  return p;
}

std::string describe(const Out& o) {
  std::ostringstream s;
  // 17 digits tell any two different doubles apart, so a failure caused by a tiny difference stays
  // visible.
  s.precision(17);
  if (auto* on = std::get_if<On>(&o))
    s << "On(" << int(on->note) << ", id " << on->id << ", v " << on->velocity << ", at " << on->at << ", played "
      << on->played << ")";
  if (auto* off = std::get_if<Off>(&o))
    s << "Off(" << int(off->note) << ", id " << off->id << ", at " << off->at << ", played " << off->played << ")";
  if (auto* e = std::get_if<End>(&o)) s << "End(" << e->id << ")";
  if (auto* r = std::get_if<Release>(&o)) s << "Release(" << int(r->note) << ")";
  return s.str();
}

// Absorbs rounding when the expected sum is formed in another order than in the performer.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-12; }

bool same(const Out& a, const Out& b) {
  // Comparing the alternatives first means the std::get calls below cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<On>(&a)) {
    auto& y = std::get<On>(b);
    return x->note == y.note && x->id == y.id && near(x->velocity, y.velocity) && near(x->at, y.at) &&
           near(x->played, y.played);
  }
  if (auto* x = std::get_if<Off>(&a)) {
    auto& y = std::get<Off>(b);
    return x->note == y.note && x->id == y.id && near(x->at, y.at) && near(x->played, y.played);
  }
  // End and Release carry no times, so plain equality is enough for them.
  return a == b;
}

// The order of events counts. When the sizes differ the loop does not start, so neither list is
// read past its end. A mismatch prints both lists in full and lets the test go on.
void expect_outs(const Outs& got, const Outs& want) {
  bool ok = got.size() == want.size();
  for (std::size_t i = 0; ok && i < got.size(); ++i) ok = same(got[i], want[i]);
  if (ok) return;
  std::string text = "got:\n";
  for (const auto& o : got) text += "  " + describe(o) + "\n";
  text += "want:\n";
  for (const auto& o : want) text += "  " + describe(o) + "\n";
  ADD_FAILURE() << text;
}

TEST(ChordPerformer, HiddenWithoutKeyModeTakesNothing) {
  Performer p;
  Outs out;
  for (int key = 0; key < 128; ++key) {
    // False means the key was not taken and is left to the caller.
    EXPECT_FALSE(p.press(static_cast<std::uint8_t>(key), at(1.0), 0.8, out));
    EXPECT_FALSE(p.release(static_cast<std::uint8_t>(key), at(1.0), out));
  }
  EXPECT_TRUE(out.empty());
}

// Key mode C major, key 60 at velocity 0.5, at 1.0 with a lead of 20 ms.
TEST(ChordPerformer, GoldenStrikesOfEachPerformance) {
  struct Case {
    Performance performance;
    Outs want;
  };
  Outs harp;
  // The triad and its octave above, 30 ms apart. Each note loses a further 1/24 of the struck
  // velocity, so the sixth has 0.5 * (1 - 1.25 / 6), about 0.396.
  const std::uint8_t harp_notes[] = {60, 64, 67, 72, 76, 79};
  for (int i = 0; i < 6; ++i)
    harp.push_back(On{harp_notes[i], 1, 0.5 * (1.0 - 0.25 * i / 6.0), 1.02 + 0.03 * i, 1.0 + 0.03 * i});
  // Chord, strum and harp keep the lead out of played; arpeggio and pattern have it in both times.
  // The first arpeggio note is accented by 1.08, so 0.5 becomes 0.54, and it lasts 85% of a 0.125
  // s step, which is 0.10625 s.
  const Case cases[] = {
      {Performance::Chord, {On{60, 1, 0.5, 1.02, 1.0}, On{64, 1, 0.5, 1.02, 1.0}, On{67, 1, 0.5, 1.02, 1.0}}},
      {Performance::Strum, {On{60, 1, 0.5, 1.02, 1.0}, On{64, 1, 0.5, 1.045, 1.025}, On{67, 1, 0.5, 1.07, 1.05}}},
      {Performance::Harp, harp},
      {Performance::Arp, {On{60, 1, 0.54, 1.02, 1.02}, Off{60, 1, 1.02 + 0.10625, 1.02 + 0.10625}}},
      {Performance::Pattern,
       {On{60, 1, 0.5, 1.02, 1.02}, On{64, 1, 0.5, 1.02, 1.02}, On{67, 1, 0.5, 1.02, 1.02},
        Off{60, 1, 1.22, 1.22}, Off{64, 1, 1.22, 1.22}, Off{67, 1, 1.22, 1.22}}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.key_mode = true;
    s.performance = c.performance;
    Performer p = with(s);
    Outs out;
    ASSERT_TRUE(p.press(60, at(1.0), 0.5, out));
    SCOPED_TRACE(name(c.performance));
    expect_outs(out, c.want);
  }
}

// The slop generator is xorshift64* seeded with the golden ratio, one sequence
// across strikes; Python's integers are the reference.
TEST(ChordPerformer, SlopFollowsTheReferenceGenerator) {
  // The order of draws is part of the result: one for the start offset of up to 6 ms, then for
  // each note one for its velocity and one for the gap to the next. That makes seven draws per
  // strike, and the second strike goes on where the first stopped. Gaps lie between 13.75 and
  // 36.25 ms.
  const char* script =
      "/usr/bin/python3 -c \""
      "s=0x9E3779B97F4A7C15\n"
      "M=2**64\n"
      "def u():\n"
      "  global s\n"
      "  s^=s>>12; s^=(s<<25)%M; s^=s>>27\n"
      "  return ((s*0x2545F4914F6CDD1D)%M>>11)*2.0**-53\n"
      "for now in (1.0, 2.0):\n"
      "  start=now+0.02; off=u()*0.006\n"
      "  for n in range(3):\n"
      "    v=min(max((1+(u()-0.6)*0.24)*0.8,0.02),1.0)\n"
      "    print(repr(v), repr(start+off))\n"
      "    off=off+(u()*0.9+0.55)*0.025\n"
      "\"";
  FILE* pipe = popen(script, "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::pair<double, double>> want;
  double v = 0, t = 0;
  while (std::fscanf(pipe, "%lf %lf", &v, &t) == 2) want.emplace_back(v, t);
  // A non-zero status covers a missing interpreter as well as a failing script.
  ASSERT_EQ(pclose(pipe), 0);
  // Two strikes of three notes each.
  ASSERT_EQ(want.size(), 6u);

  Settings s;
  s.key_mode = true;
  s.performance = Performance::Slop;
  Performer p = with(s);
  std::vector<std::pair<double, double>> got;
  for (const double now : {1.0, 2.0}) {
    Outs out;
    // The second key is pressed while the first is still held, so this list also holds an End,
    // which the filter below passes over.
    ASSERT_TRUE(p.press(now == 1.0 ? 60 : 62, at(now), 0.8, out));
    for (const auto& o : out)
      if (auto* on = std::get_if<On>(&o)) got.emplace_back(on->velocity, on->at);
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Exact equality is possible because repr prints enough digits to read back the same double. A
    // change in the performer's order of arithmetic can break it in the last bit.
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
}

TEST(ChordPerformer, PendingKeyJoinsAChordWithinTheWindow) {
  {
    Performer p = with(shown());
    Outs out;
    // The press is not taken, so the key sounds as a plain note, but the performer remembers it
    // for a plate that follows soon.
    EXPECT_FALSE(p.press(60, at(1.0), 0.5, out));
    EXPECT_TRUE(out.empty());
    p.plate(5, true, false, at(1.02), out);
    // The plate came 20 ms after the key, so only the missing notes are added. 60 is already
    // sounding and is not struck again.
    expect_outs(out, {On{64, 1, 0.5, 1.04, 1.02}, On{67, 1, 0.5, 1.04, 1.02}, On{70, 1, 0.5, 1.04, 1.02}});
    // The key's plain note is the chord's now: ending the chord releases it.
    out.clear();
    EXPECT_TRUE(p.release(60, at(1.5), out));
    expect_outs(out, {End{1}, Release{60}});
  }
  {
    Performer p = with(shown());
    Outs out;
    EXPECT_FALSE(p.press(60, at(1.0), 0.5, out));
    p.plate(5, true, false, at(1.1), out);
    // 100 ms is too late to join: the plain note is released and the whole chord is struck 35 ms
    // after the plate, plus the lead.
    const double t = 1.1 + 0.02 + 0.035;
    expect_outs(out, {Release{60}, On{60, 1, 0.5, t, 1.135}, On{64, 1, 0.5, t, 1.135}, On{67, 1, 0.5, t, 1.135},
                      On{70, 1, 0.5, t, 1.135}});
  }
}

TEST(ChordPerformer, ANewPressEndsTheOldChord) {
  Performer p = with(shown(true));
  Outs out;
  ASSERT_TRUE(p.press(60, at(1.0), 0.5, out));
  out.clear();
  ASSERT_TRUE(p.press(62, at(1.2), 0.5, out));
  expect_outs(out, {End{1}, On{62, 2, 0.5, 1.22, 1.2}, On{65, 2, 0.5, 1.22, 1.2}, On{69, 2, 0.5, 1.22, 1.2}});
  out.clear();
  // The replaced key still counts as taken, but its chord has already ended, so its release adds
  // nothing.
  EXPECT_TRUE(p.release(60, at(1.3), out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(p.release(62, at(1.4), out));
  expect_outs(out, {End{2}});
  // A second release of the same key is no longer known and is not taken.
  EXPECT_FALSE(p.release(62, at(1.5), out));
}

TEST(ChordPerformer, ATapBeforeTheChordSoundsLastsATenthOfASecond) {
  Performer p = with(shown());
  Outs out;
  p.plate(0, true, false, at(1.0), out);
  p.plate(0, false, false, at(1.05), out);  // major is remembered
  ASSERT_TRUE(out.empty());
  ASSERT_TRUE(p.press(60, at(1.1), 0.5, out));
  const double start = 1.1 + 0.02 + 0.035;
  expect_outs(out, {On{60, 1, 0.5, start, 1.135}, On{64, 1, 0.5, start, 1.135}, On{67, 1, 0.5, start, 1.135}});
  out.clear();
  ASSERT_TRUE(p.release(60, at(1.1), out));
  // The key is up before its chord sounds at 1.155, so each note gets an Off 0.1 s after that
  // start, at 1.255, instead of an immediate End.
  const double off = start + 0.1;
  // The same moment without the lead of 20 ms: 1.255 becomes 1.235.
  const double played = off - 1.12 + 1.1;
  expect_outs(out, {Off{60, 1, off, played}, Off{64, 1, off, played}, Off{67, 1, off, played}});
}

TEST(ChordPerformer, ArpeggioStepsByRate) {
  Settings s;
  s.key_mode = true;
  s.performance = Performance::Arp;
  Performer p = with(s);
  Outs out;
  ASSERT_TRUE(p.press(60, at(1.0), 0.95, out));
  // Ticks come every 10 ms, but steps must keep their own spacing of 0.125 s whatever the tick
  // times are.
  for (double now = 1.01; now < 1.6; now += 0.01) p.tick(at(now), out);
  std::vector<On> ons;
  for (const auto& o : out) {
    if (auto* on = std::get_if<On>(&o)) ons.push_back(*on);
    if (auto* off = std::get_if<Off>(&o)) {
      // The press has already put an On into the list and each Off follows its own On, so back()
      // is valid and is the matching note.
      EXPECT_NEAR(off->at - ons.back().at, 0.10625, 1e-12);
    }
  }
  ASSERT_GE(ons.size(), 5u);
  const std::uint8_t cycle[] = {60, 64, 67};
  for (std::size_t i = 0; i < ons.size(); ++i) {
    EXPECT_EQ(ons[i].note, cycle[i % 3]) << i;
    EXPECT_NEAR(ons[i].at, 1.02 + 0.125 * static_cast<double>(i), 1e-9) << i;
    // The accent on the first note of each cycle would give 0.95 * 1.08 = 1.026 and is capped at
    // 1.0.
    EXPECT_EQ(ons[i].velocity, i % 3 == 0 ? 1.0 : 0.95) << i;
  }
  EXPECT_TRUE(p.cycling());
}

TEST(ChordPerformer, TickAllocatesNothing) {
  Settings s;
  s.key_mode = true;
  s.performance = Performance::Arp;
  s.rate = Rate::ThirtySecond;
  s.range = 2;
  Performer p = with(s);
  Outs out;
  ChordClock clock = at(1.0, 0.012);
  clock.tempo = 300.0;
  ASSERT_TRUE(p.press(60, clock, 0.8, out));
  // Reserved before the guarded loop, since growth of the list would count as an allocation.
  // clear() keeps the capacity.
  out.reserve(256);
  std::size_t events = 0;
  VORN_EXPECT_NO_ALLOC(for (int i = 0; i < 500; ++i) {
    clock.now += 0.002;
    out.clear();
    p.tick(clock, out);
    events += out.size();
  });
  // Shows that the 500 ticks of 2 ms did produce events, so the check above did not pass on idle
  // ticks.
  EXPECT_GT(events, 0u);
}

TEST(ChordPerformer, OffbeatsFollowTheBeatGrid) {
  Settings s;
  s.key_mode = true;
  s.performance = Performance::Pattern;
  s.pattern = 1;
  Performer p = with(s);
  auto clock = [](double now) {
    ChordClock c = at(now);
    // Two beats pass per second, so beat b falls at 1.0 + (b - 0.5) / 2: beat 1.5 at 1.5 s and
    // beat 4.5 at 3.0 s.
    c.beat = 0.5 + (now - 1.0) * 2.0;  // 120 BPM, mid-bar
    return c;
  };
  Outs out;
  ASSERT_TRUE(p.press(60, clock(1.0), 0.5, out));
  for (double now = 1.01; now < 3.05; now += 0.01) p.tick(clock(now), out);
  std::vector<double> times;
  std::vector<double> velocities;
  for (const auto& o : out) {
    auto* on = std::get_if<On>(&o);
    // Keeps one entry per strike: events other than On are skipped, and so are further notes of
    // the chord at the same time.
    if (!on || (!times.empty() && near(times.back(), on->at))) continue;
    times.push_back(on->at);
    velocities.push_back(on->velocity);
  }
  // Steps 2, 6, 10, 14 and 2 again: beats 0.5 (placed at the lead), 1.5, 2.5, 3.5, 4.5.
  const double want[] = {1.02, 1.5, 2.0, 2.5, 3.0};
  ASSERT_EQ(times.size(), std::size(want));
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], want[i], 1e-9) << i;
  // Every second offbeat is softer by the factor 0.86.
  EXPECT_EQ(velocities, (std::vector<double>{0.5, 0.86 * 0.5, 0.5, 0.86 * 0.5, 0.5}));
}

// A clock whose lead is -∞, or so negative that a step no longer moves the next
// time, still returns with a bounded list.
TEST(ChordPerformer, TickTakesABoundedNumberOfSteps) {
  for (const double lead : {-std::numeric_limits<double>::infinity(), -1e300}) {
    Settings s;
    s.key_mode = true;
    s.performance = Performance::Arp;
    Performer p = with(s);
    Outs out;
    ASSERT_TRUE(p.press(60, at(1.0, 0.02), 0.5, out));
    out.clear();
    p.tick(at(2.0, lead), out);
    // Each step adds an On and an Off, hence two events per step up to the cap.
    EXPECT_EQ(out.size(), 2u * max_steps_per_tick) << lead;
  }
}

TEST(ChordPerformer, ConfigureRevoicesOrRestrikes) {
  Settings s = shown(true);
  Performer p = with(s);
  Outs out;
  // Settings equal to the current ones neither strike anything nor raise the revision.
  p.configure(s, at(1.0), out);
  EXPECT_TRUE(out.empty());
  const auto revision = p.revision();
  p.configure(s, at(1.0), out);
  EXPECT_EQ(p.revision(), revision);

  ASSERT_TRUE(p.press(62, at(1.0), 0.5, out));
  out.clear();
  s.root = 14;  // D major: the key's chord turns major
  p.configure(s, at(1.5), out);
  // F becomes F♯, 65 to 66. The held chord ends and is struck again under a new id with the
  // velocity of the original press.
  expect_outs(out, {End{1}, On{62, 2, 0.5, 1.52, 1.5}, On{66, 2, 0.5, 1.52, 1.5}, On{69, 2, 0.5, 1.52, 1.5}});
  // The root is reduced to one octave: 14 - 12 = 2.
  EXPECT_EQ(p.settings().root, 2);

  out.clear();
  s.performance = Performance::Strum;
  s.rate = Rate::Eighth;
  p.configure(s, at(2.0), out);
  // The strum gap follows the rate: 40 ms for eighths, against 25 ms at the default rate.
  expect_outs(out, {End{2}, On{62, 3, 0.5, 2.02, 2.0}, On{66, 3, 0.5, 2.06, 2.04}, On{69, 3, 0.5, 2.1, 2.08}});
}

TEST(ChordPerformer, PlatesLatchAndVoicingStops) {
  Settings s = shown();
  s.latch = true;
  Performer p = with(s);
  Outs out;
  p.plate(0, true, false, at(1.0), out);
  p.plate(1, true, false, at(1.0), out);
  // The second chord plate replaces the first, so only bit 1 is left.
  EXPECT_EQ(p.latched(), 0b10);
  p.plate(5, true, false, at(1.0), out);
  p.plate(5, true, false, at(1.0), out);
  // Pressing plate 5 twice latches it and then lets it go, without touching plate 1.
  EXPECT_EQ(p.latched(), 0b10);
  EXPECT_EQ(p.face().plate, 0b10);

  // Each press of plate 9 raises the voicing by one, up to 4. A fifth press changes nothing, so
  // the revision must stay the same.
  for (int i = 0; i < 4; ++i) p.plate(9, true, false, at(1.0), out);
  EXPECT_EQ(p.face().voicing, 4);
  const auto revision = p.revision();
  p.plate(9, true, false, at(1.0), out);
  EXPECT_EQ(p.revision(), revision);
  EXPECT_TRUE(out.empty());
}

TEST(ChordPerformer, LowOctave) {
  Settings s = shown(true);
  s.low_octave = true;
  Performer p = with(s);
  Outs out;
  EXPECT_TRUE(p.low_key(42));
  EXPECT_FALSE(p.low_key(48));
  const auto revision = p.revision();
  p.low(42, true, at(1.0), out);  // F♯ acts as nothing
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p.revision(), revision);
  // The key is tracked even though it has no action, so that its release is recognised once and
  // not a second time.
  EXPECT_TRUE(p.low_held(42));
  EXPECT_TRUE(p.low_end(42, at(1.1), out));
  EXPECT_FALSE(p.low_held(42));
  EXPECT_FALSE(p.low_end(42, at(1.1), out));

  // E of that octave holds the minor plate: C's chord turns minor while it is down.
  ASSERT_TRUE(p.press(60, at(1.0), 0.5, out));
  out.clear();
  p.low(38, true, at(1.01), out);
  // Only the third changes, 64 to 63, under the same id. The root and fifth sound on without a new
  // strike.
  expect_outs(out, {Off{64, 1, 1.03, 1.01}, On{63, 1, 0.5, 1.03, 1.01}});
  EXPECT_EQ(p.face().chord->kind, 1);
  out.clear();
  EXPECT_TRUE(p.low_end(38, at(2.0), out));
  EXPECT_EQ(p.face().plate, 0);
}

TEST(ChordPerformer, IdsWrapToOne) {
  Performer p = with(shown(true));
  PerformerProbe::set_last_id(p, 0xFFFFFFFFu);
  Outs out;
  ASSERT_TRUE(p.press(60, at(1.0), 0.5, out));
  // The id after the largest 32-bit value is 1, so 0 is passed over. Nothing sounded before, so
  // the first event is an On and not an End.
  EXPECT_EQ(std::get<On>(out.front()).id, 1u);
}

TEST(ChordPerformer, ReleaseAllEndsEverything) {
  Performer p = with(shown(true));
  Outs out;
  ASSERT_TRUE(p.press(60, at(1.0), 0.5, out));
  out.clear();
  // Takes no clock: the chord gets a plain End, and both the face and the active list are empty
  // afterwards.
  p.release_all(out);
  expect_outs(out, {End{1}});
  EXPECT_FALSE(p.face().chord);
  EXPECT_TRUE(p.active().empty());
}

}  // namespace
}  // namespace vorn_core::chords
