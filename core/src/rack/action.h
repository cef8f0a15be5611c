// The command with which the page edits one strip's effect rack and volume
// lane: eleven variants tagged by "kind", read strictly. A variant accepts
// exactly its own keys besides "kind" (only "readChains" ignores others); a
// missing key, an extra key, an unknown kind or a wrong type refuses the whole
// command with one sentence. The rack rules (unit ids, at most 8 units, the
// volume lane rule) are the rack handler's to enforce when it applies one.
//
// Pure; reading allocates only the record and the error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "core/src/strict/strict.h"

namespace vorn_core::rack {

using loop_format::RackStrip;

struct RackAction {
  struct Volume {
    RackStrip strip;
    loop_format::VolumeLane points;
    std::uint64_t revision = 0;
    friend bool operator==(const Volume&, const Volume&) = default;
  };
  struct Add {
    RackStrip strip;
    std::string type;
    std::optional<std::uint64_t> at;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Remove {
    RackStrip strip;
    std::string unit;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Move {
    RackStrip strip;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct SetOn {
    RackStrip strip;
    std::string unit;
    bool on = false;
    friend bool operator==(const SetOn&, const SetOn&) = default;
  };
  struct Set {
    RackStrip strip;
    std::string unit;
    std::string param;
    double value = 0;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct SetOption {
    RackStrip strip;
    std::string unit;
    std::string option;
    vorn_base::json::Value value;
    friend bool operator==(const SetOption&, const SetOption&) = default;
  };
  struct Load {
    RackStrip strip;
    std::string chain;
    friend bool operator==(const Load&, const Load&) = default;
  };
  struct SaveAs {
    RackStrip strip;
    std::string name;
    friend bool operator==(const SaveAs&, const SaveAs&) = default;
  };
  struct Clear {
    RackStrip strip;
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct ReadChains {
    friend bool operator==(const ReadChains&, const ReadChains&) = default;
  };

  using Command = std::variant<Volume, Add, Remove, Move, SetOn, Set, SetOption, Load, SaveAs, Clear, ReadChains>;
  Command command;

  // An object tagged by "kind" (its name, or its position 0-10), or an array
  // of the tag and then every value in key order.
  static strict::Read<RackAction> read(const vorn_base::json::Value& value);
  friend bool operator==(const RackAction&, const RackAction&) = default;
};

}  // namespace vorn_core::rack
