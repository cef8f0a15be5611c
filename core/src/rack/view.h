// The racks as the page is shown them: the whole view (`RackState`) with one
// view per strip, its units and their parameters and options, the add-unit
// menu and the chains that can be loaded. The host builds a view whole from
// the song's racks and its unit and chain catalog and hands it on as an
// immutable shared value; this module only holds the records and writes them.
//
// Every key is always written, absent values as null. Both writers come from
// one walk, so `json::dump` of the value is the text, byte for byte. Pure;
// writing allocates only the text or the tree it returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"

namespace vorn_core::rack {

// How a parameter value is shown; written as an object tagged by "kind".
struct RackDisplay {
  struct Hz {
    friend bool operator==(const Hz&, const Hz&) = default;
  };
  struct Seconds {
    friend bool operator==(const Seconds&, const Seconds&) = default;
  };
  struct Ms {
    double scale = 1;
    friend bool operator==(const Ms&, const Ms&) = default;
  };
  struct Db {
    friend bool operator==(const Db&, const Db&) = default;
  };
  struct Ratio {
    friend bool operator==(const Ratio&, const Ratio&) = default;
  };
  struct Percent {
    double from = 0;
    double to = 100;
    friend bool operator==(const Percent&, const Percent&) = default;
  };
  struct Plain {
    std::string suffix;
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  std::variant<Hz, Seconds, Ms, Db, Ratio, Percent, Plain> kind;
  friend bool operator==(const RackDisplay&, const RackDisplay&) = default;
};

struct RackParam {
  std::string key;
  std::string id;
  std::string label;
  std::string unit;
  double min = 0;
  double max = 0;
  double default_value = 0;
  double value = 0;
  std::string text;
  RackDisplay display;
  std::optional<std::uint64_t> front;  // its place among the unit's front controls
  double glide = 0;
  friend bool operator==(const RackParam&, const RackParam&) = default;
};

struct RackOption {
  std::string name;
  vorn_base::json::Value value;
  std::vector<vorn_base::json::Value> choices;
  friend bool operator==(const RackOption&, const RackOption&) = default;
};

struct RackUnitView {
  std::string id;
  std::string type;
  std::string name;
  bool on = true;
  std::uint32_t cost = 0;
  std::vector<RackOption> options;
  std::vector<RackParam> params;
  friend bool operator==(const RackUnitView&, const RackUnitView&) = default;
};

struct RackStripView {
  loop_format::RackStrip strip;
  std::optional<std::string> chain;
  std::optional<std::string> name;
  bool changed = false;  // the rack's edited flag
  std::uint32_t cost = 0;
  std::vector<RackUnitView> units;
  friend bool operator==(const RackStripView&, const RackStripView&) = default;
};

struct RackMenuItem {
  std::string type;
  std::string name;
  std::uint32_t cost = 0;
  friend bool operator==(const RackMenuItem&, const RackMenuItem&) = default;
};

struct RackMenuGroup {
  std::string name;
  std::vector<RackMenuItem> units;
  friend bool operator==(const RackMenuGroup&, const RackMenuGroup&) = default;
};

struct RackChainInfo {
  std::string id;
  std::string name;
  std::string description;
  bool builtin = false;
  std::uint64_t units = 0;
  std::uint32_t cost = 0;
  friend bool operator==(const RackChainInfo&, const RackChainInfo&) = default;
};

struct RackState {
  std::uint64_t revision = 0;
  std::vector<RackStripView> strips;  // track slots 0 to 5, the drums, the master
  std::vector<RackMenuGroup> menu;
  std::vector<RackChainInfo> chains;
  std::uint64_t max_units = 8;
  std::uint32_t strip_budget = 160;
  std::uint32_t session_budget = 480;
  std::uint32_t session_cost = 0;
  std::optional<std::string> notice;
  friend bool operator==(const RackState&, const RackState&) = default;
};

// The add-unit menu's groups and the unit types each lists, in order; the
// host fills in names and costs from its unit catalog.
struct MenuLayout {
  std::string_view name;
  std::vector<std::string_view> types;
};
const std::array<MenuLayout, 4>& menu_layout();

void write_text(std::string& out, const RackDisplay& display);
void write_text(std::string& out, const RackParam& param);
void write_text(std::string& out, const RackOption& option);
void write_text(std::string& out, const RackUnitView& unit);
void write_text(std::string& out, const RackStripView& strip);
void write_text(std::string& out, const RackMenuItem& item);
void write_text(std::string& out, const RackMenuGroup& group);
void write_text(std::string& out, const RackChainInfo& chain);
void write_text(std::string& out, const RackState& state);

vorn_base::json::Value to_value(const RackDisplay& display);
vorn_base::json::Value to_value(const RackParam& param);
vorn_base::json::Value to_value(const RackOption& option);
vorn_base::json::Value to_value(const RackUnitView& unit);
vorn_base::json::Value to_value(const RackStripView& strip);
vorn_base::json::Value to_value(const RackMenuItem& item);
vorn_base::json::Value to_value(const RackMenuGroup& group);
vorn_base::json::Value to_value(const RackChainInfo& chain);
vorn_base::json::Value to_value(const RackState& state);

// The compact text of any record above, as a string.
using loop_format::to_text;

}  // namespace vorn_core::rack
