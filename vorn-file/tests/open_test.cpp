/*
 * Builds small song, kit and instrument archives in memory, opens them as a given kind and
 * compares the result with the exact text a user would get. The builders hand a document and its
 * assets to document_items, which yields the item list; zip turns that into bytes and
 * open_document reads them back. Index 0 of the list is the mimetype, 2 the document, and the
 * assets follow from 3 in the order given. Refusal cases change that list after the manifest has
 * been made, so that archive and manifest disagree at one chosen point.
 */
#include <gtest/gtest.h>

#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/src/kinds/kit.h"
#include "vorn-file/tests/fixture.h"

namespace {

using namespace vorn_file_test;
using manifest::Kind;
using manifest::Role;
namespace json = vorn_base::json;

const std::string take_bytes(3000, 't');
const std::string take_sha = vorn_file::hash::sha256(take_bytes);
const std::string take_path = "audio/" + take_sha + ".wav";
// The version is a parameter so that a case can put a version 7 document under a manifest made
// from version 8.
std::string song_of(int version) {
  return R"({"version": )" + std::to_string(version) +
         R"(, "length": 4, "kinds": ["audio"], "layers": [{"track": 0, "notes": [], "span": [0, 4], "audio": {"id": "t1", "at": 0}}]})";
}
const std::string song_json = song_of(8);

// Extra assets go after the song's own two, which keeps the take at item 3 and its notes at item
// 4; the refusal cases count on those positions. Both carry the id t1 that the layer's audio
// names.
std::vector<Item> song_file(std::vector<AssetBytes> extra = {}) {
  std::vector<AssetBytes> assets{{take_path, take_bytes, Role::Take, "t1"},
                                 {"audio/" + take_sha + ".json", "{\"notes\": []}", Role::TakeNotes, "t1"}};
  for (auto& a : extra) assets.push_back(std::move(a));
  return document_items(Kind::Song, song_json, assets);
}

std::vector<Item> instrument_file(std::vector<AssetBytes> assets) {
  return document_items(Kind::Instrument, json::dump(vorn_file::kinds::instrument::document("keys")), assets);
}

std::vector<Item> kit_file() {
  vorn_core::drum_machine::KitSound sound = *vorn_core::drum_machine::KitSound::read(json::Value::object());
  const std::string sample(500, 's');
  const std::string sha = vorn_file::hash::sha256(sample);
  // The voice refers to the sample by the same hash that names the asset below. If the two
  // differed, document and asset list would no longer agree.
  sound.voices[3].sample = vorn_core::drum_machine::PadSample::make(sha, "snare");
  return document_items(Kind::Kit, json::dump(vorn_file::kinds::kit::document("Room", sound)),
                        {{"samples/" + sha + ".wav", sample, Role::Sample, std::nullopt}});
}

// A zip failure gets the prefix "writer: ", so it cannot pass for a refusal by open_document,
// whose texts here begin with "VORN file: ". A file that opens gives "ok".
std::string open_text(const std::vector<Item>& items, Kind kind) {
  auto bytes = zip(items);
  if (!bytes) return "writer: " + bytes.error().text();
  return outcome(open_document(*bytes, kind));
}

TEST(OpenKind, EachKindOpensAndVerifies) {
  for (const auto& [items, kind] : {std::pair{song_file(), Kind::Song}, std::pair{kit_file(), Kind::Kit},
                                    std::pair{instrument_file({{"instruments/keys/definition.json", "{}", Role::Instrument, "keys"}}),
                                              Kind::Instrument}}) {
    auto bytes = zip(items);
    ASSERT_TRUE(bytes);
    auto file = open_document(*bytes, kind);
    ASSERT_TRUE(file) << file.error().text();
    // verify returns how many assets it checked, so comparing with the manifest's count shows that
    // none was skipped.
    auto checked = file->verify();
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(*checked, file->manifest.assets.size());
  }
  auto bytes = zip(kit_file());
  auto kit = open_document(*bytes, Kind::Kit);
  ASSERT_TRUE(kit && kit->kit);
  EXPECT_EQ(kit->kit->name, "Room");
  EXPECT_EQ(kit->document["drums"]["samples"].size(), 1u);
  auto song = open_document(*zip(song_file()), Kind::Song);
  ASSERT_TRUE(song);
  // Just the notes are kept as text at opening; the take's WAV is listed in the manifest but is
  // not among json_assets.
  EXPECT_EQ(song->json_assets.size(), 1u);
  EXPECT_EQ(song->json_assets.begin()->second, "{\"notes\": []}");
}

TEST(OpenKind, RefusalsInTheOrderOfTheSteps) {
  // Swaps the body and leaves the manifest as it was. The list is taken by value, so each case
  // starts from its own copy.
  auto replace = [](std::vector<Item> items, std::size_t at, std::string bytes) {
    items[at].body = std::move(bytes);
    return items;
  };
  // The added item comes after the manifest was made, so the manifest does not list it.
  auto add = [](std::vector<Item> items, Item item) {
    items.push_back(std::move(item));
    return items;
  };
  const std::string def = "instruments/keys/definition.json";
  // Two cases depend on exact lengths. The take plus "!" has 3001 bytes against the 3000 listed,
  // so its length gives it away. The notes change from [] to {} and stay 13 bytes long, so the
  // length check passes and the hash has to catch it, already at opening.
  const struct {
    std::vector<Item> items;
    Kind kind;
    std::string text;
  } cases[] = {
      {replace(song_file(), 0, "application/vnd.vorn.song\n"), Kind::Song,
       "VORN file: mimetype does not say this is a song (application/vnd.vorn.song)."},
      {kit_file(), Kind::Instrument, "VORN file: mimetype does not say this is an instrument (application/vnd.vorn.instrument)."},
      {replace(kit_file(), 0, "application/vnd.vorn.instrument"), Kind::Instrument,
       "VORN file: manifest.json names another kind of file (kit)."},
      {document_items(Kind::Kit, json::dump(vorn_file::kinds::kit::document("Room", *vorn_core::drum_machine::KitSound::read(json::Value::object()))),
                      {{def, "{}", Role::Instrument, "keys"}}),
       Kind::Kit, "VORN file: manifest.json lists something other than the kit's samples."},
      {instrument_file({{def, "{}", Role::Instrument, "keys"}, {"instruments/pad/definition.json", "{}", Role::Instrument, "pad"}}),
       Kind::Instrument, "VORN file: manifest.json lists something other than its instrument's files."},
      {instrument_file({{"instruments/keys/a.json", "{}", Role::Instrument, "keys"}}), Kind::Instrument,
       "VORN file: instruments/keys/definition.json is missing (an instrument needs its definition)."},
      {replace(song_file(), 2, song_of(7)), Kind::Song,
       "VORN file: song.json is not the version its manifest names."},
      {add(song_file(), bytes_item("samples/stray.wav", "x")), Kind::Song, "VORN file: samples/stray.wav is not listed in the manifest."},
      {replace(song_file(), 3, take_bytes + "!"), Kind::Song, "VORN file: " + take_path + " is not the length the manifest gives."},
      {[] {
         // The last item is the notes at index 4; the manifest still lists them.
         auto items = song_file();
         items.pop_back();
         return items;
       }(),
       Kind::Song, "VORN file: audio/" + take_sha + ".json is listed in the manifest but missing."},
      {replace(song_file(), 4, "{\"notes\": {}}"), Kind::Song,
       "VORN file: audio/" + take_sha + ".json is damaged (its SHA-256 does not match)."},
  };
  for (const auto& c : cases) EXPECT_EQ(open_text(c.items, c.kind), c.text) << c.text;
}

TEST(OpenKind, UnusedAssetsAndDefinitions) {
  const std::string empty_sha = vorn_file::hash::sha256("");
  // The path comes from the hash of the asset's own bytes, so listing and content agree. What is
  // left to refuse is that the song's one layer names t1, not t2.
  auto unused = song_file({{"audio/" + empty_sha + ".wav", "", Role::Take, "t2"}});
  EXPECT_EQ(open_text(unused, Kind::Song), "VORN file: audio/" + empty_sha + ".wav is not used by the song.");
  auto character = song_file({{"characters/warm.json", "{}", Role::Character, "warm"}});
  EXPECT_EQ(open_text(character, Kind::Song), "VORN file: characters/warm.json is not used by the song.");
}

TEST(OpenKind, JsonAssetsUpTo64MiB) {
  std::vector<AssetBytes> files;
  // 4194304 bytes is 4 MiB. The definition and f1 to f15 make 16 files, 16 x 4 MiB = 64 MiB, which
  // is exactly the limit and still opens. Blanks alone are no JSON value, so the "ok" also shows
  // that opening does not parse these assets.
  const std::string four(4194304, ' ');
  files.push_back({"instruments/keys/definition.json", four, Role::Instrument, "keys"});
  for (int i = 1; i < 16; ++i) files.push_back({"instruments/keys/f" + std::to_string(i) + ".json", four, Role::Instrument, "keys"});
  EXPECT_EQ(open_text(instrument_file(files), Kind::Instrument), "ok");
  // One byte more brings the sum to 67108865 and over the limit.
  files.push_back({"instruments/keys/g.json", "x", Role::Instrument, "keys"});
  // The new body is one byte long, as listed, so if it were read the refusal would speak of a
  // damaged file instead of the total.
  auto items = instrument_file(files);
  items.back().body = std::string("y");  // never read: the sum is refused first
  EXPECT_EQ(open_text(items, Kind::Instrument), "VORN file: archive holds more JSON documents than VORN reads.");
}

TEST(OpenKind, AChangedTakeIsCaughtByVerify) {
  auto items = song_file();
  std::string changed = take_bytes;
  // The take keeps its 3000 bytes, so the length check at opening passes. The hash of a take is
  // left to verify, which is why the file opens first and fails afterwards.
  changed[10] = 'x';
  items[3].body = changed;
  auto bytes = zip(items);
  auto file = open_document(*bytes, Kind::Song);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(outcome(file->verify()), "VORN file: " + take_path + " is damaged (its SHA-256 does not match).");
}

TEST(OpenKind, InstrumentId) {
  using vorn_file::open::instrument_id;
  EXPECT_EQ(instrument_id(vorn_file::kinds::instrument::carrier("keys")), "keys");
  // In turn: an empty list, a first entry that is no object, a list that is a string, no list, and
  // a root that is an array. Each gives no id and no error.
  for (const char* doc : {R"({"instruments": []})", R"({"instruments": [3, "a"]})", R"({"instruments": "a"})", "{}", "[]"})
    EXPECT_EQ(instrument_id(json::parse(doc).value()), std::nullopt) << doc;
}

}  // namespace
