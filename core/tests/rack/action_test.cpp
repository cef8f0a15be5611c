/*
 * Decodes JSON text into rack commands, checking accepted input against constructed values and
 * refused input against exact error messages. Both tests are tables run through one helper, which
 * parses the text and then hands the tree to the reader. Bad JSON syntax leaves that helper as an
 * exception, while a refusal comes back as the error of the result, so the two cannot be confused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/rack/action.h"

namespace {

namespace json = vorn_base::json;
using vorn_core::rack::RackAction;
using vorn_core::rack::RackStrip;


vorn_core::strict::Read<RackAction> read(std::string_view text) {
  // Repeated keys have to survive parsing, because the row with two `strip` fields expects the
  // reader itself to answer "duplicate field `strip`".
  auto v = json::parse(text, json::Repeats::keep);
  if (!v) throw std::runtime_error(v.error());
  return RackAction::read(*v);
}

}  // namespace

// An absent `at` and a null `at` both give an empty position, and `kind` may follow the other
// fields. `readChains` ignores whatever else the object holds, even a `strip` of 5. A numeric kind
// counts from zero in the order the refusal message lists the names: volume is 0, so 9 is clear.
TEST(RackAction, ReadsEveryVariant) {
  using A = RackAction;
  const std::vector<std::pair<std::string, A::Command>> cases{
      {R"({"kind":"volume","strip":{"kind":"master"},"points":[[0,0.5],[4,1]],"revision":7})",
       A::Volume{RackStrip::master(), {{0, 0.5}, {4, 1}}, 7}},
      {R"({"kind":"add","strip":{"kind":"track","track":2},"type":"eq"})", A::Add{RackStrip::for_track(2), "eq", {}}},
      {R"({"kind":"add","strip":{"kind":"drums"},"type":"eq","at":null})", A::Add{RackStrip::drums(), "eq", {}}},
      {R"({"kind":"add","strip":{"kind":"drums"},"type":"eq","at":3})", A::Add{RackStrip::drums(), "eq", 3}},
      {R"({"kind":"remove","strip":{"kind":"drums"},"unit":"eq_2"})", A::Remove{RackStrip::drums(), "eq_2"}},
      {R"({"kind":"move","strip":{"kind":"drums"},"from":0,"to":2})", A::Move{RackStrip::drums(), 0, 2}},
      {R"({"kind":"setOn","strip":{"kind":"drums"},"unit":"eq","on":false})", A::SetOn{RackStrip::drums(), "eq", false}},
      {R"({"kind":"set","strip":{"kind":"drums"},"unit":"eq","param":"gain.db","value":-3})",
       A::Set{RackStrip::drums(), "eq", "gain.db", -3}},
      {R"({"kind":"load","strip":{"kind":"master"},"chain":"warm-bus"})", A::Load{RackStrip::master(), "warm-bus"}},
      {R"({"kind":"saveAs","strip":{"kind":"master"},"name":"Mine"})", A::SaveAs{RackStrip::master(), "Mine"}},
      {R"({"strip":{"kind":"master"},"kind":"clear"})", A::Clear{RackStrip::master()}},
      {R"({"kind":"readChains","strip":5,"anything":true})", A::ReadChains{}},
      // By position, and the array form.
      {R"({"kind":9,"strip":{"kind":"drums"}})", A::Clear{RackStrip::drums()}},
      {R"(["move",{"kind":"track","track":1},3,4])", A::Move{RackStrip::for_track(1), 3, 4}},
      {R"(["add",["drums",null],"eq"])", A::Add{RackStrip::drums(), "eq", {}}},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = read(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_TRUE(got->command == expected) << text;
  }
  // An option's value may be any JSON type and is stored as it came, unlike `set`, which insists
  // on a number. The null case matters: it must be kept as a null value and not be taken for a
  // missing field.
  for (const char* value : {R"("warm")", "2.5", "true", R"({"a":[1]})", "null"}) {
    const auto got = read(std::string(R"({"kind":"setOption","strip":{"kind":"drums"},"unit":"eq","option":"mode","value":)") +
                          value + "}");
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(std::get<RackAction::SetOption>(got->command).value, json::parse(value).value());
  }
}

// Whole numbers are told apart by spelling: -1 is an integer with a bad value, but 1.0 is already
// the wrong type for u64. In the array form the tag is not counted, so ["clear"] has length 0 and
// ["clear",["drums",null],1] has length 2.
TEST(RackAction, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"kind":"clear","strip":{"kind":"drums"},"unit":"eq"})", "unknown field `unit`, expected `strip`"},
      {R"({"kind":"add","strip":{"kind":"drums"},"type":"eq","at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"move","strip":{"kind":"drums"},"from":1.0,"to":2})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"Clear","strip":{"kind":"drums"}})",
       "unknown variant `Clear`, expected one of `volume`, `add`, `remove`, `move`, `setOn`, `set`, `setOption`, "
       "`load`, `saveAs`, `clear`, `readChains`"},
      {R"({"kind":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"strip":{"kind":"drums"}})", "missing field `kind`"},
      {R"({"kind":"set","strip":{"kind":"drums"},"unit":"eq","param":"gain.db","value":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"kind":"remove","strip":{"kind":"drums"}})", "missing field `unit`"},
      {R"({"kind":"remove","strip":{"kind":"lane"},"unit":"eq"})",
       "unknown variant `lane`, expected one of `track`, `drums`, `master`"},
      {R"({"kind":"clear","strip":{"kind":"track","track":3.0}})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"kind":"volume","strip":{"kind":"drums"},"points":[[0]],"revision":1})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"kind":"clear","strip":{"kind":"drums"},"strip":{"kind":"master"}})", "duplicate field `strip`"},
      {R"(["clear"])", "invalid length 0, expected struct variant RackAction::Clear with 1 element"},
      {R"(["clear",["drums",null],1])", "invalid length 2, expected 1 element in sequence"},
      {R"("clear")", "invalid type: string \"clear\", expected internally tagged enum RackAction"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& [text, message] : cases) {
    const auto got = read(text);
    ASSERT_FALSE(got) << text;
    // The whole message is compared, so renaming a field or reordering the variants breaks rows
    // here.
    EXPECT_EQ(got.error(), message) << text;
  }
}
