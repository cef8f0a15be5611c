/*
 * Pins down the answer of list_blocks(), the JSON catalogue of chain blocks, characters and
 * built-in instruments. Large parts are compared by value with the functions that supply them,
 * while counts, budgets and id lists are written out here. Adding, removing or reordering an entry
 * therefore has to be matched in this test.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "instrument-lab/src/list_blocks.h"
#include "instrument/src/chain/catalog.h"
#include "instrument/src/chain/schema.h"
#include "instrument/tests/helpers.h"

namespace {

using vorn_base::json::Value;
namespace bj = vorn_base::json;

using vorn_instrument::test::keys;

TEST(ListBlocks, Answer) {
  const Value answer = vorn_instrument_lab::list_blocks();
  // The member names are compared as one joined string, so their order is checked along with their
  // presence.
  EXPECT_EQ(keys(answer),
            "format,schema,budget_units,ns_per_unit,character_format,character_schema,chain_blocks,"
            "chain_block_catalog,bus_budget_units,fields,characters,builtins");
  // The schema is supplied as text, so it is parsed first and compared as a value; spacing in the
  // text does not matter.
  EXPECT_TRUE(bj::same(answer["schema"], *bj::parse(vorn_instrument::chain::instrument_schema_text())));
  EXPECT_TRUE(bj::same(answer["character_schema"], vorn_instrument::chain::character_schema()));
  EXPECT_TRUE(bj::same(answer["chain_block_catalog"], vorn_instrument::chain::block_catalog()));
  // The three figures are joined into one string, so a failure shows them together.
  EXPECT_EQ(bj::dump(answer["budget_units"]) + " " + bj::dump(answer["ns_per_unit"]) + " " +
                bj::dump(answer["bus_budget_units"]),
            "48 6.25 160");
  // The list of blocks and the catalogue are counted separately, and their sizes differ by one.
  EXPECT_EQ(answer["chain_blocks"].size(), 30u);
  EXPECT_EQ(answer["chain_block_catalog"]["blocks"].size(), 29u);
  EXPECT_EQ(bj::dump(answer["fields"]),
            R"({"instrument":"what it is: voice, instrument scope, bus head",)"
            R"("attitude":"how it is treated: x clean-worn, y gentle-pushed",)"
            R"("environment":"where it lives: x close-far, y small-vast"})");

  // The ids are gathered with a trailing comma each, which is why the expected strings end in one.
  std::string characters, environments;
  for (const Value& c : answer["characters"]) {
    EXPECT_EQ(keys(c), "id,field,name,description,words,cost");
    EXPECT_TRUE(bj::is_integer(c["cost"]));
    // A missing id becomes "?" in the joined string, so it shows up in the failure text instead of
    // stopping the loop.
    const std::string id(bj::find_str(c, "id").value_or("?"));
    characters += id + ",";
    // A character without a field compares unequal here and is simply not counted as an
    // environment.
    if (bj::find_str(c, "field") == std::optional<std::string_view>("environment")) environments += id + ",";
  }
  EXPECT_EQ(characters,
            "worn-cassette,dusty-vinyl,warm-tube-studio,lofi-sampler-pump,clean-studio,make-room-for-the-voice,"
            "seventies-plate,small-wood-room,big-hall,close-and-dry,cathedral,intimate-vocal,soul-vocal-70s,"
            "modern-pop-vocal,lofi-vocal,radio-vocal,vocal-plate,slap-room,basement-tape-4track,sunday-morning-soul,"
            "dusty-boom-bap,night-drive-chorus,church-hall-gospel,phased-seventies,spring-tank,");
  // These are the ids from the list above whose field is "environment", in the same order.
  EXPECT_EQ(environments,
            "seventies-plate,small-wood-room,big-hall,close-and-dry,cathedral,vocal-plate,slap-room,"
            "church-hall-gospel,spring-tank,");
  std::string builtins;
  for (const Value& b : answer["builtins"]) {
    EXPECT_EQ(keys(b), "id,name,family,cost");
    EXPECT_TRUE(bj::is_integer(b["cost"]));
    // Each entry is written as id:family, so a built-in moved to another family fails as well as a
    // renamed one.
    builtins += std::string(bj::find_str(b, "id").value_or("?")) + ":" +
                std::string(bj::find_str(b, "family").value_or("?")) + ",";
  }
  EXPECT_EQ(builtins,
            "glass:modal,waves:modal,wurlitzer:modal,vibraphone:modal,piano:sampled,lofi:sampled,organ:tonewheel,"
            "rhodes:tine,ice:strings,");
}

}  // namespace
