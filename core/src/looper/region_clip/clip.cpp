/*
 * Checks, places, writes and reads the region clipboard record. JSON enters through read, which
 * goes from clip to region to note or audio; each level tests its shape, pulls fields by their
 * index in a names array, and turns a recorded field error into a refusal. That result is only
 * well formed, so complete_from_value first rejects explicit nulls and afterwards applies valid,
 * which holds the range, count and take-group rules. placement_limits folds each position in a
 * clip into one range of shifts, and to_value writes the same keys that the readers take.
 */
#include "core/src/looper/region_clip/clip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/strict/strict.h"

namespace vorn_core::looper::region_clip {

namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
using json::Value;
using strict::Fields;
using strict::Read;
using strict::list;
using strict::u64;
using strict::u8;

namespace {

bool finite_within(double x, double limit) { return std::isfinite(x) && std::abs(x) <= limit; }

// Zero, fractions and NaN are refused: 1 and 7 pass, 0 and 2.5 do not.
bool whole_id(double x) { return std::isfinite(x) && x >= 1 && x <= lf::max_id && std::floor(x) == x; }

// A beat may be negative here, down to -max_beat, because placement_limits later raises the lowest
// shift until such a note lands at zero or after. Pitch is held as a double, so it must also be
// whole.
bool valid_note(const RegionClipNote& n) {
  if (!finite_within(n.beat, lf::max_beat)) return false;
  if (n.raw && !finite_within(*n.raw, lf::max_beat)) return false;
  if (!std::isfinite(n.duration) || n.duration < 0 || n.duration > lf::max_beat) return false;
  if (!std::isfinite(n.midi) || n.midi < 0 || n.midi > 127 || std::floor(n.midi) != n.midi) return false;
  return std::isfinite(n.velocity) && n.velocity >= 0 && n.velocity <= 1;
}

// The id must be 1 to 64 characters of ASCII letters, digits, '-' or '_'. The ranges are compared
// directly, so the locale has no influence on the answer.
bool valid_audio(const lf::AudioClip& a) {
  if (a.id.empty() || a.id.size() > 64) return false;
  for (const char c : a.id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return finite_within(a.at, lf::max_beat);
}

// ---- Reading --------------------------------------------------------------

template <typename T>
Read<T> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Field reads do not stop at a bad value; the error is asked for once here, after the record is
// filled. A reader must therefore end with this call, or a half-read record would pass as good.
template <typename T>
Read<T> finish(const Fields& f, T record) {
  if (auto e = f.error()) return refuse<T>(std::move(*e));
  return record;
}

// Returns the refusal text, or nothing when the value may be read as a record. The repeated-key
// test runs before Fields is built, so a field's value is never a choice between two entries.
std::optional<std::string> shape(const Value& v, std::string_view what) {
  if (!json::is_object(v) && !json::is_array(v)) return strict::invalid_type(v, what);
  if (json::is_object(v) && json::repeats_a_key(v)) return strict::invalid_value(v, std::string(what) + " without a repeated key");
  return std::nullopt;
}


// The number passed with each field is its index in names, so the two must be changed together.
Read<RegionClipNote> read_note(const Value& v) {
  static constexpr std::array<std::string_view, 5> names{"beat", "duration", "midi", "velocity", "raw"};
  if (auto e = shape(v, "struct RegionClipNote")) return refuse<RegionClipNote>(std::move(*e));
  Fields f(v, names, "struct RegionClipNote");
  RegionClipNote n;
  n.beat = f.required<double>(0, strict::f64);
  n.duration = f.required<double>(1, strict::f64);
  n.midi = f.required<double>(2, strict::f64);
  n.velocity = f.required<double>(3, strict::f64);
  n.raw = f.optional<double>(4, strict::f64);
  return finish(f, std::move(n));
}

Read<lf::AudioClip> read_audio(const Value& v) {
  static constexpr std::array<std::string_view, 2> names{"id", "at"};
  if (auto e = shape(v, "struct AudioClip")) return refuse<lf::AudioClip>(std::move(*e));
  Fields f(v, names, "struct AudioClip");
  lf::AudioClip a;
  a.id = f.required<std::string>(0, strict::string);
  a.at = f.required<double>(1, strict::f64);
  return finish(f, std::move(a));
}

// Only the shape and types are settled here. Whether notes and audio may stand together, or a take
// may lack a group, is left to valid.
Read<ClipRegion> read_region(const Value& v) {
  static constexpr std::array<std::string_view, 9> names{"track", "start", "end",   "notes", "audio",
                                                         "loopEnd", "group", "take", "active"};
  if (auto e = shape(v, "struct ClipRegion")) return refuse<ClipRegion>(std::move(*e));
  Fields f(v, names, "struct ClipRegion");
  ClipRegion r;
  r.track = f.required<std::uint64_t>(0, u64);
  r.start = f.required<double>(1, strict::f64);
  r.end = f.required<double>(2, strict::f64);
  r.notes = f.required<std::vector<RegionClipNote>>(3, [](const Value& x) { return list<RegionClipNote>(x, read_note); });
  r.audio = f.optional<lf::AudioClip>(4, read_audio);
  r.loop_end = f.optional<double>(5, strict::f64);
  r.group = f.optional<double>(6, strict::f64);
  r.take = f.optional<double>(7, strict::f64);
  r.active = f.optional<bool>(8, strict::boolean);
  return finish(f, std::move(r));
}

// An absent key gives false; only a key that is present and holds null gives true.
bool null_member(const Value& object, std::string_view key) {
  const Value* m = json::find(object, key);
  return m && json::is_null(*m);
}

}  // namespace

// Walks the regions once, gathering note and take totals on the way. The group rule needs every
// region, so it is judged only after the loop.
bool valid(const Clip& clip, std::size_t tracks) {
  if (clip.kind != clip_kind || clip.version != clip_version) return false;
  if (clip.regions.empty() || clip.regions.size() > max_regions) return false;
  std::size_t notes = 0;
  struct Members {
    std::size_t count = 0;
    std::size_t active = 0;
  };
  std::map<double, Members> groups;
  for (const ClipRegion& r : clip.regions) {
    if (r.audio && !valid_audio(*r.audio)) return false;
    if (r.track >= tracks) return false;
    // Infinity and NaN are turned away before the comparison, and start must lie strictly below
    // end, so an empty region fails.
    if (!std::isfinite(r.start) || r.start < 0 || !std::isfinite(r.end) || !(r.start < r.end && r.end <= lf::max_beat))
      return false;
    // A region carries audio or notes, exactly one of them: the two sides are equal when it has
    // both and also when it has neither.
    if (r.audio.has_value() == !r.notes.empty()) return false;
    if (r.loop_end && !lf::valid_loop(lf::Span{r.start, r.end}, *r.loop_end)) return false;
    notes += r.notes.size();
    // The limit applies to the clip's running total, not to each region.
    if (notes > lf::max_notes) return false;
    if (r.group) {
      // The id is checked before it becomes a map key, since a NaN key would break the ordering
      // that std::map relies on.
      if (!whole_id(*r.group) || !r.take || !whole_id(*r.take) || !r.active) return false;
      Members& m = groups[*r.group];
      m.count += 1;
      if (*r.active) m.active += 1;
    } else if (r.take || r.active) {
      return false;
    }
    if (!std::all_of(r.notes.begin(), r.notes.end(), valid_note)) return false;
  }
  // Each group needs at least two takes and exactly one active. Group 7 with takes 1 and 2 passes
  // if one is active; a lone take, or two active ones, fails. A clip without groups passes, as
  // there is nothing to test.
  return std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.count >= 2 && g.second.active == 1; });
}

// Each position narrows the range from one side. With the header's 4096 beats, a region from 0 to
// 8 holding a note at -0.5 gives a lower shift of 0.5 and an upper one of 4088, since the region's
// end is stricter than the note's 4096.48.
std::optional<lf::Span> placement_limits(const Clip& clip) {
  // NaN stays NaN through these bounds, so a clip holding one has no place.
  const auto raise = [](double& lower, double x) { lower = (std::isnan(lower) || std::isnan(x)) ? std::nan("") : std::max(lower, x); };
  const auto cap = [](double& upper, double x) { upper = (std::isnan(upper) || std::isnan(x)) ? std::nan("") : std::min(upper, x); };
  double lower = 0;
  double upper = lf::max_beat;
  constexpr double last_start = 4095.98;
  for (const ClipRegion& r : clip.regions) {
    raise(lower, -r.start);
    // A looped region reaches as far as its loop end, so that value stands in for its own end.
    cap(upper, lf::max_beat - (r.loop_end ? *r.loop_end : r.end));
    if (r.audio) {
      // The audio position may be negative, so it is kept between -max_beat and max_beat, the same
      // range valid_audio accepts, rather than above zero.
      raise(lower, -lf::max_beat - r.audio->at);
      cap(upper, lf::max_beat - r.audio->at);
    }
    for (const RegionClipNote& n : r.notes) {
      raise(lower, -n.beat);
      cap(upper, last_start - n.beat);
      // The played position is carried along with the gridded one and must fit as well, even where
      // it lies outside the gridded beat.
      if (n.raw) {
        raise(lower, -*n.raw);
        cap(upper, last_start - *n.raw);
      }
    }
  }
  // Written as a negation so that a NaN bound, for which every comparison is false, also ends in
  // no range.
  if (!(lower <= upper)) return std::nullopt;
  return lf::Span{lower, upper};
}

Value to_value(const Clip& clip) {
  Value v = Value::object();
  v["kind"] = clip.kind;
  v["version"] = static_cast<std::uint64_t>(clip.version);
  Value regions = Value::array();
  for (const ClipRegion& r : clip.regions) {
    Value x = Value::object();
    x["track"] = r.track;
    x["start"] = r.start;
    x["end"] = r.end;
    Value notes = Value::array();
    for (const RegionClipNote& n : r.notes) {
      Value y = Value::object();
      y["beat"] = n.beat;
      y["duration"] = n.duration;
      y["midi"] = n.midi;
      y["velocity"] = n.velocity;
      if (n.raw) y["raw"] = *n.raw;
      notes.push_back(std::move(y));
    }
    x["notes"] = std::move(notes);
    if (r.audio) {
      Value a = Value::object();
      a["id"] = r.audio->id;
      a["at"] = r.audio->at;
      x["audio"] = std::move(a);
    }
    if (r.loop_end) x["loopEnd"] = *r.loop_end;
    if (r.group) x["group"] = *r.group;
    if (r.take) x["take"] = *r.take;
    if (r.active) x["active"] = *r.active;
    regions.push_back(std::move(x));
  }
  v["regions"] = std::move(regions);
  return v;
}

// Kind and version are read but not compared with the expected ones; a caller that needs that must
// also call valid.
vorn_base::Result<Clip> read(const Value& value) {
  static constexpr std::array<std::string_view, 3> names{"kind", "version", "regions"};
  if (auto e = shape(value, "struct Clip")) return refuse<Clip>(std::move(*e));
  Fields f(value, names, "struct Clip");
  Clip c;
  c.kind = f.required<std::string>(0, strict::string);
  c.version = f.required<std::uint8_t>(1, u8);
  c.regions = f.required<std::vector<ClipRegion>>(2, [](const Value& x) { return list<ClipRegion>(x, read_region); });
  return finish(f, std::move(c));
}

std::optional<Clip> complete_from_value(const Value& value, std::size_t tracks) {
  const Value* regions = json::find_array(value, "regions");
  if (!regions) return std::nullopt;
  // These checks look at the raw JSON because read treats a null option as absent, after which the
  // two cases can no longer be told apart.
  for (const Value& r : *regions) {
    // read would also take a region written as an array; this stricter entry does not.
    if (!json::is_object(r)) return std::nullopt;
    for (const std::string_view key : {"group", "take", "active", "audio", "loopEnd"})
      if (null_member(r, key)) return std::nullopt;
    const Value* notes = json::find_array(r, "notes");
    if (!notes) return std::nullopt;
    for (const Value& n : *notes)
      if (json::is_object(n) && null_member(n, "raw")) return std::nullopt;
  }
  auto clip = read(value);
  if (!clip || !valid(*clip, tracks)) return std::nullopt;
  return std::move(*clip);
}

}  // namespace vorn_core::looper::region_clip
