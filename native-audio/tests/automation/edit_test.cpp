/*
 * Feeds automation edits written as JSON through reading and preparing, and checks the lane of
 * (beat, gain) points or the error text that comes out. Expected lanes come from a Python script
 * run once for all accepted cases, so the table is walked twice: first to collect those cases,
 * then to compare. Both walks must skip the refused cases alike, since a lane is matched to its
 * case by position alone. Two smaller tests need no Python and pin the numbers of a default duck
 * and the largest number of points.
 */
#include "native-audio/src/automation/edit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace {
namespace automation_edit_test {

namespace json = vorn_base::json;
namespace automation = vorn_native_audio::automation;
using vorn_core::loop_format::VolumeLane;

// The lanes the edits' formulas give, worked out by Python from the same
// description in the same order of operations; the existing level is the
// player's 32-bit one, widened. One case a line in, one lane of hexadecimal
// floats a line out.
constexpr const char* oracle = R"(
import json, math, struct, sys

def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]

def g(lane, x):
    if not lane:
        return 1.0
    b = sum(1 for p in lane if x >= p[0])
    if b == 0:
        return f32(lane[0][1])
    if b == len(lane):
        return f32(lane[-1][1])
    (ta, va), (tb, vb) = lane[b - 1], lane[b]
    return f32(va + (x - ta) / (tb - ta) * (vb - va))

def prepare(c):
    e, lane, length = c['edit'], c['lane'], c['length']
    kind = e['kind']
    if kind == 'volume':
        return e['points']
    if kind == 'clear_volume':
        return []
    s, n = e['start'], e['end']
    out = []
    for p in lane:
        if p[0] >= s:
            break
        out.append(p)
    if kind == 'fade_out':
        out += [[s, g(lane, s)], [n, 0.0]]
        r = min(n + 1 / 32, length)
        if r > n and not any(n < p[0] <= r for p in lane):
            out.append([r, g(lane, r)])
    elif kind == 'fade_in':
        if s > 0:
            p = max(s - 1 / 32, 0.0)
            if not out or p > out[-1][0]:
                out.append([p, g(lane, p)])
        out += [[s, 0.0], [n, g(lane, n)]]
    else:
        d = e.get('depth_db', -12.0)
        w = e.get('ramp_beats', (n - s) / 8)
        f = 10 ** (d / 20)
        out.append([s, g(lane, s)])
        beats = sorted(set([p[0] for p in lane if s < p[0] < n] + [s + w, n - w]))
        for b in beats:
            out.append([b, g(lane, b) * (1 - min(min(b - s, n - b) / w, 1) * (1 - f))])
        out.append([n, g(lane, n)])
    return out + [p for p in lane if p[0] > n]

for line in sys.stdin:
    print(' '.join(float(x).hex() + ',' + float(y).hex() for x, y in prepare(json.loads(line))))
)";

// Runs all cases through one Python process and returns one lane per case, in the order given. A
// lane without points is printed as a blank line and still gives an empty entry here, so the
// positions stay aligned. A failing script is recorded by EXPECT and does not stop the function,
// so the caller has to check the number of lanes before indexing them.
std::vector<VolumeLane> from_oracle(const std::vector<json::Value>& cases) {
  vorn_test::TempFolder scratch;
  const auto script = scratch.path / "oracle.py";
  const auto input = scratch.path / "cases.jsonl";
  const auto output = scratch.path / "lanes.txt";
  std::FILE* s = std::fopen(script.c_str(), "w");
  std::fputs(oracle, s);
  // Closing flushes the buffered text; both files must be closed before Python starts, or it could
  // read a cut-off script or too few cases.
  std::fclose(s);
  std::FILE* in = std::fopen(input.c_str(), "w");
  for (const auto& c : cases) std::fprintf(in, "%s\n", json::dump(c).c_str());
  std::fclose(in);
  const std::string command = "/usr/bin/python3 " + script.string() + " < " + input.string() + " > " + output.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::FILE* out = std::fopen(output.c_str(), "r");
  std::vector<VolumeLane> lanes;
  // A printed lane has to fit in this buffer: fgets would hand over the rest of a longer line as a
  // lane of its own and shift all that follow.
  char line[65536];
  while (out && std::fgets(line, sizeof line, out)) {
    VolumeLane lane;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // A word is a beat and a gain joined by a comma, such as
      // 0x1.0000000000000p+3,0x1.0000000000000p-1 for beat 8 at gain 0.5. strtod reads hexadecimal
      // floats exactly, so no decimal rounding gets between Python's doubles and the comparison.
      const auto comma = word.find(',');
      lane.emplace_back(std::strtod(word.substr(0, comma).c_str(), nullptr),
                        std::strtod(word.substr(comma + 1).c_str(), nullptr));
    }
    lanes.push_back(std::move(lane));
  }
  if (out) std::fclose(out);
  return lanes;
}

// Gives [[beat, gain], ...], the shape the script unpacks and a readable form for failure
// messages. An empty lane becomes an empty array, which the script takes as a constant level of 1.
json::Value lane_value(const VolumeLane& lane) {
  json::Value out = json::Value::array();
  for (const auto& [b, v] : lane) out.push_back(json::Value::array({b, v}));
  return out;
}

struct Case {
  const char* what;
  std::string edit;  // JSON text, so 1e400 reaches the reader as written
  // The lane in place before the edit; when empty, no strip has an entry in the map handed to
  // `prepare`.
  VolumeLane lane;
  double length = 32;
  std::string error;  // empty: accepted, compared with the oracle
};

// Accepted cases are compared with the script's lanes, refused ones with their exact error text. A
// duck from 0 to 8 with ramps of 4 shows why the script gathers beats in a set: both ramps end on
// beat 4, which must give one point, so with the lane's own point at 3 the dip has points at 0, 3,
// 4 and 8.
TEST(AutomationEdit, EachKindGivesTheLaneOfItsFormulaBitForBit) {
  // Chosen so that edits meet its points: a duck from 2 to 14 with a ramp of 1 ends its first ramp
  // exactly on the point at 3, and a fade-out ending at 11 restores the level between the points
  // at 10 and 12, at 11.03125 with gain 0.5078125.
  const VolumeLane shaped{{0, 0.5}, {3, 0.9}, {10, 0.25}, {12, 0.75}, {20, 1}};
  // The refused cases sit just past a limit where there is one: with six tracks, track6 is one too
  // many because numbering starts at 0, and a ramp of 4.001 is just over half of a dip 8 beats
  // long.
  const std::vector<Case> cases{
      {"a duck with defaults on an empty lane", R"({"kind":"duck","strip":"track0","start":8,"end":16})", {}, 32, ""},
      {"a duck over existing points", R"({"kind":"duck","strip":"drums","start":2,"end":14,"depth_db":-6})", shaped, 32,
       ""},
      {"a duck whose ramps meet", R"({"kind":"duck","strip":"master","start":0,"end":8,"ramp_beats":4})", shaped, 32,
       ""},
      {"a duck to -96 dB", R"(["duck","track1",1,9,-96,null])", shaped, 32, ""},
      {"a duck whose ramp ends on a point", R"({"kind":"duck","strip":"drums","start":2,"end":14,"ramp_beats":1})",
       shaped, 32, ""},
      {"a duck whose ramps meet on a point", R"({"kind":"duck","strip":"drums","start":2,"end":4,"ramp_beats":1})",
       shaped, 32, ""},
      {"a fade-out ending at the song's end", R"({"kind":"fade_out","strip":"track0","start":24,"end":32})", shaped, 32,
       ""},
      {"a fade-out with the level restored", R"({"kind":"fade_out","strip":"track0","start":4,"end":11})", shaped, 32,
       ""},
      {"a fade-out on an empty lane", R"({"kind":"fade_out","strip":"track0","start":4,"end":8})", {}, 32, ""},
      {"a fade-in from the start", R"({"kind":"fade_in","strip":"track0","start":0,"end":4})", shaped, 32, ""},
      {"a fade-in later on", R"(["fade_in","track0",5,9])", shaped, 32, ""},
      {"a whole lane", R"({"kind":"volume","strip":"track0","points":[[0,0.5],[32,1]]})", shaped, 32, ""},
      {"a cleared lane", R"({"kind":"clear_volume","strip":"track0"})", shaped, 32, ""},
      {"track6 of six", R"({"kind":"clear_volume","strip":"track6"})", {}, 32, std::string(automation::text::no_strip)},
      {"track01", R"({"kind":"clear_volume","strip":"track01"})", {}, 32, std::string(automation::text::no_strip)},
      {"a ramp past half the dip",
       R"({"kind":"duck","strip":"drums","start":0,"end":8,"ramp_beats":4.001})",
       {},
       32,
       std::string(automation::text::bad_duck)},
      {"a depth of 0",
       R"({"kind":"duck","strip":"drums","start":0,"end":8,"depth_db":0})",
       {},
       32,
       std::string(automation::text::bad_duck)},
      {"a depth of -1e400",
       R"({"kind":"duck","strip":"drums","start":0,"end":8,"depth_db":-1e400})",
       {},
       32,
       std::string(automation::text::bad_duck)},
      {"a start of 1e400",
       R"({"kind":"fade_in","strip":"drums","start":1e400,"end":8})",
       {},
       32,
       std::string(automation::text::bad_span)},
      {"an end past the song",
       R"({"kind":"fade_in","strip":"drums","start":0,"end":33})",
       {},
       32,
       std::string(automation::text::bad_span)},
      {"a point at 1e400",
       R"({"kind":"volume","strip":"drums","points":[[1e400,0.5]]})",
       {},
       32,
       std::string(automation::text::points_outside)},
      {"no points",
       R"({"kind":"volume","strip":"drums","points":[]})",
       {},
       32,
       std::string(automation::text::points_outside)},
      {"a gain of 1.5",
       R"({"kind":"volume","strip":"drums","points":[[0,1.5]]})",
       {},
       32,
       std::string(automation::text::bad_lane)},
      {"falling beats",
       R"({"kind":"volume","strip":"drums","points":[[2,0.5],[1,0.5]]})",
       {},
       32,
       std::string(automation::text::bad_lane)},
      {"an unknown member",
       R"({"kind":"clear_volume","strip":"drums","points":[]})",
       {},
       32,
       "unknown field `points`, expected `strip`"},
      {"an unknown kind",
       R"({"kind":"swell","strip":"drums"})",
       {},
       32,
       "unknown variant `swell`, expected one of `volume`, `clear_volume`, `fade_in`, `fade_out`, `duck`"},
      {"no kind", R"({"strip":"drums"})", {}, 32, "missing field `kind`"},
      {"a short array",
       R"(["fade_in","drums",1])",
       {},
       32,
       "invalid length 2, expected struct variant Edit::fade_in with 3 elements"},
  };
  std::vector<json::Value> oracle_cases;
  for (const auto& c : cases) {
    // Refused cases have no lane to compute. The comparing loop also leaves them out before it
    // advances `next`.
    if (!c.error.empty()) continue;
    auto edit = json::parse(c.edit);
    json::Value e = *edit;
    if (json::is_array(e)) {
      // The oracle reads objects; the array forms name the same members.
      static const std::vector<std::string> names{"kind", "strip", "start", "end", "depth_db", "ramp_beats"};
      json::Value o = json::Value::object();
      for (std::size_t i = 0; i < e.size(); ++i) {
        // A null in the array form means the member was left out, so it is dropped and the
        // script's default applies: the duck from 1 to 9 with a null ramp gets (9 - 1) / 8 = 1
        // beat.
        if (!e[i].is_null()) o[names[i]] = e[i];
      }
      e = o;
    }
    oracle_cases.push_back(json::Value{{"edit", e}, {"lane", lane_value(c.lane)}, {"length", c.length}});
  }
  const auto expected = from_oracle(oracle_cases);
  // Has to be fatal: the loop below indexes `expected` without a bounds check.
  ASSERT_EQ(expected.size(), oracle_cases.size());
  std::size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = json::parse(c.edit);
    ASSERT_TRUE(value) << c.edit;
    auto edit = automation::Edit::read(*value);
    automation::Lanes lanes;
    // The same lane goes under each strip key that the accepted cases name, so a case can pick its
    // strip freely. An empty lane adds no key, which tests the path where the strip has no
    // automation yet.
    if (!c.lane.empty()) {
      for (const char* key : {"track0", "track1", "drums", "master"}) lanes[key] = c.lane;
    }
    // Errors from reading and from preparing end in one result, so a case need not say which step
    // refuses it. `prepare` consumes the edit, which is why each case parses its text afresh.
    vorn_base::Result<automation::Prepared> prepared =
        edit ? std::move(*edit).prepare(&lanes, 6, c.length) : std::unexpected(edit.error());
    if (!c.error.empty()) {
      EXPECT_EQ(prepared, std::unexpected(c.error));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error();
    const VolumeLane& want = expected[next++];
    ASSERT_EQ(prepared->points.size(), want.size()) << json::dump(lane_value(prepared->points));
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Comparing the bits leaves no tolerance: a difference in the last place fails, and so would
      // -0.0 against 0.0, which == would let pass.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(prepared->points[i].first), std::bit_cast<std::uint64_t>(want[i].first))
          << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(prepared->points[i].second), std::bit_cast<std::uint64_t>(want[i].second))
          << i << ": " << prepared->points[i].second << " against " << want[i].second;
    }
  }
}

// With depth and ramp left out, the depth is -12 dB and the ramp an eighth of the span, (16 - 8) /
// 8 = 1 beat, so the dip is reached at 9 and left at 15. No lanes are passed, so both edges sit at
// gain 1.
TEST(AutomationEdit, TheDefaultDuckOverEightToSixteenPinsItsDepth) {
  auto edit = automation::Edit::read(*json::parse(R"({"kind":"duck","strip":"track0","start":8,"end":16})"));
  ASSERT_TRUE(edit);
  const auto prepared = std::move(*edit).prepare(nullptr, 1, 32);
  ASSERT_TRUE(prepared);
  const double f = std::pow(10.0, -12.0 / 20.0);
  EXPECT_NEAR(f, 0.251189, 1e-6);
  EXPECT_EQ(prepared->points, (VolumeLane{{8, 1}, {9, f}, {15, f}, {16, 1}}));
  EXPECT_EQ(prepared->strip.volume_key(), "track0");
}

TEST(AutomationEdit, ALaneOfMoreThan512PointsIsRefused) {
  for (const std::size_t n : {512u, 513u}) {
    json::Value points = json::Value::array();
    // Points lie a sixteenth of a beat apart, so even the 513th falls on beat 32, well inside the
    // length of 64, and the count is the one thing that differs between the two rounds.
    for (std::size_t i = 0; i < n; ++i) points.push_back(json::Value::array({static_cast<double>(i) / 16, 0.5}));
    auto edit = automation::Edit::read(json::Value{{"kind", "volume"}, {"strip", "master"}, {"points", points}});
    ASSERT_TRUE(edit);
    // A track count of 0 does no harm here because the master strip is not a numbered track.
    // Reading accepts both sizes; the refusal comes from this call.
    const auto prepared = std::move(*edit).prepare(nullptr, 0, 64);
    EXPECT_EQ(prepared.has_value(), n == 512) << n;
  }
}

}  // namespace automation_edit_test
}  // namespace
