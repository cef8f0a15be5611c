// The mixer's channel strips as the user sets them: one strip per track and
// one for the master, each a level, a pan (tracks only) and three band gains.
//
// Every value is clamped on the way in and a NaN never replaces a value. The
// audio host owns the live state and sends single-control changes to the
// renderer; the music settings and the song mix keep it as JSON. A state is a
// plain value owned by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"

namespace vorn_core::mixer {

// One equaliser band of every strip: the renderer builds its filters from it.
struct Band {
  std::string_view kind;
  double frequency = 0.0;  // Hz
  std::optional<double> q;
};

// Low, mid and high, the bands the strip fields `low`, `mid` and `high` move.
inline constexpr std::array<Band, 3> bands{{
    {"lowshelf", 120.0, std::nullopt},
    {"peaking", 1000.0, 0.8},
    {"highshelf", 6000.0, std::nullopt},
}};

inline constexpr double min_level = -60.0;  // dB
inline constexpr double max_level = 6.0;
inline constexpr double max_band = 12.0;    // dB either way

struct Strip {
  std::optional<double> pan;  // -1 … 1; absent on the master
  double level = 0.0;         // dB
  double low = 0.0;
  double mid = 0.0;
  double high = 0.0;

  // NaN equals nothing, so two lists differing in a NaN are different.
  friend bool operator==(const Strip&, const Strip&) = default;
};

// A change to a strip: absent fields keep their value.
struct StripValues {
  std::optional<double> level;
  std::optional<double> pan;
  std::optional<double> low;
  std::optional<double> mid;
  std::optional<double> high;
};

enum class Key : std::uint8_t { Level, Pan, Low, Mid, High };

struct MixerChange {
  Strip strip;
  std::string name;
  std::uint32_t index = 0;
  Key key = Key::Level;
  double value = 0.0;  // after clamping
};

struct Failure {
  enum class Kind : std::uint8_t { UnknownChannel, InvalidReply, Disposed };
  Kind kind = Kind::UnknownChannel;
  std::string name;  // UnknownChannel only

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The debug form the audio host shows after "Mixer: ", e.g. UnknownChannel("track9").
std::string debug_text(const Failure& failure);

struct Shape {
  std::uint32_t count = 1;  // track strips, at least 1

  static Shape make(std::uint32_t count) noexcept { return Shape{count == 0 ? 1u : count}; }

  std::uint32_t master() const noexcept { return count; }
  // Does not check that the index is in range.
  std::string name(std::uint32_t index) const;
  std::optional<std::uint32_t> strip(std::string_view name) const noexcept;
  std::vector<std::string> strips() const;
  // The default strip for `name` with `second`, then `first` over it.
  std::expected<Strip, Failure> values(std::string_view name, const StripValues* first,
                                       const StripValues* second) const;
  Strip default_strip(std::uint32_t index) const noexcept;
};

// What a single-control change came to.
struct Invalid {};
struct Unchanged {};
using StripChange = std::variant<Invalid, Failure, Unchanged, MixerChange>;

class MixerState {
 public:
  static MixerState make(Shape shape);

  const Shape& shape() const noexcept { return shape_; }
  // Track strips then the master: always count + 1 entries.
  const std::vector<Strip>& strips() const noexcept { return strips_; }

  std::expected<Strip, Failure> set(std::string_view name, const StripValues& values);
  // Takes a change the renderer has accepted.
  std::expected<Strip, Failure> keep(const MixerChange& change);
  std::expected<void, Failure> reset(std::optional<std::string_view> name = std::nullopt);

  void load_json(const vorn_base::json::Value& value);
  vorn_base::json::Value merge_json(vorn_base::json::Value base) const;

 private:
  explicit MixerState(Shape shape) : shape_(shape) {}
  Shape shape_;
  std::vector<Strip> strips_;
};

StripValues values_of(const Strip& strip);

// Leaves the state as it is.
StripChange strip_change(const MixerState& state, std::uint32_t index, Key key, double value);

}  // namespace vorn_core::mixer
