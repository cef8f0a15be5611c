// Volume automation edits an agent asks for: replace a strip's lane, clear
// it, fade in, fade out, or duck it over a span. `Edit::read` takes the JSON
// record (an object tagged by "kind", or an array of the kind and every one
// of its values in order) with the strict reader's refusals; `prepare` turns
// an edit into the strip's complete new lane against the lane the song has.
// The caller compares it with the current lane and sends it only when it
// differs.
//
// Pure: nothing here changes the song or touches a thread; it allocates the
// new lane.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/loop_format/record.h"

namespace vorn_native_audio::automation {

namespace text {
inline constexpr std::string_view no_strip = "Choose a track in this song, drums or master.";
inline constexpr std::string_view points_outside = "Supply points within the song. Use clear_volume to remove a curve.";
inline constexpr std::string_view bad_span = "Use 0 <= start < end <= song length in beats.";
inline constexpr std::string_view bad_duck =
    "Use a negative depth_db down to -96 and a positive ramp_beats up to half the dip.";
inline constexpr std::string_view bad_lane =
    "Use up to 512 [beat, gain] points in increasing beat order, with gain from 0 to 1.";
}  // namespace text

inline constexpr double default_depth_db = -12.0;
inline constexpr double lowest_depth_db = -96.0;
// How far past a fade-out the lane's own level comes back.
inline constexpr double restore_beats = 1.0 / 32.0;

using Lanes = std::map<std::string, vorn_core::loop_format::VolumeLane>;

struct Prepared {
  vorn_core::loop_format::RackStrip strip;
  vorn_core::loop_format::VolumeLane points;
};

struct Edit {
  struct Volume {
    std::string strip;
    vorn_core::loop_format::VolumeLane points;
  };
  struct ClearVolume {
    std::string strip;
  };
  struct FadeIn {
    std::string strip;
    double start = 0;
    double end = 0;
  };
  struct FadeOut {
    std::string strip;
    double start = 0;
    double end = 0;
  };
  struct Duck {
    std::string strip;
    double start = 0;
    double end = 0;
    std::optional<double> depth_db;
    std::optional<double> ramp_beats;
  };
  std::variant<Volume, ClearVolume, FadeIn, FadeOut, Duck> kind;

  // The five kind names, in the order of the variant.
  static constexpr std::array<std::string_view, 5> kinds{"volume", "clear_volume", "fade_in", "fade_out", "duck"};
  static vorn_base::Result<Edit> read(const vorn_base::json::Value& value);

  // `lanes` is none for a song without racks; `tracks` the song's track
  // count; `length` its length in beats.
  vorn_base::Result<Prepared> prepare(const Lanes* lanes, std::size_t tracks, double length) &&;
};

}  // namespace vorn_native_audio::automation
