// Recall's records at the user interface's door: the range a phrase reaches
// back, the eight actions, and the view of an open review. Actions are read
// strictly (an unknown kind, a missing field or an unknown key of a variant
// with fields refuses the whole message); views are written as compact JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_core::recall {

enum class RecallRange : std::uint8_t { ThreeMinutes, Minute, Fifteen };

double seconds_of(RecallRange range) noexcept;
const char* wire_text(RecallRange range) noexcept;   // "threeMinutes"
const char* debug_text(RecallRange range) noexcept;  // "ThreeMinutes"
vorn_base::Result<RecallRange> read_range(const vorn_base::json::Value& value);

struct RecallAction {
  struct Open {};
  struct Select {
    std::uint32_t token = 0;
    RecallRange range = RecallRange::Fifteen;
  };
  struct Listen {
    std::uint32_t token = 0;
  };
  struct Stop {
    std::uint32_t token = 0;
  };
  struct Keep {
    std::uint32_t token = 0;
  };
  struct Midi {
    std::uint32_t token = 0;
  };
  struct Close {
    std::uint32_t token = 0;
  };
  struct Forget {};
  std::variant<Open, Select, Listen, Stop, Keep, Midi, Close, Forget> kind;
};

vorn_base::Result<RecallAction> read_action(const vorn_base::json::Value& value);
// "Select { token: 3, range: ThreeMinutes }", "Open".
std::string debug_text(const RecallAction& action);

using Mark = std::array<double, 3>;  // start s, end s, pitch

struct RecallView {
  std::uint32_t token = 0;
  RecallRange range = RecallRange::Fifteen;
  std::string instrument;
  std::uint64_t count = 0;
  double seconds = 0;
  std::optional<std::uint64_t> track;
  double at = 0;
  std::vector<Mark> marks;
};

vorn_base::json::Value to_json(const RecallView& view);
std::string write_view(const RecallView& view);

}  // namespace vorn_core::recall
