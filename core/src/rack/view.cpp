/*
 * Writes the rack view records as JSON, either as text or as a value tree. Each record has one
 * `put` template that walks its fields and calls the `put` of the records nested in it, from
 * RackState down to RackDisplay. The writer passed as `out` decides what is produced, and
 * `put_record` lets the public write_text and to_value functions hand the same walk to both. The
 * add-unit menu's fixed grouping is kept here too.
 */
#include "core/src/rack/view.h"

#include "base/src/json_writer.h"
#include "core/src/loop_format/write.h"

namespace vorn_core::rack {
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
using json::Value;

namespace {

// A strip is where the two outputs take separate routes: text goes through lf::write_text, the
// tree through lf::to_value. Both must describe a strip alike, or the text and the dumped tree
// would differ.
void put_strip(json::TextWriter& out, const lf::RackStrip& s) {
  out.text_of([&](std::string& text) { lf::write_text(text, s); });
}
void put_strip(json::ValueWriter& out, const lf::RackStrip& s) { out.value(lf::to_value(s)); }

// Only an absent string becomes null; one that is present but empty is still written as a string.
template <typename Out>
void text_or_null(Out& out, const std::optional<std::string>& s) {
  if (s) {
    out.string(*s);
  } else {
    out.null();
  }
}

// The `put` overloads must stand above the ones that call them. They live in an unnamed namespace,
// where argument-dependent lookup does not find them, so a template sees just those declared
// before it.
template <typename Out>
void put(Out& out, const RackDisplay& d) {
  // Indexed by the variant's alternative, so the names must follow the order in RackDisplay:
  // Percent is alternative 5 and gives "percent".
  static constexpr std::string_view kinds[] = {"hz", "seconds", "ms", "db", "ratio", "percent", "plain"};
  out.begin_object();
  out.key("kind");
  out.string(kinds[d.kind.index()]);
  // Three alternatives carry data and add their own keys; the other four write "kind" alone.
  if (const auto* ms = std::get_if<RackDisplay::Ms>(&d.kind)) {
    out.key("scale");
    out.number(ms->scale);
  } else if (const auto* p = std::get_if<RackDisplay::Percent>(&d.kind)) {
    out.key("from");
    out.number(p->from);
    out.key("to");
    out.number(p->to);
  } else if (const auto* plain = std::get_if<RackDisplay::Plain>(&d.kind)) {
    out.key("suffix");
    out.string(plain->suffix);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackParam& p) {
  out.begin_object();
  out.key("key");
  out.string(p.key);
  out.key("id");
  out.string(p.id);
  out.key("label");
  out.string(p.label);
  out.key("unit");
  out.string(p.unit);
  out.key("min");
  out.number(p.min);
  out.key("max");
  out.number(p.max);
  out.key("default");
  // `default` is a C++ keyword, so the member behind this key is called default_value.
  out.number(p.default_value);
  out.key("value");
  out.number(p.value);
  out.key("text");
  out.string(p.text);
  out.key("display");
  put(out, p.display);
  out.key("front");
  // Tests whether a place is present, not its number: place 0 is written as 0, and no place as
  // null.
  if (p.front) {
    out.unsigned_integer(*p.front);
  } else {
    out.null();
  }
  out.key("glide");
  out.number(p.glide);
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackOption& o) {
  out.begin_object();
  out.key("name");
  out.string(o.name);
  out.key("value");
  // The value and its choices are JSON already and keep their own types, so an option may be a
  // string, a number or a boolean.
  out.value(o.value);
  out.key("choices");
  out.begin_array();
  for (const Value& c : o.choices) out.value(c);
  out.end_array();
  out.end_object();
}

// The order of the calls is the order of the keys in the text, so moving a pair changes the
// output. Options and parameters keep their vector order, and an empty list is written as an empty
// array.
template <typename Out>
void put(Out& out, const RackUnitView& u) {
  out.begin_object();
  out.key("id");
  out.string(u.id);
  out.key("type");
  out.string(u.type);
  out.key("name");
  out.string(u.name);
  out.key("on");
  out.boolean(u.on);
  out.key("cost");
  out.unsigned_integer(u.cost);
  out.key("options");
  out.begin_array();
  for (const RackOption& o : u.options) put(out, o);
  out.end_array();
  out.key("params");
  out.begin_array();
  for (const RackParam& p : u.params) put(out, p);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackStripView& s) {
  out.begin_object();
  out.key("strip");
  put_strip(out, s.strip);
  out.key("chain");
  text_or_null(out, s.chain);
  out.key("name");
  text_or_null(out, s.name);
  out.key("changed");
  out.boolean(s.changed);
  out.key("cost");
  // The record's own figure; it is not added up from the units below, so the two agree only if
  // whoever filled the record made them agree.
  out.unsigned_integer(s.cost);
  out.key("units");
  out.begin_array();
  for (const RackUnitView& u : s.units) put(out, u);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackMenuItem& i) {
  out.begin_object();
  out.key("type");
  out.string(i.type);
  out.key("name");
  out.string(i.name);
  out.key("cost");
  out.unsigned_integer(i.cost);
  out.end_object();
}

// "units" holds menu items here (type, name and cost), not the full unit views that a strip lists
// under the same key.
template <typename Out>
void put(Out& out, const RackMenuGroup& g) {
  out.begin_object();
  out.key("name");
  out.string(g.name);
  out.key("units");
  out.begin_array();
  for (const RackMenuItem& i : g.units) put(out, i);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const RackChainInfo& c) {
  out.begin_object();
  out.key("id");
  out.string(c.id);
  out.key("name");
  out.string(c.name);
  out.key("description");
  out.string(c.description);
  out.key("builtin");
  out.boolean(c.builtin);
  out.key("units");
  // A count, whereas a strip and a menu group hold an array under "units".
  out.unsigned_integer(c.units);
  out.key("cost");
  out.unsigned_integer(c.cost);
  out.end_object();
}

// The root of the walk: strips, menu groups and chains each go through their own `put`, in the
// order the vectors hold them.
template <typename Out>
void put(Out& out, const RackState& s) {
  out.begin_object();
  out.key("revision");
  out.unsigned_integer(s.revision);
  out.key("strips");
  out.begin_array();
  for (const RackStripView& v : s.strips) put(out, v);
  out.end_array();
  out.key("menu");
  out.begin_array();
  for (const RackMenuGroup& g : s.menu) put(out, g);
  out.end_array();
  out.key("chains");
  out.begin_array();
  for (const RackChainInfo& c : s.chains) put(out, c);
  out.end_array();
  out.key("maxUnits");
  // The limits are only passed on as numbers. Nothing here compares them with the strips, so a
  // view that exceeds them is written all the same.
  out.unsigned_integer(s.max_units);
  out.key("stripBudget");
  out.unsigned_integer(s.strip_budget);
  out.key("sessionBudget");
  out.unsigned_integer(s.session_budget);
  out.key("sessionCost");
  out.unsigned_integer(s.session_cost);
  out.key("notice");
  text_or_null(out, s.notice);
  out.end_object();
}

// Every record's writer, for either writer.
constexpr auto put_record = [](auto& out, const auto& record) { put(out, record); };

}  // namespace

// Built on the first call and shared by later ones, so the reference stays valid; the views inside
// point at string literals. The group count is part of the return type, so a fifth group also
// needs the declaration changed.
const std::array<MenuLayout, 4>& menu_layout() {
  static const std::array<MenuLayout, 4> layout{{
      {"Level and tone", {"eq", "compressor", "limiter"}},
      {"Colour", {"saturation", "tape", "amp", "crush"}},
      {"Movement", {"phaser", "flanger", "chorus", "tremolo", "rotary", "envelope_filter"}},
      {"Space", {"delay", "plate", "spring", "reverb", "width"}},
  }};
  return layout;
}

// The templates above are not visible outside, so each record gets a plain function. A new record
// needs its `put`, a line here, one among the to_value functions, and both declarations.
void write_text(std::string& out, const RackDisplay& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackParam& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackOption& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackUnitView& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackStripView& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackMenuItem& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackMenuGroup& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackChainInfo& r) { json::write_text_with(out, r, put_record); }
void write_text(std::string& out, const RackState& r) { json::write_text_with(out, r, put_record); }

// The same walk drives a tree writer here, which sends a strip through the second put_strip.
Value to_value(const RackDisplay& r) { return json::value_with(r, put_record); }
Value to_value(const RackParam& r) { return json::value_with(r, put_record); }
Value to_value(const RackOption& r) { return json::value_with(r, put_record); }
Value to_value(const RackUnitView& r) { return json::value_with(r, put_record); }
Value to_value(const RackStripView& r) { return json::value_with(r, put_record); }
Value to_value(const RackMenuItem& r) { return json::value_with(r, put_record); }
Value to_value(const RackMenuGroup& r) { return json::value_with(r, put_record); }
Value to_value(const RackChainInfo& r) { return json::value_with(r, put_record); }
Value to_value(const RackState& r) { return json::value_with(r, put_record); }

}  // namespace vorn_core::rack
