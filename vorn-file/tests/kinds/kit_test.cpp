/*
 * Tests the document inside a drum kit file: which texts are refused and with what sentence,
 * whether a kit survives being written and read, and what its carrier lists. The kits are built
 * from a default sound with samples put on chosen voices, so the expected sample list follows from
 * the voice numbers.
 */
#include <gtest/gtest.h>

#include "core/src/drum_machine/model.h"
#include "vorn-file/src/kinds/kit.h"

namespace {

namespace json = vorn_base::json;
namespace kit = vorn_file::kinds::kit;
namespace dm = vorn_core::drum_machine;

// Starts from the sound an empty object reads as. Each hash is 63 a's and the voice number as one
// digit, so it is 64 characters long and differs per voice; that holds for voices 0 to 9, since a
// higher number would give a character that is no digit.
dm::KitSound twelve_voices(std::initializer_list<std::size_t> with_samples) {
  dm::KitSound sound = *dm::KitSound::read(json::Value::object());
  for (std::size_t i : with_samples)
    sound.voices[i].sample = dm::PadSample::make(std::string(63, 'a') + static_cast<char>('0' + i), "pad " + std::to_string(i));
  return sound;
}

std::string outcome(std::string_view bytes) {
  auto read = kit::read(bytes);
  return read ? "ok" : read.error().text();
}

TEST(KitDocument, RefusalsInOrder) {
  const std::string sound = R"("sound": {"voices": []})";
  const std::string r = "VORN file: kit.json ";
  // Version 0 is accepted, but 1.0 and -1 count as no version. A name of spaces and tabs is as
  // good as none, and voices must be a list.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"{", ""},
      {"[1]", r + "is not a drum kit file's document."},
      {R"({"version": 1})", r + "is not a drum kit file's document."},
      {R"({"format": "vorn.kit-file", "version": 1.0, "name": "a", )" + sound + "}", r + "does not say its version."},
      {R"({"format": "vorn.kit-file", "version": -1, "name": "a", )" + sound + "}", r + "does not say its version."},
      {R"({"format": "vorn.kit-file", "version": 2, "name": "a", )" + sound + "}",
       "This kit was made by a newer VORN. Update VORN to open it."},
      {R"({"format": "vorn.kit-file", "version": 0, "name": "a", )" + sound + "}", "ok"},
      {R"({"format": "vorn.kit-file", "version": 1, "name": " \t ", )" + sound + "}", r + "does not name the kit."},
      {R"({"format": "vorn.kit-file", "version": 1, "name": 4, )" + sound + "}", r + "does not name the kit."},
      {R"({"format": "vorn.kit-file", "version": 1, "name": "a", "sound": {"voices": {}}})", r + "does not hold the kit's sound."},
      {R"({"format": "vorn.kit-file", "version": 1, "name": "a", "sound": []})", r + "does not hold the kit's sound."},
  };
  for (const auto& c : cases) {
    // An empty text marks the case that isn't JSON: the parser's own words end that sentence, so
    // only its start is compared.
    if (c.text.empty())
      EXPECT_TRUE(outcome(c.bytes).starts_with("VORN file: kit.json is not valid JSON (")) << outcome(c.bytes);
    else
      EXPECT_EQ(outcome(c.bytes), c.text) << c.bytes;
  }
  // The name has 30 characters and is cut to 24, a to x, rather than refused.
  auto long_name = kit::read(R"({"format": "vorn.kit-file", "version": 1, "name": "abcdefghijklmnopqrstuvwxyz0123", )" + sound + "}");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->name, "abcdefghijklmnopqrstuvwx");
}

TEST(KitDocument, DocumentReadsBackAndCarrierListsSamples) {
  const dm::KitSound sound = twelve_voices({2, 5, 9});
  const json::Value doc = kit::document("Basement", sound);
  EXPECT_TRUE(json::dump(doc).starts_with(R"({"format":"vorn.kit-file","version":1,"name":"Basement","sound":{)")) << json::dump(doc);
  // Goes through text, not just the value, so that writing and parsing are covered too.
  auto back = kit::read(json::dump(doc));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->name, "Basement");
  EXPECT_EQ(back->sound, sound);

  // The carrier is a song of length 0 without layers; the kit's samples are what it brings.
  const json::Value carrier = kit::carrier(*back);
  EXPECT_TRUE(json::dump(carrier).starts_with(R"({"version":8,"length":0,"layers":[],"drums":{"samples":[)"));
  const json::Value& samples = carrier["drums"]["samples"];
  // Voices without a sample are left out and the rest keep voice order, so entry 0 is voice 2 and
  // entry 2 is voice 9.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0]["name"], "pad 2");
  EXPECT_EQ(samples[2]["hash"], std::string(63, 'a') + "9");
  EXPECT_TRUE(kit::carrier({"x", twelve_voices({})})["drums"]["samples"].empty());
}

}  // namespace
