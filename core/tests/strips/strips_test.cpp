/*
 * Checks the mixer's strip names, value limits, change handling and JSON form. A Shape maps names
 * to indexes, with the tracks first and master last, and a MixerState holds one Strip per index.
 * Values pass through the same limits whether they come from set, strip_change or JSON, and the
 * master strip carries no pan. A strip_change only computes a result, which takes effect once it
 * is passed to keep.
 */
#include "core/src/strips/strips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace m = vorn_core::mixer;
namespace json = vorn_base::json;

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using Opt = std::optional<double>;

// An empty optional means the value was not given, which is different from giving 0.
m::StripValues values(Opt level, Opt pan = {}, Opt low = {}, Opt mid = {}, Opt high = {}) {
  return m::StripValues{level, pan, low, mid, high};
}

// Takes pan first and without a default, since its absence marks a master strip.
m::Strip strip(Opt pan, double level = 0.0, double low = 0.0, double mid = 0.0, double high = 0.0) {
  return m::Strip{pan, level, low, mid, high};
}

m::MixerState six() { return m::MixerState::make(m::Shape::make(6)); }

json::Value parse(std::string_view text) { return json::parse(text).value(); }

}  // namespace

TEST(MixerShape, NamesAndFindsStrips) {
  // A count of 0 is raised to 1, so there is at least one track before master.
  const m::Shape one = m::Shape::make(0);
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.strips(), (std::vector<std::string>{"track0", "master"}));

  const m::Shape shape = m::Shape::make(6);
  EXPECT_EQ(shape.strip("track5"), 5u);
  EXPECT_EQ(shape.strip("master"), 6u);
  EXPECT_EQ(shape.name(6), "master");
  EXPECT_EQ(shape.name(9), "track9");  // no range check
  // Only the exact spelling that name() produces is accepted: no sign, space, leading zero or
  // other case. "track4294967296" is 2^32, which would wrap to track 0 if it were cut to 32 bits.
  for (const char* none : {"track6", "track05", "track", "track+1", "track-1", "Track1", "MASTER", "track4294967296",
                           "track1 ", ""})
    EXPECT_EQ(shape.strip(none), std::nullopt) << none;
  // An index above the signed 32-bit range must still work.
  EXPECT_EQ(m::Shape::make(4000000000u).strip("track3999999999"), 3999999999u);
}

TEST(MixerShape, ValuesLayFirstOverSecondOverTheDefault) {
  const m::Shape shape = m::Shape::make(6);
  // The level comes from the first layer, 3. Its NaN pan counts as not given, so the second
  // layer's 0.25 is used, and that layer's high of 20 is limited to 12.
  const m::StripValues first = values(3.0, not_a_number);
  const m::StripValues second = values(-3.0, 0.25, {}, {}, 20.0);
  const auto s = shape.values("track1", &first, &second).value();
  EXPECT_EQ(s.level, 3.0);
  EXPECT_EQ(s.pan, 0.25);
  EXPECT_EQ(s.high, 12.0);
  // The given pan of 0.25 is dropped because master has none.
  EXPECT_EQ(shape.values("master", &second, nullptr)->pan, std::nullopt);
  const auto missing = shape.values("track6", nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (m::Failure{m::Failure::Kind::UnknownChannel, "track6"}));
  EXPECT_EQ(m::debug_text(missing.error()), "UnknownChannel(\"track6\")");
}

TEST(MixerState, SetClampsAndNeverTakesNaN) {
  auto state = six();
  ASSERT_EQ(state.strips().size(), 7u);
  // Levels are held to -60 to 6, pan to -1 to 1 and the three tone values to -12 to 12.
  EXPECT_EQ(state.set("track2", values(9.0))->level, 6.0);
  EXPECT_EQ(state.set("track2", values({}, -3.0))->pan, -1.0);
  // NaN leaves the earlier 6 in place, while the infinities on the next line are clamped to the
  // limits.
  EXPECT_EQ(state.set("track2", values(not_a_number))->level, 6.0);
  EXPECT_EQ(state.set("track2", values({}, {}, -inf, inf))->low, -12.0);
  EXPECT_EQ(state.strips()[2].mid, 12.0);
  EXPECT_EQ(state.strips()[2].level, 6.0);  // left out, so kept
  EXPECT_EQ(state.set("master", values(-100.0, 0.5))->pan, std::nullopt);
  EXPECT_EQ(state.strips()[6].level, -60.0);
  EXPECT_FALSE(state.set("track7", values({})));

  EXPECT_TRUE(state.reset("track2"));
  EXPECT_EQ(state.strips()[2], strip(0.0));
  EXPECT_FALSE(state.reset("bus"));
  state.reset();
  EXPECT_EQ(state.strips(), six().strips());
}

TEST(MixerState, StripChangeLeavesTheStateUntilKept) {
  auto state = six();
  // Index 6 is master, which has no pan; 7 lies past the last strip; NaN is no usable value.
  EXPECT_TRUE(std::holds_alternative<m::Invalid>(m::strip_change(state, 6, m::Key::Pan, 0.5)));
  EXPECT_TRUE(std::holds_alternative<m::Invalid>(m::strip_change(state, 7, m::Key::Level, 0.0)));
  EXPECT_TRUE(std::holds_alternative<m::Invalid>(m::strip_change(state, 0, m::Key::Level, not_a_number)));
  EXPECT_TRUE(std::holds_alternative<m::Unchanged>(m::strip_change(state, 6, m::Key::Level, 0.0)));

  // The change carries the clamped value, -60 for -80, and a full copy of the new strip.
  const auto result = m::strip_change(state, 0, m::Key::Level, -80.0);
  const auto* change = std::get_if<m::MixerChange>(&result);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->strip.level, -60.0);
  EXPECT_EQ(change->value, -60.0);
  EXPECT_EQ(change->name, "track0");
  EXPECT_EQ(change->index, 0u);
  EXPECT_EQ(change->key, m::Key::Level);
  EXPECT_EQ(state.strips()[0].level, 0.0);

  ASSERT_TRUE(state.keep(*change));
  EXPECT_EQ(state.strips()[0].level, -60.0);
  // The comparison is made after clamping, so -80 equals the stored -60 and is no change.
  EXPECT_TRUE(std::holds_alternative<m::Unchanged>(m::strip_change(state, 0, m::Key::Level, -80.0)));

  const auto pan = m::strip_change(state, 3, m::Key::Pan, 2.0);
  EXPECT_EQ(std::get<m::MixerChange>(pan).value, 1.0);
}

TEST(MixerState, LoadJsonResetsAndReadsNumbersOnly) {
  auto state = six();
  state.set("track4", values(-10.0));
  // Strips that are not named, like track4, fall back to defaults, and so do a text pan and a
  // strip that is not an object. The high of -40.5 is clamped to -12, and master's pan is ignored.
  state.load_json(parse(R"({"track0": {"level": 3, "pan": "left", "high": -40.5},
                            "track1": 7, "master": {"pan": 0.5, "mid": 2.5}})"));
  EXPECT_EQ(state.strips()[0], strip(0.0, 3.0, 0.0, 0.0, -12.0));
  EXPECT_EQ(state.strips()[4].level, 0.0);
  EXPECT_EQ(state.strips()[6], strip({}, 0.0, 0.0, 2.5));

  state.set("track1", values(1.0));
  // A value that holds no strips still resets the whole state.
  state.load_json(json::Value());
  EXPECT_EQ(state.strips(), six().strips());
}

TEST(MixerState, MergeJsonWritesEveryStripAndKeepsTheRest) {
  auto state = six();
  state.set("track3", values(-6.0, 0.5));
  const json::Value fresh = state.merge_json(json::Value());
  EXPECT_EQ(json::dump(fresh[std::string("track3")]), R"({"level":-6.0,"pan":0.5,"low":0.0,"mid":0.0,"high":0.0})");
  EXPECT_EQ(json::dump(fresh[std::string("master")]), R"({"level":0.0,"low":0.0,"mid":0.0,"high":0.0})");
  EXPECT_EQ(fresh.size(), 7u);

  // The size of 8 is the seven strips plus "other". Members already in master, even the pan, keep
  // their place, and the strip's own values are added behind them.
  const json::Value merged =
      state.merge_json(parse(R"({"other": true, "master": {"pan": 0.5, "note": "x"}, "track0": 1})"));
  EXPECT_EQ(merged.size(), 8u);
  EXPECT_EQ(merged[std::string("other")], true);
  EXPECT_EQ(json::dump(merged[std::string("master")]), R"({"pan":0.5,"note":"x","level":0.0,"low":0.0,"mid":0.0,"high":0.0})");

  auto back = six();
  // Reading the merged form back gives the same strips, so the leftover pan does no harm.
  back.load_json(merged);
  EXPECT_EQ(back.strips(), state.strips());
}

TEST(MixerStrip, ANaNLevelMakesListsDiffer) {
  const std::vector<m::Strip> a{strip(0.0, not_a_number)};
  // The list is compared with itself, yet differs, because NaN is unequal to itself and the
  // comparison goes by value.
  EXPECT_NE(a, a);
  // A missing pan is not the same as a centred one.
  EXPECT_NE(strip({}), strip(0.0));
}

TEST(MixerBands, TheFixedTable) {
  EXPECT_EQ(m::bands[0].kind, "lowshelf");
  EXPECT_EQ(m::bands[0].frequency, 120.0);
  // The low shelf has no q, while the peaking band sets 0.8.
  EXPECT_EQ(m::bands[0].q, std::nullopt);
  EXPECT_EQ(m::bands[1].kind, "peaking");
  EXPECT_EQ(m::bands[1].frequency, 1000.0);
  EXPECT_EQ(m::bands[1].q, 0.8);
  EXPECT_EQ(m::bands[2].kind, "highshelf");
  EXPECT_EQ(m::bands[2].frequency, 6000.0);
}
