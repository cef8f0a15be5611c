// Attacks by band-limited spectral flux: every 110 frames a 512-point
// spectrum of both channels, each lane's rise over a held spectrum that
// decays slowly, and peaks of that rise that stand out from their recent
// past and are not merely the bleed of a louder lane.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "instrument-lab/src/capture/dsp.h"
#include "mcp/src/drum_reference/decode.h"
#include "mcp/src/drum_reference/drum_reference.h"

namespace vorn_mcp::drum_reference {

namespace {

namespace dsp = vorn_instrument_lab::capture::dsp;

constexpr std::size_t size = 512;
constexpr std::size_t bins = size / 2 + 1;
constexpr std::size_t hop = 110;

struct LaneShape {
  std::uint32_t low_hz, high_hz;
  double threshold, decay;
};
constexpr std::array<LaneShape, 3> lanes = {{
    {35, 150, 0.46, 0.975},
    {800, 3000, 0.19, 0.93},
    {4500, 10000, 0.075, 0.93},
}};

// How much of a lane's onset strength one unit of a real drum of each lane
// brings into it (kick, snare, hat as rows, the lane receiving it as
// columns), as a General MIDI kit measures with some room: a kick's click
// reaches the snare band, a snare's body the kick band and its wires the
// hat band, a hat's lower edge the snare band. Lanes are told apart by
// these shares, never by each lane's own loudest moment, which in a
// recording without snares is merely the kick's bleed.
constexpr std::array<std::array<double, 3>, 3> leak = {{
    {1.0, 0.2, 0.11},
    {1.1, 1.0, 0.95},
    {0.09, 0.55, 1.0},
}};
// The part of a lane's power that must be its own drum's for an attack.
constexpr double own_share = 0.25;

// Unmixes the three lanes' powers around a candidate into the powers of
// the drums that made them (powers of sources add), a drum that comes out
// negative taken as absent; returns the share of `lane`'s power its own
// drum accounts for.
double own_part(const std::array<double, 3>& strength, std::size_t lane) {
  std::array<double, 3> power{};
  for (std::size_t l = 0; l < 3; ++l) power[l] = strength[l] * strength[l];
  if (!(power[lane] > 0.0)) return 0.0;
  std::array<bool, 3> present = {true, true, true};
  std::array<double, 3> source{};
  for (int round = 0; round < 3; ++round) {
    // Solve power[b] = sum over present a of leak[a][b]^2 * source[a] for
    // the present lanes, by elimination on at most three unknowns.
    std::array<std::size_t, 3> at{};
    std::size_t n = 0;
    for (std::size_t l = 0; l < 3; ++l)
      if (present[l]) at[n++] = l;
    std::array<std::array<double, 4>, 3> m{};
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) m[r][c] = leak[at[c]][at[r]] * leak[at[c]][at[r]];
      m[r][3] = power[at[r]];
    }
    for (std::size_t c = 0; c < n; ++c) {
      std::size_t pivot = c;
      for (std::size_t r = c + 1; r < n; ++r)
        if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
      std::swap(m[c], m[pivot]);
      if (std::abs(m[c][c]) < 1e-12) return 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        if (r == c) continue;
        const double f = m[r][c] / m[c][c];
        for (std::size_t k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
      }
    }
    source = {};
    bool negative = false;
    for (std::size_t r = 0; r < n; ++r) {
      source[at[r]] = m[r][3] / m[r][r];
      if (source[at[r]] < 0.0) {
        present[at[r]] = false;
        negative = true;
      }
    }
    if (!present[lane]) return 0.0;
    if (!negative) break;
  }
  return std::max(source[lane], 0.0) / power[lane];
}

// The lane a bin belongs to by its whole-hertz frequency, or 3 for none.
std::array<std::uint8_t, bins> bin_lanes() {
  std::array<std::uint8_t, bins> out{};
  for (std::size_t k = 0; k < bins; ++k) {
    const std::size_t hz = k * decode::rate / size;
    out[k] = 3;
    for (std::uint8_t lane = 0; lane < 3; ++lane)
      if (hz >= lanes[lane].low_hz && hz <= lanes[lane].high_hz) out[k] = lane;
  }
  return out;
}

}  // namespace

std::vector<Attack> attacks(std::span<const vorn_base::Frame> frames) {
  const std::size_t n = frames.size();
  if (n == 0) return {};
  const std::size_t count = (n + hop - 1) / hop;
  const auto fft = dsp::Fft::create(size);
  const std::vector<double> window = dsp::hann(size);
  static const std::array<std::uint8_t, bins> lane_of = bin_lanes();
  std::vector<double> re(size), im(size);
  std::array<double, bins> held{};
  std::vector<std::array<double, 3>> strength;
  strength.reserve(count);
  std::array<double, 3> most{};

  for (std::size_t j = 0; j < count; ++j) {
    // Both channels in one transform: left in the real part, right in the
    // imaginary, and |L|^2 + |R|^2 = (|Z[k]|^2 + |Z[n-k]|^2) / 2.
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(j * hop) - 256;
    for (std::size_t i = 0; i < size; ++i) {
      const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(i);
      if (at < 0 || at >= static_cast<std::ptrdiff_t>(n)) {
        re[i] = im[i] = 0.0;
        continue;
      }
      const vorn_base::Frame& f = frames[static_cast<std::size_t>(at)];
      re[i] = window[i] * static_cast<double>(f.left);
      im[i] = window[i] * static_cast<double>(f.right);
    }
    fft.forward(re, im);
    std::array<double, 3> flux{};
    for (std::size_t k = 0; k < bins; ++k) {
      const std::uint8_t lane = lane_of[k];
      if (lane == 3) continue;
      const std::size_t mirror = (size - k) % size;
      const double power = 0.5 * (re[k] * re[k] + im[k] * im[k] + re[mirror] * re[mirror] + im[mirror] * im[mirror]);
      flux[lane] += std::max(power - held[k], 0.0);
      held[k] = std::max(power, held[k] * lanes[lane].decay);
    }
    std::array<double, 3> s{};
    for (std::size_t lane = 0; lane < 3; ++lane) {
      s[lane] = std::sqrt(flux[lane]);
      most[lane] = std::max(most[lane], s[lane]);
    }
    strength.push_back(s);
  }

  const double loudest = std::max({most[0], most[1], most[2], 0.0});
  if (loudest < 0.003) return {};
  std::vector<Attack> out;
  const auto frames_count = static_cast<std::ptrdiff_t>(count);
  for (std::uint32_t lane = 0; lane < 3; ++lane) {
    const double threshold = std::max({lanes[lane].threshold * most[lane], 0.0015 * loudest, 0.003});
    double last = -1.0;
    for (std::ptrdiff_t j = 0; j < frames_count; ++j) {
      const double c = strength[static_cast<std::size_t>(j)][lane];
      if (!(c >= threshold)) continue;
      bool peak = true;
      for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(j - 3, 0); i <= std::min(j + 3, frames_count - 1); ++i)
        peak = peak && !(strength[static_cast<std::size_t>(i)][lane] > c);
      if (!peak) continue;
      double sum = 0.0;
      std::ptrdiff_t past = 0;
      for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(j - 22, 0); i <= j - 4; ++i, ++past)
        sum += strength[static_cast<std::size_t>(i)][lane];
      if (past > 0 && sum / static_cast<double>(past) * 2.15 > c) continue;
      std::array<double, 3> m{};
      for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(j - 5, 0); i <= std::min(j + 7, frames_count - 1); ++i)
        for (std::size_t l = 0; l < 3; ++l) m[l] = std::max(m[l], strength[static_cast<std::size_t>(i)][l]);
      if (own_part(m, lane) < own_share) continue;
      const double time = static_cast<double>(static_cast<std::size_t>(j) * hop) / decode::rate;
      if (time - last < 0.055) continue;
      out.push_back({lane, time, c});
      last = time;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Attack& a, const Attack& b) { return a.time < b.time; });
  return out;
}

}  // namespace vorn_mcp::drum_reference
