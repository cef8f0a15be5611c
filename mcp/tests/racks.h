// Rack units for the tests that need a rack one strip cannot run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/rack/unit.h"

namespace vorn_mcp::test {

// Add-menu units of the costliest type, named u0, u1, …, until one strip
// cannot run them.
inline std::vector<vorn_instrument::rack::Unit> over_budget() {
  namespace rack = vorn_instrument::rack;
  std::string_view costliest;
  std::uint32_t most = 0;
  for (std::string_view type : rack::unit_types) {
    const auto cost = rack::unit_cost(type);
    if (cost && *cost > most && rack::in_menu(type)) {
      most = *cost;
      costliest = type;
    }
  }
  std::vector<rack::Unit> out;
  for (std::uint32_t spent = 0; spent <= rack::strip_budget; spent += most) {
    auto unit = rack::new_unit(costliest, {});
    EXPECT_TRUE(unit);
    unit->id = "u" + std::to_string(out.size());
    out.push_back(std::move(*unit));
  }
  EXPECT_LE(out.size(), rack::max_units);
  return out;
}

}  // namespace vorn_mcp::test
