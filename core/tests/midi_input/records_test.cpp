/*
 * Checks the MIDI input records in both directions. State, events and devices are written as JSON
 * text with a fixed key order, and devices and configurations are read back from parsed JSON with
 * exact error texts. Reading checks shape and type, while a separate check() judges whether a
 * configuration's numbers are in range.
 */
#include "core/src/midi_input/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/src/json.h"

namespace mi = vorn_core::midi_input;
namespace json = vorn_base::json;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(MidiRecords, StateWritesEveryKeyInOrderWithNulls) {
  mi::NativeState s;
  s.devices = {{"p1", "Keys"}};
  s.configuration = {0, 3, true, std::nullopt};
  s.status = "No MIDI input";
  // Held and pedalled numbers are written as whole bytes: NaN becomes 0, 300 stops at 255, -4
  // stops at 0 and 61.9 is cut to 61. The wheel keeps its fraction.
  s.held = {{60, nan}, {300, -4}, {61.9, 62}};
  s.pedalled = {nan, 64};
  s.wheel = -0.5;
  // The counter starts at its largest value, so the count_message call must leave it there instead
  // of wrapping to 0.
  s.messages = std::numeric_limits<std::uint64_t>::max();
  s.count_message();
  EXPECT_EQ(mi::to_json(s),
            R"({"enabled":false,"input":null,"chosen":null,"devices":[{"id":"p1","name":"Keys"}],)"
            R"("configuration":{"root":0,"scale":3,"inKey":true,"channel":null},"status":"No MIDI input",)"
            R"("held":[[60,0],[255,0],[61,62]],"pedalled":[0,64],"sustain":false,"wheel":-0.5,)"
            R"("messages":18446744073709551615,"overflows":0,"error":null})");
  // The value tree is the same document.
  EXPECT_EQ(json::dump(mi::to_value(s)), mi::to_json(s));
}

TEST(MidiRecords, Events) {
  // Event numbers keep a decimal point, so 60 is written as 60.0, and a NaN channel becomes null.
  const std::pair<mi::NativeEvent, const char*> cases[] = {
      {mi::event::Press{60, 0.5}, R"({"type":"press","midi":60.0,"velocity":0.5})"},
      {mi::event::Release{60}, R"({"type":"release","midi":60.0})"},
      {mi::event::KeyUp{61}, R"({"type":"keyUp","midi":61.0})"},
      {mi::event::Pedal{127}, R"({"type":"pedal","value":127.0})"},
      {mi::event::Bend{60, -2}, R"({"type":"bend","midi":60.0,"semitones":-2.0})"},
      {mi::event::Control{true, 5, 0, nan}, R"({"type":"control","program":true,"number":5.0,"value":0.0,"channel":null})"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(mi::to_json(e), want);
  EXPECT_EQ(mi::text_form(mi::NativeEvent{mi::event::Bend{60, 1.5}}), "Bend { midi: 60.0, semitones: 1.5 }");
}

TEST(MidiRecords, ReadingDevicesAndConfigurations) {
  auto config = [](const char* doc) { return mi::read_configuration(*json::parse(doc)); };
  auto device = [](const char* doc) { return mi::read_device(*json::parse(doc)); };

  EXPECT_EQ(*config(R"({"root": 0, "scale": 2, "inKey": true})"), (mi::NativeConfiguration{0, 2, true, std::nullopt}));
  // The array form goes by position and needs all four elements, even a null channel, whereas the
  // object form may leave channel out.
  EXPECT_EQ(*config("[3, 1, false, null]"), (mi::NativeConfiguration{3, 1, false, std::nullopt}));
  EXPECT_EQ(config("[3, 1, false]").error(), "invalid length 3, expected struct NativeConfiguration with 4 elements");
  // Channel 16 reads without error because it fits the type; only check() refuses it. Channel 15
  // and root 11 pass below, and root 12 does not.
  auto sixteen = config(R"({"root": 0, "scale": 2, "inKey": true, "channel": 16})");
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->check().error(), "Invalid native MIDI configuration.");
  EXPECT_TRUE((mi::NativeConfiguration{11, 4, false, 15}).check());
  EXPECT_FALSE((mi::NativeConfiguration{12, 0, false, std::nullopt}).check());
  // 256 is refused during reading already, before any check(), as are a fraction for root and a
  // number for inKey.
  EXPECT_FALSE(config(R"({"root": 256, "scale": 2, "inKey": true})"));
  EXPECT_FALSE(config(R"({"root": 1.5, "scale": 2, "inKey": true})"));
  EXPECT_FALSE(config(R"({"root": 1, "scale": 2, "inKey": 1})"));
  EXPECT_EQ(config(R"({"root": 1, "scale": 2, "inKey": true, "mode": 1})").error(),
            "unknown field `mode`, expected one of `root`, `scale`, `inKey`, `channel`");

  EXPECT_EQ(*device(R"({"id": "a", "name": "b"})"), (mi::NativeDevice{"a", "b"}));
  EXPECT_EQ(*device(R"(["a", "b"])"), (mi::NativeDevice{"a", "b"}));
  EXPECT_EQ(device(R"({"id": "a", "name": "b", "extra": 1})").error(), "unknown field `extra`, expected `id` or `name`");
  EXPECT_EQ(device(R"({"id": "a"})").error(), "missing field `name`");
  // The refusal comes from json::parse itself, so read_device is not reached.
  EXPECT_FALSE(json::parse(R"({"id": "a", "id": "b", "name": "c"})"));  // a repeated key refuses the message
  // Null is a successful read that holds no device, which differs from a failed read.
  EXPECT_EQ(*mi::read_optional_device(*json::parse("null")), std::nullopt);
  EXPECT_EQ(mi::to_json(mi::NativeDevice{"a", "b"}), R"({"id":"a","name":"b"})");
  EXPECT_EQ(mi::text_form(mi::NativeDevice{"a", "b"}), R"(NativeDevice { id: "a", name: "b" })");
}

}  // namespace
