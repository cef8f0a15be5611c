/*
 * Reads one strip-rack command from JSON and gives either a filled RackAction or one sentence
 * saying why it was refused. RackAction::read checks the outer shape, finds the tag and turns it
 * into a position in `kinds`. That position picks the case in read_command, and `command` then
 * checks the keys and fills the variant's record. Nothing is kept between calls.
 */
#include "core/src/rack/action.h"

#include <array>
#include <string_view>

#include "core/src/loop_format/sound.h"

namespace vorn_core::rack {
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
using json::Value;
using strict::Fields;
using strict::Read;
using strict::u64;

namespace {

using namespace std::string_view_literals;

// The position here is the case number in read_command and the index into `members`, so the three
// must keep one order: "setOn" is 4, case 4 and "SetOn".
constexpr std::array kinds{"volume"sv, "add"sv,    "remove"sv, "move"sv,  "setOn"sv,     "set"sv,
                           "setOption"sv, "load"sv, "saveAs"sv, "clear"sv, "readChains"sv};
constexpr std::array members{"Volume"sv, "Add"sv,    "Remove"sv, "Move"sv,  "SetOn"sv,     "Set"sv,
                             "SetOption"sv, "Load"sv, "SaveAs"sv, "Clear"sv, "ReadChains"sv};

// The caller has to name T, since the success type cannot be deduced from a message.
template <typename T>
Read<T> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// The first bad pair refuses the whole lane. An empty array gives an empty lane; the order and
// range of the points are not checked here.
Read<lf::VolumeLane> points(const Value& v) {
  if (!json::is_array(v)) return refuse<lf::VolumeLane>(strict::invalid_type(v, "a sequence"));
  lf::VolumeLane out;
  out.reserve(v.size());
  for (const Value& p : v) {
    VORN_TRY(pair, lf::read_pair(p));
    out.push_back(pair);
  }
  return out;
}

// Takes the JSON as it stands, so the value of a "setOption" passes with whatever type it has.
Read<Value> any(const Value& v) { return v; }

// The variant's fields from the object (first = 0) or the array after its tag.
template <typename T, std::size_t N, typename Fill>
Read<RackAction> command(const Value& v, std::size_t kind, std::size_t first,
                         const std::array<std::string_view, N>& names, Fill fill) {
  // Runs before the fields are read, so an extra key is reported ahead of a missing or mistyped
  // one.
  if (auto e = strict::unknown_key(v, names, true)) return refuse<RackAction>(std::move(*e));
  Fields f(v, names, "struct variant RackAction::" + std::string(members[kind]), first);
  T c;
  // `fill` goes through its fields to the end even when one fails. The error is gathered in `f`,
  // so `c` must not be used until `f.error()` has been looked at.
  fill(f, c);
  if (auto e = f.error()) return refuse<RackAction>(std::move(*e));
  return RackAction{std::move(c)};
}

using N1 = std::array<std::string_view, 1>;
using N2 = std::array<std::string_view, 2>;
using N3 = std::array<std::string_view, 3>;
using N4 = std::array<std::string_view, 4>;
using A = RackAction;

// The order of each name list is also the order of the array form, and the numbers given to `f`
// index that list. With `first` = 1, ["move", strip, 2, 0] reads from = 2 and to = 0.
Read<RackAction> read_command(const Value& v, std::size_t kind, std::size_t first) {
  // "strip" stands first in each list that is passed to `command`, so one reader at index 0 serves
  // them.
  const auto strip = [](Fields& f) { return f.required<RackStrip>(0, lf::read_rack_strip); };
  switch (kind) {
    case 0:
      return command<A::Volume>(v, kind, first, N3{"strip", "points", "revision"}, [&](Fields& f, A::Volume& c) {
        c.strip = strip(f);
        c.points = f.required<lf::VolumeLane>(1, points);
        c.revision = f.required<std::uint64_t>(2, u64);
      });
    case 1:
      return command<A::Add>(v, kind, first, N3{"strip", "type", "at"}, [&](Fields& f, A::Add& c) {
        c.strip = strip(f);
        c.type = f.required<std::string>(1, strict::string);
        // The one field that may be left out; `at` then stays empty.
        c.at = f.optional<std::uint64_t>(2, u64);
      });
    case 2:
      return command<A::Remove>(v, kind, first, N2{"strip", "unit"}, [&](Fields& f, A::Remove& c) {
        c.strip = strip(f);
        c.unit = f.required<std::string>(1, strict::string);
      });
    case 3:
      return command<A::Move>(v, kind, first, N3{"strip", "from", "to"}, [&](Fields& f, A::Move& c) {
        c.strip = strip(f);
        c.from = f.required<std::uint64_t>(1, u64);
        c.to = f.required<std::uint64_t>(2, u64);
      });
    case 4:
      return command<A::SetOn>(v, kind, first, N3{"strip", "unit", "on"}, [&](Fields& f, A::SetOn& c) {
        c.strip = strip(f);
        c.unit = f.required<std::string>(1, strict::string);
        c.on = f.required<bool>(2, strict::boolean);
      });
    case 5:
      return command<A::Set>(v, kind, first, N4{"strip", "unit", "param", "value"}, [&](Fields& f, A::Set& c) {
        c.strip = strip(f);
        c.unit = f.required<std::string>(1, strict::string);
        c.param = f.required<std::string>(2, strict::string);
        c.value = f.required<double>(3, strict::f64);
      });
    case 6:
      return command<A::SetOption>(v, kind, first, N4{"strip", "unit", "option", "value"},
                                   [&](Fields& f, A::SetOption& c) {
                                     c.strip = strip(f);
                                     c.unit = f.required<std::string>(1, strict::string);
                                     c.option = f.required<std::string>(2, strict::string);
                                     c.value = f.required<Value>(3, any);
                                   });
    case 7:
      return command<A::Load>(v, kind, first, N2{"strip", "chain"}, [&](Fields& f, A::Load& c) {
        c.strip = strip(f);
        c.chain = f.required<std::string>(1, strict::string);
      });
    case 8:
      return command<A::SaveAs>(v, kind, first, N2{"strip", "name"}, [&](Fields& f, A::SaveAs& c) {
        c.strip = strip(f);
        c.name = f.required<std::string>(1, strict::string);
      });
    case 9:
      return command<A::Clear>(v, kind, first, N1{"strip"}, [&](Fields& f, A::Clear& c) { c.strip = strip(f); });
    // "readChains", position 10, lands here without passing through `command`, which is where keys
    // are checked. A new kind needs its own case, or it would be read as ReadChains.
    default:
      // Further keys are ignored here only.
      return RackAction{A::ReadChains{}};
  }
}

}  // namespace

Read<RackAction> RackAction::read(const Value& value) {
  const Value* tag = nullptr;
  if (json::is_object(value)) {
    // Checked before the lookup of "kind", so the tag cannot depend on which of two equal keys is
    // found.
    if (auto e = lf::repeated_key(value)) return refuse<RackAction>(std::move(*e));
    tag = json::find(value, "kind");
  } else if (json::is_array(value)) {
    // An empty array leaves `tag` null and is refused below as a missing "kind", just like an
    // object without one.
    if (!value.empty()) tag = &value[0];
  } else {
    return refuse<RackAction>(strict::invalid_type(value, "internally tagged enum RackAction"));
  }
  if (!tag) return refuse<RackAction>(strict::missing_field("kind"));
  // The tag must be a string or a number of the unsigned kind; everything else is refused as a
  // wrong type before any name is compared.
  if (!json::as_str(*tag) && tag->type() != json::Kind::number_unsigned) {
    return refuse<RackAction>(strict::invalid_type(*tag, "variant identifier"));
  }
  VORN_TRY(kind, strict::variant(*tag, kinds));
  // In an array the values begin after the tag, hence 1.
  return read_command(value, kind, json::is_array(value) ? 1 : 0);
}

}  // namespace vorn_core::rack
