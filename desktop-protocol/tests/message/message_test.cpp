/*
 * Decodes JSON texts into protocol messages and holds the result to an expected tag, refusal text,
 * field value or age. Every text goes through decode, which parses it and hands the value to
 * Message::read; outcome then flattens the result into one string, so that accepted and refused
 * texts can share a table. The table compares refusals whole, so a change of wording in the reader
 * fails here too. No state passes from one test to the next.
 */
#include "desktop-protocol/src/message/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;
using namespace std::chrono_literals;

// The text must be well-formed JSON, because the refusals under test come from Message::read and
// not from the parser. The EXPECT names the text when that precondition is broken.
vorn_base::Result<Message> decode(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return Message::read(*value);
}

// The tag a text decodes to, or its whole refusal.
std::string outcome(std::string_view text) {
  // The prefix "ok " keeps an accepted tag from being mistaken for a refusal: {"type":"ensure"}
  // gives "ok ensure".
  auto m = decode(text);
  return m ? "ok " + std::string(tag(*m)) : m.error();
}

// An absent key and a null are different things here. `initialize` takes "settings":null but
// refuses a text without the key, while `midiSelect` refuses a null id because it needs a string.
TEST(MessageDecoding, TableOfTextsGivesTheTagOrTheRefusal) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Neighbouring rows differ in one detail, so each pins one rule. For a u8, 60 passes, 256 and -1
  // are refused by value, and 60.0 is refused by type although it is whole; an f64 does take the
  // integer 1. `ensure` lets a stray key through that `on` refuses. In the array form, `on` may
  // leave out its optional tail but not velocity, so ["on",60] is refused with length 1: the tag
  // is not counted.
  const std::vector<Case> cases{
      {R"({"type":"ensure","extra":1})", "ok ensure"},
      {R"({"type":"on","midi":60,"velocity":0.5})", "ok on"},
      {R"({"type":"on","midi":60,"velocity":0.5,"extra":1})",
       "unknown field `extra`, expected one of `midi`, `velocity`, `x`, `y`, "
       "`age`"},
      {R"({"type":"on","midi":60})", "missing field `velocity`"},
      {R"({"type":"on","midi":256,"velocity":1})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"on","midi":-1,"velocity":1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"on","midi":60.5,"velocity":1})", "invalid type: floating point `60.5`, expected u8"},
      {R"({"type":"on","midi":60.0,"velocity":1})", "invalid type: floating point `60.0`, expected u8"},
      {R"({"type":"midiSelect","id":null})", "invalid type: null, expected a string"},
      {R"({"type":"selectOutput","deviceId":null})", "ok selectOutput"},
      {R"({"type":"initialize","settings":null})", "ok initialize"},
      {R"({"type":"initialize"})", "missing field `settings`"},
      {R"({"midi":60})", "missing field `type`"},
      {R"({"type":18,"midi":60,"velocity":1})", "invalid type: integer `18`, expected variant identifier"},
      {R"("on")", "invalid type: string \"on\", expected internally tagged enum Message"},
      {R"(null)", "invalid type: null, expected internally tagged enum Message"},
      // The first fault in document order decides, a stray key among them;
      // a missing key is met only after every present one.
      {R"({"type":"on","midi":"x","extra":1})", "invalid type: string \"x\", expected u8"},
      {R"({"extra":1,"type":"on","midi":"x"})",
       "unknown field `extra`, expected one of `midi`, `velocity`, `x`, `y`, "
       "`age`"},
      {R"({"type":"on","extra":1})",
       "unknown field `extra`, expected one of "
       "`midi`, `velocity`, `x`, `y`, `age`"},
      {R"({"type":"off","midi":1,"age":"x","velocity":2})", "invalid type: string \"x\", expected f64"},
      // A number too large for a double reads as infinity, which no f64 field
      // takes.
      {R"({"type":"audioInput","track":0,"gainDb":1e999})",
       "invalid value: floating point `inf`, expected a finite f64 for "
       "`gainDb`"},
      {R"({"type":"tempo","bpm":-1e999})", "invalid value: floating point `-inf`, expected a finite f64 for `bpm`"},
      {R"({"type":"audioInput","track":0,"source":"stereo"})", "ok audioInput"},
      {R"({"type":"audioInput","track":0,"source":{"stereo":null}})", "ok audioInput"},
      {R"({"type":"audioInput","track":0,"source":null})", "ok audioInput"},
      {R"({"type":"audioInput","track":0,"source":"Stereo"})",
       "unknown variant `Stereo`, expected one of `mono1`, `mono2`, `stereo`"},
      {R"({"type":"audioInput","track":0,"source":{"stereo":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"type":"audioInput","track":0,"source":{"mono1":null,"mono2":null}})",
       "invalid length 2, expected 1 key naming a unit variant"},
      {R"({"type":"loadLoop","requestId":"a","guard":{"revision":1,"settingsRevision":2},"tempo":120,"document":{}})",
       "ok loadLoop"},
      {R"({"type":"loadLoop","requestId":"a","guard":[1,2],"tempo":120,"document":null})", "ok loadLoop"},
      {R"({"type":"loadLoop","requestId":"a","guard":{"revision":1},"tempo":120,"document":{}})",
       "missing field `settingsRevision`"},
      {R"({"type":"loadLoop","requestId":"a","guard":{"revision":1,"settingsRevision":2,"x":3},"tempo":1,"document":1})",
       "unknown field `x`, expected `revision` or `settingsRevision`"},
      {R"({"type":"loadLoop","requestId":"a","guard":"r","tempo":1,"document":1})",
       "invalid type: string \"r\", expected struct LoopLoadGuard"},
      {R"({"type":"trackKind","track":1,"kind":"audio"})", "ok trackKind"},
      {R"({"type":"chordPlate","button":"M7","down":true})", "ok chordPlate"},
      {R"({"type":"drumHit","pad":3,"velocity":1,"quantize":"nope"})",
       "unknown variant `nope`, expected one of `off`, `sixteenth`, "
       "`thirtySecond`, `triplet`"},
      // Array forms: the tag, then the fields in row order.
      {R"(["on",60,0.5])", "ok on"},
      {R"(["ensure",1,2])", "ok ensure"},
      {R"(["on",60])", "invalid length 1, expected struct variant Message::On with 5 elements"},
      {R"(["tempo",120,1])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type`"},
  };
  // EXPECT_EQ lets the later rows run after a mismatch. The streamed text tells which row failed,
  // since they all report from this one line.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Tags match by exact case, so `On` is refused although `on` is a tag. The start, the end and the
// count of the list are checked, not its middle: a new tag fails the count, but two swapped middle
// tags would pass.
TEST(MessageDecoding, AnUnknownOrMiscasedTagListsAllFiftySixTags) {
  const std::string refusal = outcome(R"({"type":"On"})");
  // rfind with position 0 can match only at the very start, so a result of 0 means the refusal
  // begins with this text.
  EXPECT_EQ(refusal.rfind("unknown variant `On`, expected one of `initialize`, "
                          "`ensure`, `chooseOutput`, ",
                          0),
            0u)
      << refusal;
  EXPECT_TRUE(refusal.ends_with(", `drumSample`, `drumHit`")) << refusal;
  std::size_t listed = 0;
  // Counts the separators that stand before a listed tag: comma, space, backquote. The comma after
  // `On` is followed by a word and is not counted. The first tag has no separator before it, so 56
  // tags give 55 matches and the check adds one.
  for (std::size_t at = refusal.find(", `"); at != std::string::npos; at = refusal.find(", `", at + 1)) ++listed;
  EXPECT_EQ(listed + 1, 56u);
}

// Each decoded result stays in a named local because the references taken from std::get point into
// it. std::get throws if the message holds another kind, so a wrong kind fails the test as well.
TEST(MessageDecoding, FieldsCarryTheirValues) {
  auto on = decode(R"({"type":"on","midi":60,"velocity":1,"y":null})");
  ASSERT_TRUE(on) << on.error();
  const auto& o = std::get<Message::On>(on->kind);
  EXPECT_EQ(o.midi, 60);
  EXPECT_EQ(o.velocity, 1.0);
  // y was given as null while x and age were left out. Both forms must read as empty, and the
  // expression is false only if all three are.
  EXPECT_FALSE(o.x || o.y || o.age);

  auto select = decode(R"({"type":"selectOutput","deviceId":null})");
  ASSERT_TRUE(select);
  EXPECT_FALSE(std::get<Message::SelectOutput>(select->kind).device_id);

  auto init = decode(R"({"type":"initialize","settings":null})");
  ASSERT_TRUE(init);
  // The null is kept as the value of settings; it does not make the message invalid.
  EXPECT_TRUE(json::is_null(std::get<Message::Initialize>(init->kind).settings));

  auto load = decode(R"({"type":"loadLoop","requestId":"r7","guard":[3,9],"tempo":90,"document":{"a":[1]}})");
  ASSERT_TRUE(load) << load.error();
  const auto& l = std::get<Message::LoadLoop>(load->kind);
  EXPECT_EQ(l.request_id, "r7");
  // The guard came as the array [3,9], which fills its fields by position.
  EXPECT_EQ(l.guard, (LoopLoadGuard{3, 9}));
  EXPECT_EQ(json::dump(l.document), R"({"a":[1]})");

  // The object form {"mono2":null} names the same variant as the plain string "mono2".
  auto input = decode(R"({"type":"audioInput","track":2,"source":{"mono2":null},"firstChannel":3})");
  ASSERT_TRUE(input);
  const auto& a = std::get<Message::AudioInput>(input->kind);
  EXPECT_EQ(a.source, AudioSource::Mono2);
  EXPECT_EQ(a.first_channel, 3u);
  EXPECT_FALSE(a.monitor || a.gain_db);

  // After the tag the values fill pad, velocity, quantize, strength and erase in turn. The null
  // holds the place of strength; without it, true would land there instead of on erase.
  auto hit = decode(R"(["drumHit",4,0.7,"triplet",null,true])");
  ASSERT_TRUE(hit) << hit.error();
  const auto& h = std::get<Message::DrumHit>(hit->kind);
  EXPECT_EQ(h.pad, 4);
  EXPECT_EQ(h.quantize, vorn_core::drum_machine::Quantize::Triplet);
  EXPECT_FALSE(h.strength);
  EXPECT_EQ(h.erase, true);
}

// An age arrives in milliseconds and is held between zero and one second: 5000 and 2500 become 1s,
// and -1 becomes 0. The row with 0.25 expects 250us, so the conversion must not round to whole
// milliseconds. A message without an age, or of a kind that has none such as `bend`, gives 0.
TEST(PlayedAge, OnlyGesturesCarryAnAgeOfAtMostOneSecond) {
  struct Case {
    const char* text;
    // Nanoseconds let the ms, us and s literals of the table convert without loss.
    std::chrono::nanoseconds age;
  };
  const std::vector<Case> cases{
      {R"({"type":"on","midi":1,"velocity":1,"age":40})", 40ms},
      {R"({"type":"on","midi":1,"velocity":1,"age":5000})", 1s},
      {R"({"type":"off","midi":1,"age":2500})", 1s},
      {R"({"type":"off","midi":1,"age":0.25})", 250us},
      {R"({"type":"on","midi":1,"velocity":1,"age":0})", 0ns},
      {R"({"type":"on","midi":1,"velocity":1,"age":-1})", 0ns},
      {R"({"type":"on","midi":1,"velocity":1})", 0ns},
      {R"({"type":"drumHit","pad":1,"velocity":1,"age":12})", 12ms},
      {R"({"type":"bend","semitones":2})", 0ns},
  };
  for (const Case& c : cases) {
    auto m = decode(c.text);
    // This has to be an ASSERT, since the next line reads the message.
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(played_age(*m), c.age) << c.text;
  }
  // This message is built directly, so played_age is also checked on a kind that never went
  // through the reader.
  EXPECT_EQ(played_age(Message{Message::Edit{}}), 0ns);
}

}  // namespace
}  // namespace vorn_desktop_protocol
