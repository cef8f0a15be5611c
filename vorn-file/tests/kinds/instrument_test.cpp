/*
 * Covers the small document that names the instrument in an instrument file: writing it, reading
 * its id back and the sentence for each refusal. It also checks that the carrier built for an id
 * is understood by the song code's references().
 */
#include <gtest/gtest.h>

#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/src/kinds/song.h"

namespace {

namespace json = vorn_base::json;
namespace instrument = vorn_file::kinds::instrument;

TEST(InstrumentDocument, ReadsItsIdAndRefusesTheRest) {
  auto back = instrument::read(json::dump(instrument::document("glass-keys")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "glass-keys");
  const std::string r = "VORN file: instrument.json ";
  // Each case is wrong in one respect. A fractional version counts as none given. An id is refused
  // for a capital, a leading digit, a length of 65 or not being a string.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {R"({"format": "vorn.kit-file", "version": 1, "id": "a"})", r + "is not an instrument file's document."},
      {R"({"format": "vorn.instrument-file", "version": 1.5, "id": "a"})", r + "does not say its version."},
      {R"({"format": "vorn.instrument-file", "id": "a"})", r + "does not say its version."},
      {R"({"format": "vorn.instrument-file", "version": 2, "id": "a"})",
       "This instrument was made by a newer VORN. Update VORN to open it."},
      {R"({"format": "vorn.instrument-file", "version": 1, "id": "Keys"})", r + "does not name a valid instrument id."},
      {R"({"format": "vorn.instrument-file", "version": 1, "id": "9keys"})", r + "does not name a valid instrument id."},
      {R"({"format": "vorn.instrument-file", "version": 1, "id": ")" + std::string(65, 'k') + "\"}",
       r + "does not name a valid instrument id."},
      {R"({"format": "vorn.instrument-file", "version": 1, "id": 3})", r + "does not name a valid instrument id."},
  };
  for (const auto& c : cases) {
    auto read = instrument::read(c.bytes);
    EXPECT_EQ(read ? "ok" : read.error().text(), c.text) << c.bytes;
  }
}

// The carrier has the shape of a song, so the code that collects a song's references works on it
// unchanged; the sets for the other kinds must stay empty.
TEST(InstrumentDocument, CarrierRefersToTheOneInstrument) {
  const auto refs = vorn_file::kinds::song::references(instrument::carrier("keys"));
  EXPECT_EQ(refs, (vorn_file::kinds::song::References{{}, {}, {"keys"}, {}}));
}

}  // namespace
