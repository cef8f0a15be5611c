/*
 * Resolves channel names to strip indices, clamps incoming values into strips, and carries a mixer
 * state to and from JSON. Partial changes, JSON members and single-control edits all end in the
 * same `apply`, so one set of bounds covers them. A MixerState holds its track strips first and
 * the master last at index `count`, which is why the loops run to `i <= count`. `strip_change`
 * only works out a candidate from a const state; `keep` is the step that writes it back.
 */
#include "core/src/strips/strips.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_core::mixer {

namespace json = vorn_base::json;

namespace {

// NaN never replaces a value; an infinity takes the nearer bound.
void take(double& into, std::optional<double> value, double lo, double hi) noexcept {
  // The NaN test comes first because std::clamp compares with `<`, which is false for NaN, and
  // would pass it through. A level of 9 becomes 6 and one of -100 becomes -60.
  if (value && !std::isnan(*value)) into = std::clamp(*value, lo, hi);
}

void apply(Strip& strip, const StripValues& v) noexcept {
  take(strip.level, v.level, min_level, max_level);
  // The pan is written only where the strip already has one, so a pan sent to the master is
  // dropped and the master stays without it.
  if (strip.pan) take(*strip.pan, v.pan, -1.0, 1.0);
  take(strip.low, v.low, -max_band, max_band);
  take(strip.mid, v.mid, -max_band, max_band);
  take(strip.high, v.high, -max_band, max_band);
}

Failure unknown(std::string_view name) { return Failure{Failure::Kind::UnknownChannel, std::string(name)}; }

}  // namespace

std::string debug_text(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::UnknownChannel: {
      std::string out = "UnknownChannel(\"";
      for (char c : failure.name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\")";
    }
    case Failure::Kind::InvalidReply:
      return "InvalidReply";
    case Failure::Kind::Disposed:
      return "Disposed";
  }
  VORN_UNREACHABLE("mixer failure kind");
}

std::string Shape::name(std::uint32_t index) const {
  return index == count ? std::string("master") : "track" + std::to_string(index);
}

// The inverse of `name`. With a count of 4, "track3" gives 3, "master" gives 4, and "track4" gives
// none.
std::optional<std::uint32_t> Shape::strip(std::string_view name) const noexcept {
  if (name == "master") return count;
  constexpr std::string_view prefix = "track";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  // The empty test is needed for the bare name "track", since all_of is true of no characters.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // A leading zero ("track05") names no strip: only the plain form does.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint32_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // On overflow from_chars leaves `index` at 0, so without the `ec` test "track4294967296" would
  // read as track 0.
  if (ec != std::errc{} || end != digits.data() + digits.size() || index >= count) return std::nullopt;
  return index;
}

std::vector<std::string> Shape::strips() const {
  std::vector<std::string> names;
  names.reserve(std::size_t{count} + 1);
  for (std::uint32_t i = 0; i <= count; ++i) names.push_back(name(i));
  return names;
}

Strip Shape::default_strip(std::uint32_t index) const noexcept {
  Strip s;
  if (index != count) s.pan = 0.0;
  return s;
}

std::expected<Strip, Failure> Shape::values(std::string_view name, const StripValues* first,
                                            const StripValues* second) const {
  const auto index = strip(name);
  if (!index) return std::unexpected(unknown(name));
  Strip s = default_strip(*index);
  // The lower layer goes on first, so a field given in both ends as `first` has it. A null pointer
  // skips its layer.
  if (second) apply(s, *second);
  if (first) apply(s, *first);
  return s;
}

StripValues values_of(const Strip& strip) {
  return StripValues{strip.level, strip.pan, strip.low, strip.mid, strip.high};
}

MixerState MixerState::make(Shape shape) {
  MixerState state(shape);
  state.strips_.reserve(std::size_t{shape.count} + 1);
  for (std::uint32_t i = 0; i <= shape.count; ++i) state.strips_.push_back(shape.default_strip(i));
  return state;
}

std::expected<Strip, Failure> MixerState::set(std::string_view name, const StripValues& values) {
  const auto index = shape_.strip(name);
  if (!index) return std::unexpected(unknown(name));
  // The current strip serves as the lower layer; without it the fields absent from `values` would
  // fall back to their defaults.
  const StripValues current = values_of(strips_[*index]);
  auto strip = shape_.values(name, &values, &current);
  if (strip) strips_[*index] = *strip;
  return strip;
}

// Finds the strip by name and writes all of the change's strip, so the other controls also take
// the values they had when the change was computed.
std::expected<Strip, Failure> MixerState::keep(const MixerChange& change) {
  return set(change.name, values_of(change.strip));
}

std::expected<void, Failure> MixerState::reset(std::optional<std::string_view> name) {
  if (!name) {
    for (std::uint32_t i = 0; i <= shape_.count; ++i) strips_[i] = shape_.default_strip(i);
    return {};
  }
  const auto index = shape_.strip(*name);
  if (!index) return std::unexpected(unknown(*name));
  strips_[*index] = shape_.default_strip(*index);
  return {};
}

void MixerState::load_json(const json::Value& value) {
  for (std::uint32_t i = 0; i <= shape_.count; ++i) {
    Strip& s = strips_[i];
    // Reset before the lookup, so a strip the JSON lacks ends at its defaults and not at its
    // earlier values.
    s = shape_.default_strip(i);
    const json::Value* member = json::find_object(value, shape_.name(i));
    if (!member) continue;
    apply(s, StripValues{json::find_f64(*member, "level"), json::find_f64(*member, "pan"),
                         json::find_f64(*member, "low"), json::find_f64(*member, "mid"),
                         json::find_f64(*member, "high")});
  }
}

// Writes only its own keys into `base`, so other members survive; a `base` or strip member that is
// not an object is replaced by an empty one.
json::Value MixerState::merge_json(json::Value base) const {
  if (!json::is_object(base)) base = json::Value::object();
  for (std::uint32_t i = 0; i <= shape_.count; ++i) {
    const Strip& s = strips_[i];
    json::Value& member = base[shape_.name(i)];
    if (!json::is_object(member)) member = json::Value::object();
    member["level"] = s.level;
    if (s.pan) member["pan"] = *s.pan;
    member["low"] = s.low;
    member["mid"] = s.mid;
    member["high"] = s.high;
  }
  return base;
}

StripChange strip_change(const MixerState& state, std::uint32_t index, Key key, double value) {
  const Shape& shape = state.shape();
  if (index > shape.count || std::isnan(value) || (key == Key::Pan && index == shape.count)) return Invalid{};
  std::string name = shape.name(index);
  if (!shape.strip(name)) return unknown(name);
  const Strip& current = state.strips()[index];
  Strip next = current;
  StripValues one;
  switch (key) {
    case Key::Level: one.level = value; break;
    case Key::Pan: one.pan = value; break;
    case Key::Low: one.low = value; break;
    case Key::Mid: one.mid = value; break;
    case Key::High: one.high = value; break;
  }
  apply(next, one);
  // Compared after clamping: asking for level 20 on a strip already at 6 is Unchanged.
  if (next == current) return Unchanged{};
  double taken = 0.0;
  switch (key) {
    case Key::Level: taken = next.level; break;
    // A pan on the master was refused at the top, so the optional holds a value here.
    case Key::Pan: taken = *next.pan; break;
    case Key::Low: taken = next.low; break;
    case Key::Mid: taken = next.mid; break;
    case Key::High: taken = next.high; break;
  }
  return MixerChange{next, std::move(name), index, key, taken};
}

}  // namespace vorn_core::mixer
