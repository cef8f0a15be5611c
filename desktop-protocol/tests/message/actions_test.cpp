/*
 * Decodes drum sample and sound actions from JSON and compares them with the expected variant or
 * the exact refusal, then checks how two enumerations are written. `decode` parses and calls the
 * type's own `read`; `refusal` builds on it and reduces the result to a string for the case
 * tables. An action is an object tagged by `kind` or a row that starts with the tag.
 */
#include "desktop-protocol/src/message/actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json_writer.h"

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;

template <typename T>
vorn_base::Result<T> decode(std::string_view text) {
  auto value = json::parse(text);
  // A failed parse is reported but does not return, and the next line dereferences the value, so
  // each case has to be valid JSON.
  EXPECT_TRUE(value) << text;
  return T::read(*value);
}

template <typename T>
std::string refusal(std::string_view text) {
  auto r = decode<T>(text);
  return r ? "decoded" : r.error();
}

TEST(DrumSampleActionDecoding, EveryVariantHasOnlyItsRequiredKeys) {
  using A = DrumSampleAction;
  // The expected action stands in parentheses because the preprocessor does not treat braces as
  // grouping: a comma inside them would split the macro's arguments.
  EXPECT_EQ(decode<A>(R"({"kind":"saveKit","name":"Dusty"})"), (A{A::SaveKit{"Dusty"}}));
  EXPECT_EQ(decode<A>(R"({"kind":"setPadSample","voice":12,"path":"/x.wav"})"), (A{A::SetPadSample{12, "/x.wav"}}));
  EXPECT_EQ(decode<A>(R"(["renameKit","k1","New"])"), (A{A::RenameKit{"k1", "New"}}));
  struct Case {
    const char* text;
    const char* refusal;
  };
  // Variant names are case-sensitive, and `voice` is a u8, so 300 is over its limit of 255. In a
  // row the tag is not counted: `["deleteKit"]` is refused with length 0, as its one field is
  // missing.
  const std::vector<Case> cases{
      {R"({"kind":"saveKit"})", "missing field `name`"},
      {R"({"kind":"saveKit","name":"a","id":"b"})", "unknown field `id`, expected `name`"},
      {R"({"kind":"setPadSample","voice":300,"path":"p"})", "invalid value: integer `300`, expected u8"},
      {R"({"kind":"SaveKit","name":"a"})",
       "unknown variant `SaveKit`, expected one of `setPadSample`, "
       "`clearPadSample`, `saveKit`, `updateKit`, "
       "`loadKit`, `renameKit`, `deleteKit`"},
      {R"({"name":"a"})", "missing field `kind`"},
      {R"(7)",
       "invalid type: integer `7`, expected internally tagged enum "
       "DrumSampleAction"},
      {R"(["deleteKit"])",
       "invalid length 0, expected struct variant "
       "DrumSampleAction::DeleteKit with 1 element"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<A>(c.text), c.refusal) << c.text;
}

TEST(SoundActionDecoding, OptionalKeysAbsentOrNullAreNotGiven) {
  using A = SoundAction;
  EXPECT_EQ(decode<A>(R"({"kind":"reset"})"), (A{A::Reset{}}));
  EXPECT_EQ(decode<A>(R"({"kind":"reset","field":null,"track":null})"), (A{A::Reset{}}));
  // The field may be given as an object with one null member, equal to the plain string
  // "environment".
  EXPECT_EQ(decode<A>(R"({"kind":"reset","field":{"environment":null}})"),
            (A{A::Reset{std::nullopt, std::nullopt, SoundField::Environment}}));
  EXPECT_EQ(decode<A>(R"({"kind":"choose","field":"attitude"})"),
            (A{A::Choose{std::nullopt, SoundField::Attitude, {}}}));
  EXPECT_EQ(decode<A>(R"({"kind":"controls","track":0,"values":{}})"), (A{A::Controls{0, {}}}));
  // The keys arrive as k2, k1 and are expected as k1, k2, so their order in the text carries no
  // meaning; the integer 1 is read as 1.0.
  EXPECT_EQ(decode<A>(R"({"kind":"controls","track":1,"values":{"k2":1,"k1":0.5}})"),
            (A{A::Controls{1, {{"k1", 0.5}, {"k2", 1.0}}}}));
  EXPECT_EQ(decode<A>(R"(["axes",null,"environment",0.25,1])"),
            (A{A::Axes{std::nullopt, SoundField::Environment, 0.25, 1.0}}));
  struct Case {
    const char* text;
    const char* refusal;
  };
  // 1e999 is valid JSON but overflows a double to infinity, so the parse succeeds and the action's
  // reader refuses it, naming the key `k`.
  const std::vector<Case> cases{
      {R"({"kind":"choose","field":"Attitude"})", "unknown variant `Attitude`, expected `attitude` or `environment`"},
      {R"({"kind":"controls","track":0,"values":{"k":"a"}})", "invalid type: string \"a\", expected f64"},
      {R"({"kind":"controls","track":0,"values":{"k":1e999}})",
       "invalid value: floating point `inf`, expected a finite f64 for `k`"},
      {R"({"kind":"own","field":"attitude"})", "missing field `track`"},
      {R"({"kind":"set","id":"drive"})", "missing field `value`"},
      {R"({"kind":"describe","track":1,"field":"attitude"})", "unknown field `field`, expected `track`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<A>(c.text), c.refusal) << c.text;
}

TEST(EnumerationWriting, SoundFieldAndAudioSourceAsTheirStrings) {
  std::string text;
  json::TextWriter out(text);
  // Each `put` writes one bare value, so the array around them is what makes the text a complete
  // document.
  out.begin_array();
  put(out, SoundField::Environment);
  put(out, AudioSource::Mono2);
  out.end_array();
  EXPECT_EQ(text, R"(["environment","mono2"])");
}

}  // namespace
}  // namespace vorn_desktop_protocol
