/*
 * Converts Recall messages between JSON and the types of records.h. Incoming values go through the
 * strict helpers, and the first failure leaves as an error text in the Result, so no half-read
 * action gets out. The name tables tie everything together: a matched name's position becomes the
 * enum value or the case number, and the same positions give the names for output. Views go the
 * other way, through to_json and then a dump.
 */
#include "core/src/recall/records.h"

#include <string_view>

#include "core/src/strict/strict.h"

namespace vorn_core::recall {
namespace json = vorn_base::json;
using json::Value;
using namespace std::string_view_literals;

namespace {

// The order must match RecallRange, because read_range casts the matched index straight to the
// enum: "minute" at index 1 becomes RecallRange::Minute. The entries view whole literals, so
// wire_text may hand out data() as a terminated C string.
constexpr std::array range_wire{"threeMinutes"sv, "minute"sv, "fifteen"sv};
constexpr std::array range_debug{"ThreeMinutes", "Minute", "Fifteen"};
// Positions here are the case numbers in read_action, so reordering the names without the switch
// would produce the wrong action.
constexpr std::array kinds{"open"sv, "select"sv, "listen"sv, "stop"sv, "keep"sv, "midi"sv, "close"sv, "forget"sv};
// Same order as the variant in RecallAction, since debug_text looks names up by the variant's
// index.
constexpr std::array members{"Open", "Select", "Listen", "Stop", "Keep", "Midi", "Close", "Forget"};

template <typename T>
vorn_base::Result<T> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Reads the variants whose one field is a token. T decides the result; kind merely picks the name
// for error texts, so both must denote the same action.
template <typename T>
vorn_base::Result<RecallAction> with_token(const Value& v, std::size_t kind) {
  static constexpr std::array<std::string_view, 1> names{"token"};
  if (auto e = strict::unknown_key(v, names, true)) return refuse<RecallAction>(std::move(*e));
  strict::Fields f(v, names, "struct variant RecallAction::" + std::string(members[kind]));
  T c;
  c.token = f.required<std::uint32_t>(0, strict::u32);
  if (auto e = f.error()) return refuse<RecallAction>(std::move(*e));
  return RecallAction{c};
}

}  // namespace

double seconds_of(RecallRange range) noexcept {
  switch (range) {
    case RecallRange::ThreeMinutes:
      return 180;
    case RecallRange::Minute:
      return 60;
    case RecallRange::Fifteen:
      return 15;
  }
  // Reached for a value outside the three enumerators, which then counts as the shortest range.
  return 15;
}

const char* wire_text(RecallRange range) noexcept { return range_wire[static_cast<std::size_t>(range)].data(); }
const char* debug_text(RecallRange range) noexcept { return range_debug[static_cast<std::size_t>(range)]; }

vorn_base::Result<RecallRange> read_range(const Value& value) {
  VORN_TRY(i, strict::unit_variant(value, range_wire));
  return static_cast<RecallRange>(i);
}

vorn_base::Result<RecallAction> read_action(const Value& value) {
  if (!json::is_object(value)) return refuse<RecallAction>(strict::invalid_type(value, "internally tagged enum RecallAction"));
  const Value* tag = json::find(value, "kind");
  if (!tag) return refuse<RecallAction>(strict::missing_field("kind"));
  VORN_TRY(kind, strict::unit_variant(*tag, kinds));
  switch (kind) {
    case 0:
      return RecallAction{RecallAction::Open{}};
    case 1: {
      static constexpr std::array<std::string_view, 2> names{"token", "range"};
      if (auto e = strict::unknown_key(value, names, true)) return refuse<RecallAction>(std::move(*e));
      strict::Fields f(value, names, "struct variant RecallAction::Select");
      RecallAction::Select c;
      c.token = f.required<std::uint32_t>(0, strict::u32);
      c.range = f.required<RecallRange>(1, read_range, RecallRange::Fifteen);
      // Errors are collected while the fields are read, so c may not be used before this check.
      if (auto e = f.error()) return refuse<RecallAction>(std::move(*e));
      return RecallAction{c};
    }
    case 2:
      return with_token<RecallAction::Listen>(value, kind);
    case 3:
      return with_token<RecallAction::Stop>(value, kind);
    case 4:
      return with_token<RecallAction::Keep>(value, kind);
    case 5:
      return with_token<RecallAction::Midi>(value, kind);
    case 6:
      return with_token<RecallAction::Close>(value, kind);
    // Index 7, "forget". Like "open" it has no fields, and other keys in the message are not
    // looked at.
    default:
      return RecallAction{RecallAction::Forget{}};
  }
}

std::string debug_text(const RecallAction& action) {
  const std::string name = members[action.kind.index()];
  return std::visit(
      [&](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RecallAction::Open> || std::is_same_v<A, RecallAction::Forget>) {
          return name;
        } else if constexpr (std::is_same_v<A, RecallAction::Select>) {
          return name + " { token: " + std::to_string(a.token) + ", range: " + debug_text(a.range) + " }";
        } else {
          return name + " { token: " + std::to_string(a.token) + " }";
        }
      },
      action.kind);
}

Value to_json(const RecallView& view) {
  Value v = Value::object();
  v["token"] = view.token;
  v["range"] = wire_text(view.range);
  v["instrument"] = view.instrument;
  v["count"] = view.count;
  v["seconds"] = view.seconds;
  // The key is written even without a track, as null.
  v["track"] = view.track ? Value(*view.track) : Value(nullptr);
  v["at"] = view.at;
  Value marks = Value::array();
  for (const Mark& m : view.marks) marks.push_back(Value::array({m[0], m[1], m[2]}));
  v["marks"] = std::move(marks);
  return v;
}

std::string write_view(const RecallView& view) { return json::dump(to_json(view)); }

}  // namespace vorn_core::recall
