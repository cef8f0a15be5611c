/*
 * Pins the JSON that the rack views produce, down to key order and number format. Views are
 * written in two ways, straight to text and through a JSON value that is then dumped, and the
 * tests require both to give the same string. Expected texts are literals, so a new, renamed or
 * moved key must be changed here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "core/src/rack/view.h"

namespace {

namespace json = vorn_base::json;
namespace rack = vorn_core::rack;
using vorn_core::loop_format::RackStrip;

// The fields are filled by position, and several neighbours share a type, so swapping two of them
// in the struct still compiles; the expected texts below would then differ. Only `front` and the
// display vary between callers.
rack::RackParam param(std::optional<std::uint64_t> front, rack::RackDisplay display) {
  return rack::RackParam{"gain", "eq.gain.db", "Gain", "dB", -24, 24, 0, 1.5, "+1.5 dB", std::move(display), front, 0.05};
}

}  // namespace

// Absent values are written as null and an empty list as []; the keys are not left out.
TEST(RackView, StripWithoutARack) {
  const rack::RackStripView strip{RackStrip::drums(), std::nullopt, std::nullopt, false, 0, {}};
  EXPECT_EQ(rack::to_text(strip),
            R"({"strip":{"kind":"drums"},"chain":null,"name":null,"changed":false,"cost":0,"units":[]})");
}

TEST(RackView, EveryKeyInOrderAndBothWritersAgree) {
  rack::RackUnitView unit{"eq", "eq", "Equaliser", false, 12, {}, {}};
  unit.options.push_back({"mode", json::parse(R"("wide")").value(), {json::parse(R"("wide")").value(), 3, true}});
  // The two parameters differ in `front` and display alone, which covers null against 2 and a
  // display without fields against one with a range.
  unit.params.push_back(param(std::nullopt, {rack::RackDisplay::Db{}}));
  unit.params.push_back(param(2, {rack::RackDisplay::Percent{0, 100}}));
  rack::RackState state;
  state.revision = 9;
  state.strips.push_back({RackStrip::for_track(1), "warm-bus", "Warm", true, 12, {unit}});
  state.strips.push_back({RackStrip::master(), std::nullopt, std::nullopt, false, 0, {}});
  state.menu.push_back({"Level and tone", {{"eq", "Equaliser", 12}}});
  state.chains.push_back({"warm-bus", "Warm bus", "A gentle glue.", true, 3, 40});
  state.session_cost = 12;
  const std::string text = rack::to_text(state);
  // Equal strings need more than equal content: the value tree must also keep its keys in the
  // order the text writer uses.
  EXPECT_EQ(json::dump(rack::to_value(state)), text);
  // The test never sets `maxUnits`, `stripBudget`, `sessionBudget` or `notice`, so changing one of
  // those limits means changing this text. Floating-point fields keep a decimal part (-24.0),
  // while costs and counts are plain integers.
  EXPECT_EQ(text,
            R"({"revision":9,"strips":[{"strip":{"kind":"track","track":1},"chain":"warm-bus","name":"Warm",)"
            R"("changed":true,"cost":12,"units":[{"id":"eq","type":"eq","name":"Equaliser","on":false,"cost":12,)"
            R"("options":[{"name":"mode","value":"wide","choices":["wide",3,true]}],)"
            R"("params":[{"key":"gain","id":"eq.gain.db","label":"Gain","unit":"dB","min":-24.0,"max":24.0,)"
            R"("default":0.0,"value":1.5,"text":"+1.5 dB","display":{"kind":"db"},"front":null,"glide":0.05},)"
            R"({"key":"gain","id":"eq.gain.db","label":"Gain","unit":"dB","min":-24.0,"max":24.0,"default":0.0,)"
            R"("value":1.5,"text":"+1.5 dB","display":{"kind":"percent","from":0.0,"to":100.0},"front":2,)"
            R"("glide":0.05}]}]},{"strip":{"kind":"master"},"chain":null,"name":null,"changed":false,"cost":0,)"
            R"("units":[]}],"menu":[{"name":"Level and tone","units":[{"type":"eq","name":"Equaliser","cost":12}]}],)"
            R"("chains":[{"id":"warm-bus","name":"Warm bus","description":"A gentle glue.","builtin":true,)"
            R"("units":3,"cost":40}],"maxUnits":8,"stripBudget":160,"sessionBudget":480,"sessionCost":12,)"
            R"("notice":null})");
}

TEST(RackView, Displays) {
  const std::vector<std::pair<rack::RackDisplay, std::string>> cases{
      {{rack::RackDisplay::Hz{}}, R"({"kind":"hz"})"},
      {{rack::RackDisplay::Seconds{}}, R"({"kind":"seconds"})"},
      {{rack::RackDisplay::Ms{1000}}, R"({"kind":"ms","scale":1000.0})"},
      {{rack::RackDisplay::Db{}}, R"({"kind":"db"})"},
      {{rack::RackDisplay::Ratio{}}, R"({"kind":"ratio"})"},
      {{rack::RackDisplay::Percent{-1, 1}}, R"({"kind":"percent","from":-1.0,"to":1.0})"},
      {{rack::RackDisplay::Plain{" st"}}, R"({"kind":"plain","suffix":" st"})"},
  };
  for (const auto& [display, text] : cases) {
    EXPECT_EQ(rack::to_text(display), text);
    EXPECT_EQ(json::dump(rack::to_value(display)), text);
  }
  // A non-finite number is null in both.
  rack::RackParam p = param(std::nullopt, {rack::RackDisplay::Hz{}});
  // JSON has no spelling for NaN, so writing it as a number would make the whole text unreadable
  // to a parser.
  p.value = std::nan("");
  EXPECT_NE(rack::to_text(p).find(R"("value":null)"), std::string::npos);
  EXPECT_EQ(json::dump(rack::to_value(p)), rack::to_text(p));
}

TEST(RackView, MenuLayout) {
  const auto& layout = rack::menu_layout();
  std::size_t types = 0;
  // Moving a type to another group leaves this sum at 18; the checks below pin the name and last
  // entry of the third group.
  for (const auto& g : layout) types += g.types.size();
  EXPECT_EQ(types, 18u);
  EXPECT_EQ(layout[2].name, "Movement");
  EXPECT_EQ(layout[2].types.back(), "envelope_filter");
}
