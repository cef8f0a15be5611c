/*
 * Checks the rack catalog, a JSON value, mostly by dumping parts of it to text, so key order and
 * number formatting are pinned along with the values. Units listed in the groups are also checked
 * against in_menu and unit_cost, which ties the catalog to the rack's own tables. Faces are looked
 * up by position, so reordering them breaks the checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "instrument/src/rack/catalog.h"
#include "instrument/src/rack/unit.h"

namespace {

using namespace vorn_instrument::rack;
namespace bj = vorn_base::json;

TEST(RackCatalog, GroupsFacesAndBudgets) {
  const bj::Value c = catalog();
  EXPECT_EQ(bj::dump(c), bj::dump(catalog()));
  std::string keys;
  for (const auto& [key, value] : c.items()) keys += key + ",";
  EXPECT_EQ(keys, "groups,faces,maxUnits,stripBudget,sessionBudget,nsPerUnit,busBudget,");
  // The first three numbers are dumped with nothing between them and read as 8, 160 and 480.
  EXPECT_EQ(bj::dump(c["maxUnits"]) + bj::dump(c["stripBudget"]) + bj::dump(c["sessionBudget"]) + " " +
                bj::dump(c["nsPerUnit"]) + " " + bj::dump(c["busBudget"]),
            "8160480 6.25 160");
  std::size_t grouped = 0;
  for (const bj::Value& group : c["groups"]) {
    for (const bj::Value& unit : group["units"]) {
      ++grouped;
      const auto type = *bj::find_str(unit, "type");
      EXPECT_TRUE(in_menu(type)) << type;
      EXPECT_EQ(bj::find_u64(unit, "cost"), std::optional<std::uint64_t>(*unit_cost(type))) << type;
    }
  }
  EXPECT_EQ(grouped, 18u);
  EXPECT_EQ(bj::dump(c["groups"][0]["units"][0]), R"({"type":"eq","name":"EQ","cost":3})");
  const bj::Value& faces = c["faces"];
  ASSERT_EQ(faces.size(), 24u);
  std::size_t menu = 0;
  for (const bj::Value& f : faces) menu += *bj::find_bool(f, "menu") ? 1 : 0;
  // Of the 24 faces 18 are flagged for the menu, matching the 18 grouped units; the other six
  // appear in no group count.
  EXPECT_EQ(menu, 18u);
  EXPECT_EQ(bj::dump(faces[19]["fronts"]), bj::dump(faces[9]["fronts"]));
  EXPECT_EQ(bj::find_str(faces[19], "name"), std::optional<std::string_view>("Ensemble"));
  EXPECT_EQ(bj::dump(faces[12]["fronts"][2]),
            R"({"param":"q","label":"Peak","display":{"kind":"plain","suffix":""}})");
  // This range runs downward, from 30 to -30, and must keep that direction.
  EXPECT_EQ(bj::dump(faces[4]["fronts"][0]["display"]), R"({"kind":"percent","from":30.0,"to":-30.0})");
  EXPECT_EQ(bj::dump(faces[1]["fronts"][2]["display"]), R"({"kind":"ms","scale":1000.0})");
  EXPECT_EQ(bj::dump(faces[0]["fronts"][0]), R"({"param":"bands.0.gain_db","label":"Low","display":{"kind":"db"}})");
}

}  // namespace
