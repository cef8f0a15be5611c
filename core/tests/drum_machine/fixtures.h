// Small builders the drum machine tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/model.h"

namespace drum_test {

namespace dm = vorn_core::drum_machine;
namespace json = vorn_base::json;

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

inline dm::DrumMachine read(std::string_view text) {
  auto m = dm::DrumMachine::read(J(text));
  EXPECT_TRUE(m.has_value()) << text;
  return m ? *m : dm::DrumMachine{};
}

inline std::string text(const dm::DrumMachine& m) {
  std::string out;
  dm::write_text(out, &m);
  return out;
}

inline dm::Step step(std::uint8_t at, double velocity = 0.8) {
  dm::Step s;
  s.at = at;
  s.velocity = velocity;
  return s;
}

// A machine with one pattern at slot 0 whose lane 0 holds the given steps.
inline dm::DrumMachine one_lane(std::initializer_list<dm::Step> steps, std::uint8_t length = 16) {
  dm::DrumMachine m;
  dm::Pattern p = dm::Pattern::make(0);
  p.length = length;
  for (const dm::Step& s : steps) p.lanes[0].put(s);
  m.store(p);
  return m;
}

}  // namespace drum_test
