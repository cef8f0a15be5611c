/*
 * Tests saved chain documents from JSON text to a list of units and back. compile_chain_document
 * either refuses a value with one exact message or returns a document, whose json() must read back
 * as an equal one. Around that, the tests cover making ids from names, turning a character into
 * units, and the shipped chains. The shipped chains are compared with the characters they
 * resemble, so a change to a character's values can fail a test here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "instrument/src/chain/character.h"
#include "instrument/src/rack/document.h"
#include "instrument/tests/helpers.h"
#include "instrument/tests/rack/print.h"

namespace {

using namespace vorn_instrument::rack;
using vorn_instrument::test::doc;
namespace bj = vorn_base::json;

// Builds a document that is valid by itself, with no units, and appends the given members after a
// comma. Passing "description": 5 gives one that ends in "units": [], "description": 5}, so only
// the added member can be at fault.
std::string chain_text(std::string_view members) {
  return std::string(R"({"format": "vorn.chain/1", "id": "my-chain", "name": "Mine", "units": [])") +
         (members.empty() ? "" : ", ") + std::string(members) + "}";
}

// Repeats bytes, not characters: 281 copies of a two-byte letter make 562 bytes but 281
// characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ChainDocument, ReaderRefusalsInOrder) {
  const std::string id_rule = "A saved chain's id is 1\u201364 of a-z, 0-9, - and _, starting with a letter.";
  const std::string name_rule = "A saved chain needs a name of at most 48 characters.";
  const std::string description_rule = "A saved chain's description is at most 280 characters.";
  // Some cases hold two faults to pin which is reported first: an unknown "tags" field wins over
  // the bad id "Bad", and a missing format wins over everything after it. A missing member gets
  // the same message as a malformed one. Lengths sit one past the limit: 49 letters of name, 281
  // characters of description, nine units. Units are counted from 1 in messages, so the third one
  // is "Unit 3".
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "A saved chain is a JSON object."},
      {R"({"format": "vorn.chain/2"})", "A saved chain's format is \"vorn.chain/1\"."},
      {R"({"id": "x"})", "A saved chain's format is \"vorn.chain/1\"."},
      {R"({"format": "vorn.chain/1", "id": "Bad", "tags": []})", "A saved chain has no field \"tags\"."},
      {R"({"format": "vorn.chain/1", "id": "Bad", "name": "x", "units": []})", id_rule},
      {R"({"format": "vorn.chain/1", "id": 7, "name": "x", "units": []})", id_rule},
      {R"({"format": "vorn.chain/1", "id": "a", "name": "  ", "units": []})", name_rule},
      {R"({"format": "vorn.chain/1", "id": "a", "units": []})", name_rule},
      {R"({"format": "vorn.chain/1", "id": "a", "name": ")" + repeat("n", 49) + R"(", "units": []})", name_rule},
      {chain_text(R"("description": 5)"), description_rule},
      {chain_text(R"("description": ")" + repeat("\xc3\xa9", 281) + "\""), description_rule},
      {R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": {}})", "A saved chain needs its units."},
      {R"({"format": "vorn.chain/1", "id": "a", "name": "x"})", "A saved chain needs its units."},
      {R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [{"type": "delay"}, {"type": "width"},
          {"type": "tape", "on": 1}]})",
       "Unit 3: a unit's \"on\" is true or false"},
      {R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [{"type": "delay", "id": "d"},
          {"type": "width", "id": "d"}]})",
       "Two effects are called d."},
      {R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [)" + repeat(R"({"type": "fuzz"},)", 8) +
           R"({"type": "fuzz"}]})",
       "A strip holds 8 effects. Remove one to add another."},
  };
  for (const auto& [text, message] : cases) {
    const auto read = compile_chain_document(doc(text));
    // Stops before error() is read from a document that was accepted by mistake.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

TEST(ChainDocument, ReadsNamesDescriptionsAndDefaultIds) {
  // The name is trimmed before it is measured: 52 characters with the spaces, 48 without, so it
  // just fits. "author" and "license" are accepted whatever they hold, unlike the unknown "tags"
  // above.
  const auto padded = compile_chain_document(
      doc(R"({"format": "vorn.chain/1", "id": "a", "name": "  )" + repeat("n", 48) + R"(  ", "units": [],
          "author": {"any": 1}, "license": null})"));
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(padded->name, repeat("n", 48));
  EXPECT_FALSE(padded->builtin);
  EXPECT_TRUE(padded->units.empty());
  // The limit counts characters, since these 280 letters take 560 bytes.
  const auto long_text = compile_chain_document(doc(chain_text(R"("description": ")" + repeat("\xc3\xa9", 280) + "\"")));
  ASSERT_TRUE(long_text) << long_text.error();
  EXPECT_EQ(long_text->description, repeat("\xc3\xa9", 280));

  const auto two = compile_chain_document(
      doc(R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [{"type": "delay"}, {"type": "delay"}]})"));
  ASSERT_TRUE(two) << two.error();
  // A unit without an id takes its type as the id, and a repeat gets a number. Only ids written
  // out twice are refused.
  EXPECT_EQ(two->units[0].id, "delay");
  EXPECT_EQ(two->units[1].id, "delay_2");

  // The writer's order, with and without a description, and the read back.
  const auto keys = [](const bj::Value& object) {
    // Joins the keys in the order the object yields them, so a moved key changes the string.
    std::string out;
    for (const auto& [key, value] : object.items()) out += key + ",";
    return out;
  };
  // An empty description is left out entirely rather than written as an empty string.
  EXPECT_EQ(keys(two->json()), "format,id,name,units,");
  EXPECT_EQ(*compile_chain_document(two->json()), *two);
  ChainDocument described = *two;
  described.description = "Two echoes.";
  EXPECT_EQ(keys(described.json()), "format,id,name,units,description,");
  EXPECT_EQ(*compile_chain_document(described.json()), described);
}

TEST(ChainDocument, WrittenKeysUnderJq) {
  const auto two = compile_chain_document(
      doc(R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [{"type": "delay", "on": false}]})"));
  ASSERT_TRUE(two) << two.error();
  const std::filesystem::path file = std::filesystem::path(VORN_TEST_BINARY_DIR) / "rack_chain_keys.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before jq opens it.
  std::ofstream(file) << bj::dump(two->json());
  // keys_unsorted keeps the order in the file, where plain keys would sort it and hide a change.
  // The second filter takes the last key of the first unit.
  const std::string command = "jq -c 'keys_unsorted, (.units[0] | keys_unsorted | last)' " + file.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // popen starts a shell, so a missing jq shows up here as a nonzero status and not as a null
  // pipe.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, "[\"format\",\"id\",\"name\",\"units\"]\n\"on\"\n");
}

TEST(ChainDocument, IdsFromNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Warm Tube Studio!", "warm-tube-studio"},
      {"70s Plate", "chain-70s-plate"},
      {"?!", "chain"},
      {"", "chain"},
      {"  --Échos  ", "chos"},
      {repeat("Q", 100), repeat("q", 64)},
      {repeat("ab ", 30), repeat("ab-", 21) + "a"},
      {"\xc4\xb0stanbul", "i-stanbul"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(id_from_name(name), id) << name;
    // Whatever the name, even an empty one, the id made from it must pass the reader's own rule.
    EXPECT_TRUE(valid_id(id_from_name(name))) << name;
  }
  for (const char* id : {"a", "a-b_9"}) EXPECT_TRUE(valid_id(id)) << id;
  EXPECT_TRUE(valid_id(repeat("a", 64)));
  EXPECT_FALSE(valid_id(repeat("a", 65)));
  for (const char* id : {"", "9a", "-a", "A", "a b", "a.b", "\xc3\xa9"}) EXPECT_FALSE(valid_id(id)) << id;
}

TEST(ChainDocument, UnitsFromCharacters) {
  EXPECT_EQ(units_from_character("nope").error(), "There is no character called nope.");
  const auto units = units_from_character("worn-cassette");
  ASSERT_TRUE(units) << units.error();
  std::vector<std::string> ids;
  for (const Unit& u : *units) ids.push_back(u.id);
  // The indexes 2 and 1 used below rely on this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"input", "record", "deck", "glue", "playback", "image", "loudness"}));
  const Unit& deck = (*units)[2];
  EXPECT_EQ(deck.values.at("hiss_db"), -120.0);  // no noise from a character
  // x = 0.5: 0.1 + 0.3 * 0.5, to six decimals.
  EXPECT_EQ(deck.values.at("wow"), 0.25);
  const Unit& record = (*units)[1];
  // Options are compared as JSON text, so the order of their keys counts too.
  EXPECT_EQ(bj::dump(record.options), R"({"curve":"tape","oversampling":2})");
}

TEST(ShippedChains, NineDocuments) {
  const auto list = shipped_chains();
  ASSERT_EQ(list.size(), 9u);
  const std::vector<std::string> want = {"phased-seventies", "worn-cassette",  "warm-tube-studio",
                                         "seventies-plate",  "spring-tank",    "small-wood-room",
                                         "master-gentle",    "master-tape-glue", "master-clean-and-loud"};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ChainDocument& d = list[i];
    EXPECT_EQ(d.id, want[i]);
    EXPECT_TRUE(d.builtin);
    seen.insert(d.id);
    // Where a character has a loudness gain, the chain folds it into another unit's level; the
    // sums below check this for the first three documents.
    for (const Unit& u : d.units) EXPECT_NE(u.type, "gain") << d.id;
    EXPECT_TRUE(compile_rack(d.units)) << d.id;
    // Written and read back: the same units.
    const auto text = bj::dump(d.json());
    // Goes through text and not just the JSON value, so a number that loses digits when printed
    // would fail. The builtin flag is not compared, because a document that was read is not
    // builtin.
    const auto back = compile_chain_document(*bj::parse(text));
    ASSERT_TRUE(back) << d.id << ": " << back.error();
    EXPECT_EQ(back->units, d.units) << d.id;
    EXPECT_EQ(back->name, d.name);
    EXPECT_EQ(back->description, d.description);
  }
  EXPECT_EQ(seen.size(), 9u);
  // A second call hands out the same storage, not a fresh copy.
  EXPECT_EQ(shipped_chains().data(), list.data());

  const auto ids_of = [](const ChainDocument& d) {
    std::vector<std::string> ids;
    for (const Unit& u : d.units) ids.push_back(u.id);
    return ids;
  };
  // The comments below number documents from 1 while the list counts from 0, so document 1 is
  // list[0].
  EXPECT_EQ(ids_of(list[0]), (std::vector<std::string>{"preamp", "phaser", "tone"}));
  EXPECT_EQ(ids_of(list[1]), (std::vector<std::string>{"record", "deck", "glue", "image"}));
  EXPECT_EQ(ids_of(list[2]), (std::vector<std::string>{"preamp", "opto", "console", "tone"}));
  EXPECT_EQ(ids_of(list[4]), (std::vector<std::string>{"tank"}));
  EXPECT_EQ(ids_of(list[5]), (std::vector<std::string>{"room"}));
  EXPECT_EQ(ids_of(list[6]), (std::vector<std::string>{"compressor"}));
  EXPECT_EQ(ids_of(list[7]), (std::vector<std::string>{"compressor", "tape", "limiter"}));
  EXPECT_EQ(ids_of(list[8]), (std::vector<std::string>{"compressor", "limiter"}));

  // Document 1's tone EQ: the character's shelves around a fixed peak.
  const Unit& tone = list[0].units[2];
  EXPECT_EQ(bj::dump(tone.options), R"({"bands":[{"shape":"low_shelf"},{"shape":"peak"},{"shape":"high_shelf"}]})");
  const std::pair<const char*, double> eq[] = {
      {"bands.0.frequency", 140}, {"bands.0.q", 0.7}, {"bands.0.gain_db", 1},     {"bands.1.frequency", 1000},
      {"bands.1.q", 0.8},         {"bands.1.gain_db", 0}, {"bands.2.frequency", 7000}, {"bands.2.q", 0.7},
  };
  for (const auto& [key, value] : eq) EXPECT_EQ(tone.values.at(key), value) << key;

  const auto phased = *units_from_character("phased-seventies");
  // Returns a copy of the unit with this id. The id has to be present, since the search result is
  // dereferenced directly.
  const auto of = [](const std::vector<Unit>& units, std::string_view id) {
    return *std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.id == id; });
  };
  // The fixed peak sits in the middle as band 1, which moves the character's high shelf from band
  // 1 to band 2.
  EXPECT_EQ(tone.values.at("bands.2.gain_db"), of(phased, "tone").values.at("bands.1.gain_db"));
  // Gains in decibels add, so the preamp's output can carry its own level plus the loudness gain.
  EXPECT_EQ(list[0].units[0].values.at("output_db"),
            of(phased, "preamp").values.at("output_db") + of(phased, "loudness").values.at("gain_db"));

  // Document 2: the deck's bump lowered by 1.5 dB; the glue carries the loudness.
  const auto cassette = *units_from_character("worn-cassette");
  EXPECT_EQ(list[1].units[1].values.at("bump_db"), 0.5);
  EXPECT_EQ(list[1].units[2].values.at("makeup_db"),
            of(cassette, "glue").values.at("makeup_db") + of(cassette, "loudness").values.at("gain_db"));
  const auto studio = *units_from_character("warm-tube-studio");
  EXPECT_EQ(list[2].units[1].values.at("makeup_db"),
            of(studio, "opto").values.at("makeup_db") + of(studio, "loudness").values.at("gain_db"));
  // The high shelf's q is a fixed 0.7, while band 1 keeps the character's q.
  EXPECT_EQ(list[2].units[3].values.at("bands.2.q"), 0.7);
  EXPECT_EQ(list[2].units[3].values.at("bands.1.q"), of(studio, "tone").values.at("bands.1.q"));

  // Document 4: one plate with the character reverb's seven values.
  ASSERT_EQ(list[3].units.size(), 1u);
  const Unit& plate = list[3].units[0];
  EXPECT_EQ(plate.type, "plate");
  EXPECT_EQ(plate.id, "plate");
  const Unit reverb = of(*units_from_character("seventies-plate"), "plate");
  for (const char* key : {"decay", "predelay", "damping", "damping_hz", "low_cut", "width", "mix"}) {
    EXPECT_EQ(plate.values.at(key), reverb.values.at(key)) << key;
  }
  // This chain is the character's units unchanged, ids and options included.
  EXPECT_EQ(list[4].units, *units_from_character("spring-tank"));
  EXPECT_EQ(list[6].units[0].values.at("key_highpass"), 75.0);
  EXPECT_EQ(list[6].units[0].values.at("range_db"), 2.0);
}

TEST(ShippedChains, OneStorageForEveryThread) {
  // Sized up front so that each thread writes its own slot and the vector never moves under them.
  std::vector<const ChainDocument*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads may still be
    // starting.
    threads.emplace_back([&seen, i] { seen[i] = shipped_chains().data(); });
  }
  // All threads must finish before the slots are read.
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, shipped_chains().data());
}

// A huge list of units is refused for its length before any is converted.
TEST(ChainDocument, HugeUnitListsRefusedAtOnce) {
  std::string text = R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [)";
  // Every unit is a plain eq, so the count is the only thing to refuse. The message is the same
  // one that nine units get.
  for (int i = 0; i < 300000; ++i) text += i ? R"(,{"type":"eq"})" : R"({"type":"eq"})";
  text += "]}";
  const auto value = bj::parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(compile_chain_document(*value).error(), "A strip holds 8 effects. Remove one to add another.");
}

}  // namespace
