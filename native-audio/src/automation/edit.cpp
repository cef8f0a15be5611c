/*
 * Turns a JSON volume edit into a strip's complete new lane. `Edit::read` finds the kind and
 * `fields` fills the matching struct. `Edit::prepare` then resolves the strip, checks the span,
 * and joins three parts: the lane's points before the start, the shape made by `fade_out`,
 * `fade_in` or `duck`, and the points after the end. The helpers append in beat order and read
 * levels from the old lane, so `out` and `lane` must stay separate objects.
 */
#include "native-audio/src/automation/edit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>
#include <span>
#include <vector>

#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sound.h"
#include "core/src/strict/strict.h"

namespace vorn_native_audio::automation {

namespace json = vorn_base::json;
namespace strict = vorn_core::strict;
namespace loop_format = vorn_core::loop_format;
using loop_format::RackStrip;
using loop_format::VolumeLane;
using vorn_base::Result;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

Result<std::pair<double, double>> point(const json::Value& value) {
  if (!json::is_array(value)) return std::unexpected(strict::invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) return std::unexpected(strict::invalid_length(value.size(), "a tuple of size 2"));
  auto beat = strict::f64(value[0]);
  if (!beat) return std::unexpected(std::move(beat).error());
  auto gain = strict::f64(value[1]);
  if (!gain) return std::unexpected(std::move(gain).error());
  return std::pair{*beat, *gain};
}

Result<VolumeLane> points(const json::Value& value) { return strict::list<std::pair<double, double>>(value, point); }

// Positions passed to `required` and `optional` are indexes into `names`, so the name lists in
// `Edit::read` must keep their order. The error is looked at once, after every field, and before
// the struct is handed on.
template <class Kind>
Result<Edit> fields(const json::Value& value, std::size_t kind, std::span<const std::string_view> names) {
  if (auto e = strict::unknown_key(value, names, true)) return std::unexpected(std::move(*e));
  const std::string what = "struct variant Edit::" + std::string(Edit::kinds[kind]);
  // The array form names the kind first and then every value in order.
  const bool sequence = json::is_array(value);
  // The extra element is the kind. A fade has three names and needs four elements, so ["fade_in",
  // "drums", 0] is refused with length 2. The array is not empty here, as `Edit::read` has refused
  // that, so taking 1 off its size cannot wrap.
  if (sequence && value.size() < names.size() + 1) {
    return std::unexpected(strict::invalid_length(value.size() - 1, strict::with_elements(what, names.size())));
  }
  strict::Fields f(value, names, what, sequence ? 1 : 0);
  Kind out;
  out.strip = f.required<std::string>(0, strict::string);
  if constexpr (std::is_same_v<Kind, Edit::Volume>) {
    out.points = f.required<VolumeLane>(1, points);
  } else if constexpr (!std::is_same_v<Kind, Edit::ClearVolume>) {
    out.start = f.required<double>(1, strict::f64);
    out.end = f.required<double>(2, strict::f64);
    if constexpr (std::is_same_v<Kind, Edit::Duck>) {
      out.depth_db = f.optional<double>(3, strict::f64);
      out.ramp_beats = f.optional<double>(4, strict::f64);
    }
  }
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return Edit{std::move(out)};
}

std::optional<RackStrip> strip_of(std::string_view name, std::size_t tracks) {
  if (name == "drums") return RackStrip::drums();
  if (name == "master") return RackStrip::master();
  for (std::size_t i = 0; i < tracks; ++i) {
    // Compares whole generated names, so with 4 tracks "track3" matches, while "track4" and
    // "track03" do not.
    if (name == "track" + std::to_string(i)) return RackStrip::for_track(i);
  }
  return std::nullopt;
}

// The existing level at a beat, as playback computes it.
double level(const VolumeLane& lane, double beat) { return static_cast<double>(loop_format::volume_at(lane, beat)); }

// The same level for rising beats, walking the lane once: the player's
// interpolation over the two points around each beat.
class Walk {
 public:
  // Keeps a reference, so the lane must outlive the walk. `next_` only moves forward, so beats
  // passed to `at` must not fall.
  explicit Walk(const VolumeLane& lane) : lane_(lane) {}
  double at(double beat) {
    if (lane_.empty()) return 1.0;
    while (next_ < lane_.size() && beat >= lane_[next_].first) ++next_;
    const std::size_t from = next_ == 0 ? 0 : next_ - 1;
    // Before the first point or past the last one, a single point decides the level. For points at
    // 0, 4 and 8 and beat 5, `next_` is 2 and the span holds the points at 4 and 8.
    const std::size_t count = next_ == 0 || next_ == lane_.size() ? 1 : 2;
    return static_cast<double>(loop_format::volume_at(std::span(lane_).subspan(from, count), beat));
  }

 private:
  const VolumeLane& lane_;
  std::size_t next_ = 0;
};

// Every point of the lane before `start`.
VolumeLane before(const VolumeLane& lane, double start) {
  VolumeLane out;
  // Room for the most points a shape adds: a duck's start, two ramp ends and end. The fades add at
  // most three.
  out.reserve(lane.size() + 4);
  for (const auto& p : lane) {
    if (!(p.first < start)) break;
    out.push_back(p);
  }
  return out;
}

void fade_out(VolumeLane& out, const VolumeLane& lane, double s, double n, double length) {
  out.emplace_back(s, level(lane, s));
  out.emplace_back(n, 0.0);
  // The restore point is held within the song. A fade ending at the song's end gives `r` equal to
  // `n`, and no point is added; one ending on beat 8 of 16 comes back at 8.03125.
  const double r = std::isnan(length) ? n + restore_beats : std::min(n + restore_beats, length);
  if (!(r > n)) return;
  // A lane point this close after the fade brings the level back by itself. Adding `r` as well
  // would repeat a beat or break the rising order once `prepare` appends the later points.
  const bool taken = std::any_of(lane.begin(), lane.end(), [&](const auto& p) { return p.first > n && p.first <= r; });
  if (!taken) out.emplace_back(r, level(lane, r));
}

void fade_in(VolumeLane& out, const VolumeLane& lane, double s, double n) {
  if (s > 0.0) {
    // Holds the old level until just before the drop to 0; without it the lane would slope down
    // from its previous point. For a start on beat 4 this is 3.96875. It is left out if a kept
    // point already lies there or later.
    const double p = std::max(s - restore_beats, 0.0);
    if (out.empty() || p > out.back().first) out.emplace_back(p, level(lane, p));
  }
  out.emplace_back(s, 0.0);
  out.emplace_back(n, level(lane, n));
}

Result<void> duck(VolumeLane& out, const VolumeLane& lane, const Edit::Duck& edit) {
  const double s = edit.start;
  const double n = edit.end;
  const double d = edit.depth_db.value_or(default_depth_db);
  const double w = edit.ramp_beats.value_or((n - s) / 8.0);
  // Written as conditions that must hold, so a NaN in depth or ramp is refused too. The last one
  // keeps the two ramps from overlapping; they may meet in the middle.
  if (!(d >= lowest_depth_db && d < 0.0 && w > 0.0 && n - w >= s + w)) return fail(text::bad_duck);
  const double f = std::pow(10.0, d / 20.0);
  out.emplace_back(s, level(lane, s));
  const auto shaped = [&](double b, double g) {
    // Scales the old level by a factor that falls from 1 at the edges to `f` at the ramp ends. For
    // a span of 4 to 12 at -12 dB, `w` is 1 and `f` about 0.251, so beat 4.5 gets about 0.626 of
    // its level and beats 5 to 11 get 0.251.
    out.emplace_back(b, g * (1.0 - std::min(std::min(b - s, n - b) / w, 1.0) * (1.0 - f)));
  };
  const std::array<double, 2> ends{s + w, n - w};
  // The lane's beats strictly inside the dip and the two ramp ends, in
  // order without repeats. A song's lane rises strictly with finite gains:
  // then the ends merge in as the lane is walked, and the level at one of
  // its own points is that point's gain read as a float (the player's
  // interpolation adds exactly zero there; only a gain of -0 would come out
  // as +0, so such a lane goes the general way). Any other lane takes the
  // general way, in the total order.
  const auto inside = [&](const auto& p) { return p.first > s && p.first < n; };
  bool plain = true;
  double previous = -std::numeric_limits<double>::infinity();
  for (const auto& p : lane) {
    // One pass, no early exit: the loop stays branch-free and short.
    plain &= p.first > previous && p.first < std::numeric_limits<double>::infinity() && std::isfinite(p.second) &&
             !(p.second == 0.0 && std::signbit(p.second));
    previous = p.first;
  }
  if (plain) {
    const std::span<const std::pair<double, double>> points(lane);
    const auto at = [&](double b) { shaped(b, static_cast<double>(loop_format::volume_at(points, b))); };
    std::size_t e = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double b = points[i].first;
      if (!inside(points[i])) continue;
      // Ramp ends that come before this lane point go in first, so beats keep rising. When the
      // ramps meet, both ends are equal and the second is skipped.
      for (; e < ends.size() && ends[e] < b; ++e)
        if (e == 0 || ends[1] != ends[0]) at(ends[e]);
      // An end on a lane point is that point, kept once.
      while (e < ends.size() && ends[e] == b) ++e;
      shaped(b, static_cast<double>(static_cast<float>(points[i].second)));
    }
    for (; e < ends.size(); ++e)
      if (e == 0 || ends[1] != ends[0]) at(ends[e]);
    out.emplace_back(n, level(lane, n));
    return {};
  }
  // The first call moves the walk up to the start; its result is dropped because that point is
  // already in `out`. The sorted beats and then `n` follow, which keeps the calls rising.
  Walk walk(lane);
  (void)walk.at(s);
  {
    std::vector<double> beats;
    beats.reserve(lane.size() + ends.size());
    for (const auto& p : lane)
      if (inside(p)) beats.push_back(p.first);
    beats.insert(beats.end(), ends.begin(), ends.end());
    std::sort(beats.begin(), beats.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    // Equality comes from the same order as the sort, so repeats are neighbours and a ramp end on
    // a lane beat is kept once.
    beats.erase(
        std::unique(beats.begin(), beats.end(), [](double a, double b) { return std::strong_order(a, b) == 0; }),
        beats.end());
    for (const double b : beats) shaped(b, walk.at(b));
  }
  out.emplace_back(n, walk.at(n));
  return {};
}

}  // namespace

Result<Edit> Edit::read(const json::Value& value) {
  static constexpr std::array<std::string_view, 2> volume{"strip", "points"};
  static constexpr std::array<std::string_view, 1> clear{"strip"};
  static constexpr std::array<std::string_view, 3> fade{"strip", "start", "end"};
  static constexpr std::array<std::string_view, 5> ducking{"strip", "start", "end", "depth_db", "ramp_beats"};
  const json::Value* tag = nullptr;
  if (json::is_object(value)) {
    tag = json::find(value, "kind");
    if (tag == nullptr) return std::unexpected(strict::missing_field("kind"));
  } else if (json::is_array(value)) {
    if (value.empty()) return std::unexpected(strict::invalid_length(0, "tuple variant"));
    tag = &value[0];
  } else {
    return std::unexpected(strict::invalid_type(value, "internally tagged enum Edit"));
  }
  auto kind = strict::unit_variant(*tag, kinds);
  if (!kind) return std::unexpected(std::move(kind).error());
  // The cases are positions in `kinds`; the default is the last one, "duck".
  switch (*kind) {
    case 0:
      return fields<Volume>(value, *kind, volume);
    case 1:
      return fields<ClearVolume>(value, *kind, clear);
    case 2:
      return fields<FadeIn>(value, *kind, fade);
    case 3:
      return fields<FadeOut>(value, *kind, fade);
    default:
      return fields<Duck>(value, *kind, ducking);
  }
}

Result<Prepared> Edit::prepare(const Lanes* lanes, std::size_t tracks, double length) && {
  const std::string& name = std::visit([](const auto& k) -> const std::string& { return k.strip; }, kind);
  const auto strip = strip_of(name, tracks);
  if (!strip) return fail(text::no_strip);
  // A song without racks and a strip without a lane are both treated as an empty lane, so the code
  // below needs no null check.
  static const VolumeLane none;
  const VolumeLane* existing = &none;
  if (lanes) {
    if (const auto found = lanes->find(strip->volume_key()); found != lanes->end()) existing = &found->second;
  }
  const VolumeLane& lane = *existing;

  VolumeLane out;
  if (auto* v = std::get_if<Volume>(&kind)) {
    const bool outside =
        std::any_of(v->points.begin(), v->points.end(), [&](const auto& p) { return p.first > length; });
    if (v->points.empty() || outside) return fail(text::points_outside);
    // Moving the points out uses up the edit, which is why `prepare` is called on an rvalue. A
    // `ClearVolume` enters neither branch and leaves `out` empty.
    out = std::move(v->points);
  } else if (!std::holds_alternative<ClearVolume>(kind)) {
    const auto [s, n] = std::visit(
        [](const auto& k) -> std::pair<double, double> {
          if constexpr (requires { k.start; }) {
            return {k.start, k.end};
          } else {
            return {0.0, 0.0};
          }
        },
        kind);
    // Any NaN among start, end and length fails this test, so the shapes below work with ordered
    // numbers.
    if (!(0.0 <= s && s < n && n <= length)) return fail(text::bad_span);
    out = before(lane, s);
    if (std::holds_alternative<FadeOut>(kind)) {
      fade_out(out, lane, s, n, length);
    } else if (std::holds_alternative<FadeIn>(kind)) {
      fade_in(out, lane, s, n);
    } else if (auto done = duck(out, lane, std::get<Duck>(kind)); !done) {
      return std::unexpected(std::move(done).error());
    }
    // Old points from start to end, both included, are gone; the shape has written its own at
    // those beats. With points at 0, 6 and 10 and a fade from 4 to 8, those at 0 and 10 remain.
    for (const auto& p : lane) {
      if (p.first > n) out.push_back(p);
    }
  }
  // Checked on the joined lane, because points added by a shape can take a valid lane past the
  // limit on their number.
  if (!loop_format::valid_volume(out)) return fail(text::bad_lane);
  return Prepared{*strip, std::move(out)};
}

}  // namespace vorn_native_audio::automation
