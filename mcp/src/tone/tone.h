// How one recording sounds, as numbers an agent compares and words it quotes:
// its level and octave-band balance, brightness, decay, slow movement, stereo
// image, own noise floor, attack and bell measures, roughness and stray
// partials; and the comparison of a render's profile with a reference's.
//
// Pure computation on samples on the caller's thread: no files, no threads,
// no failures. Everything runs at the analysis rate of 48 kHz, to which the
// prepared signal is resampled; a measure that cannot be made is absent,
// never zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"

namespace vorn_mcp::tone {

using vorn_base::json::Value;

inline constexpr std::size_t band_count = 10;
inline constexpr std::array<double, band_count> band_centres{31.5,   63.0,   125.0,  250.0,  500.0,
                                                             1000.0, 2000.0, 4000.0, 8000.0, 16000.0};

// A slow periodic movement: rate in Hz and peak-to-peak depth in the series'
// unit (dB for the level, cents for the centroid).
struct Movement {
  double rate_hz = 0;
  double depth = 0;
};
using Motion = std::optional<Movement>;

struct Bell {
  double fundamental_db_per_s = 0;
  double upper_db_per_s = 0;
  double upper_vs_fundamental_db = 0;
};

struct Pluck {
  std::optional<double> attack_ms;
  std::optional<double> fundamental_fall_200ms_db;
  std::optional<double> upper_fall_200ms_db;
};

struct Profile {
  double seconds = 0;
  double sounding_seconds = 0;
  double level_db = 0;
  std::array<double, band_count> bands{};
  double centroid_hz = 0;
  std::optional<double> attack_hz;
  std::optional<double> sustain_hz;
  std::optional<double> decay_while_held_db_per_s;
  Motion level_movement;
  Motion spectral_movement;
  std::optional<double> correlation;
  std::optional<double> width;
  std::optional<double> noise_floor_dbfs;
  std::string noise_why;
  bool hiss = false;
  std::optional<double> roughness;
  std::optional<double> stray_partials_db;
  std::optional<Bell> bell;
  std::optional<Pluck> pluck;
  std::optional<double> level_spread_db;
  std::uint64_t onsets = 0;
  bool silent = true;
  bool stereo = false;
};

// A run of sounding frames of the profile: [first, end), end exclusive, in
// frames of 4096 samples at a hop of 1024.
using Stretch = std::pair<std::size_t, std::size_t>;

inline constexpr std::string_view no_quiet_stretch =
    "none found: no quiet stretch (digital silence between sounds, or too short)";
inline constexpr std::string_view quiet_stretch_is_music =
    "none found: the quietest stretch is still music (no real silence)";

Profile profile(const vorn_audio_assets::wav::Audio& audio);

// Samples [from * rate, to * rate) of both channels, clamped to the
// recording; `to` is a time, not a length, and an end before the start gives
// an empty excerpt.
vorn_audio_assets::wav::Audio excerpt(const vorn_audio_assets::wav::Audio& audio, std::optional<double> from,
                                      std::optional<double> to);

// The profile's steps, each on the prepared mono signal at `rate`.
struct Attacks {
  std::optional<Pluck> pluck;
  std::optional<Bell> bell;
};
// `onsets` are ascending sample positions.
Attacks attacks(std::span<const double> mono, double rate, std::span<const std::size_t> onsets);
// `series` holds one value per profile frame; `dt` is the frame hop in seconds.
Motion movement(std::span<const Stretch> held, std::span<const double> series, double dt, double scale,
                double least_depth);
std::optional<double> roughness(std::span<const double> mono, double rate, std::span<const Stretch> held);
std::optional<double> inharmonic(std::span<const double> mono, double rate, std::span<const Stretch> held);

// The number rounded to `decimals` places, halves away from zero; null when
// absent or not finite.
Value opt(std::optional<double> value, std::int32_t decimals);

// The feel measures as JSON, with the words an agent can quote.
Value feel_json(const Profile& profile);

// (centre Hz, second minus first dB) for each band finite and above -60 dB
// in both, in band order.
std::vector<std::pair<double, double>> band_differences(const Profile& first, const Profile& second);
Value moved(const Motion& motion, std::string_view unit, std::int32_t decimals);
Value noise_json(const Profile& profile);
Value stereo_json(const Profile& profile);

struct Comparison {
  Value json;
  std::vector<std::string> findings;  // the heaviest first, at most six
};
Comparison compare(const Profile& reference, const Profile& render);

// Text forms the reports share: fixed notation with `decimals` places (the
// exact binary value, ties to even, "-0" kept), optionally always signed;
// and a band's label ("31.5 Hz", "1 kHz").
std::string fixed(double value, int decimals, bool sign = false);
std::string band_label(double hz);

}  // namespace vorn_mcp::tone
