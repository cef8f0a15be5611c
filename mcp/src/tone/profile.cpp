/*
 * Turns a recording into a Profile, and cuts time ranges out of recordings. The profile is built
 * in a fixed order: sample power gives frame levels, levels and noise floor give a mask of
 * sounding frames, and the later measures draw on that mask. Onsets found in the levels then mark
 * where attack, sustain, decay and held stretches are read. Levels, centroids and mask share one
 * index, frame i starting at sample i * hop, so they must stay the same length.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/signal.h"
#include "mcp/src/tone/tone.h"

namespace vorn_mcp::tone {

namespace {

namespace capture = vorn_instrument_lab::capture;
namespace dsp = vorn_instrument_lab::capture::dsp;

constexpr std::size_t frame_size = 4096;
constexpr std::size_t hop = 1024;
constexpr std::size_t bins = frame_size / 2 + 1;
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// The clamp keeps zero power finite: digital silence reads -300 dB, not minus infinity.
double db(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

std::size_t frames_of(double seconds, double dt) { return vorn_base::to_usize(std::ceil(seconds / dt)); }

// Frames [from, before) while they sound; the run's end, exclusive.
std::size_t run_end(const std::vector<bool>& sounding, std::size_t from, std::size_t before) {
  std::size_t i = from;
  while (i < before && sounding[i]) ++i;
  return i;
}

// Absent when there are fewer than `least` values; the separate empty test holds even for a
// `least` of 0.
std::optional<double> median_of(const std::vector<double>& values, std::size_t least) {
  if (values.size() < least || values.empty()) return std::nullopt;
  return dsp::median(values);
}

}  // namespace

// Times become sample indices clamped to the left channel, and end is raised to at least start:
// from 2 s to 1 s at 48000 Hz gives 96000 for both and copies nothing. The right channel may be
// shorter or empty, so its range is clamped again to its own size.
vorn_audio_assets::wav::Audio excerpt(const vorn_audio_assets::wav::Audio& audio, std::optional<double> from,
                                      std::optional<double> to) {
  const std::size_t length = audio.left.size();
  const double rate = static_cast<double>(audio.rate);
  auto at = [&](double seconds) { return std::min(length, vorn_base::to_usize(seconds * rate)); };
  const std::size_t start = from ? at(std::max(*from, 0.0)) : 0;
  const std::size_t end = to ? std::max(start, at(*to)) : length;
  const std::size_t right_end = std::min(end, audio.right.size());
  const std::size_t right_start = std::min(start, right_end);
  vorn_audio_assets::wav::Audio out;
  out.rate = audio.rate;
  out.left.assign(audio.left.begin() + static_cast<std::ptrdiff_t>(start),
                  audio.left.begin() + static_cast<std::ptrdiff_t>(end));
  out.right.assign(audio.right.begin() + static_cast<std::ptrdiff_t>(right_start),
                   audio.right.begin() + static_cast<std::ptrdiff_t>(right_end));
  return out;
}

Profile profile(const vorn_audio_assets::wav::Audio& audio) {
  Profile out;
  out.seconds = audio.rate > 0 ? static_cast<double>(audio.left.size()) / static_cast<double>(audio.rate) : 0.0;

  // 1. Prepare.
  const capture::Signal signal = capture::Signal::create(audio);
  const capture::noise::NoiseFloor noise = capture::noise::measure(signal);
  const auto fft = dsp::Fft::shared(frame_size);
  const std::vector<double> window = dsp::hann(frame_size);
  out.stereo = signal.stereo;
  const std::vector<double>& mono = signal.mono;
  const double rate = capture::analysis_rate;
  const double dt = static_cast<double>(hop) / rate;
  const double bin_hz = rate / static_cast<double>(frame_size);

  // 2. Frame levels from the raw samples, so that the sounding frames are known
  // before the one spectral pass; no spectrum outlives its frame.
  const std::size_t frames = mono.size() >= frame_size ? (mono.size() - frame_size) / hop + 1 : 0;
  // A frame needs all its samples: 5119 samples give one frame, 5120 give two, and a shorter tail
  // is not measured.
  std::vector<double> levels(frames);
  std::vector<double> powers(frames);
  double peak = minus_inf;
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (std::size_t k = 0; k < frame_size; ++k) sum += mono[i * hop + k] * mono[i * hop + k];
    powers[i] = sum / static_cast<double>(frame_size);
    levels[i] = db(powers[i]);
    peak = std::max(peak, levels[i]);
  }

  // 3. Noise floor and sounding mask.
  double floor_base = -200.0;
  // A measured floor is accepted only at least 35 dB under the loudest frame; otherwise the reason
  // is recorded and floor_base stays at -200.
  if (noise.measured && noise.clean && noise.level_dbfs <= peak - 35.0) {
    out.noise_floor_dbfs = noise.level_dbfs;
    out.hiss = noise.hiss.present;
    floor_base = noise.level_dbfs + 10.0;
  } else {
    out.noise_why = noise.measured ? quiet_stretch_is_music : no_quiet_stretch;
  }
  // With a peak of -10 dB and a floor of -45 dB, peak - 40 is -50 and floor + 10 is -35, so frames
  // above -35 dB sound.
  const double threshold = std::min(std::max(peak - 40.0, floor_base), peak - 20.0);
  std::vector<bool> sounding(frames);
  // The fixed -110 dB limit rejects digital silence: there the levels and the peak are all -300
  // dB, the threshold falls to -320 dB, and the first test alone would pass.
  for (std::size_t i = 0; i < frames; ++i) sounding[i] = levels[i] > threshold && levels[i] > -110.0;

  // 4 and 5. Analysis band, centroids, octave bands and level.
  std::size_t lowest = std::min<std::size_t>(vorn_base::to_usize(std::round(20.0 / bin_hz)), bins - 1);
  // Bins are about 11.72 Hz apart, so 20 Hz rounds to bin 2. Bin 0 is the constant offset and must
  // stay out of the sums.
  if (lowest == 0) lowest = 1;
  const std::size_t highest =
      std::min<std::size_t>(vorn_base::to_usize(std::round(std::min(signal.bandwidth, 20000.0) / bin_hz)), bins - 1);
  // -1 marks a bin in no band. Bin 85, about 996 Hz, lies between 707 and 1414 Hz and so gets band
  // 5. Where rounded centres make two bands overlap, the break favours the lower one.
  std::vector<int> band_of(bins, -1);
  for (std::size_t k = lowest; k <= highest; ++k) {
    const double hz = static_cast<double>(k) * bin_hz;
    for (std::size_t b = 0; b < band_count; ++b)
      if (hz >= band_centres[b] / std::sqrt(2.0) && hz < band_centres[b] * std::sqrt(2.0)) {
        band_of[k] = static_cast<int>(b);
        break;
      }
  }
  std::vector<double> centroids(frames, 0.0);
  std::array<double, band_count> band_power{};
  double total = 0, sounding_power = 0;
  std::size_t count = 0;
  std::vector<double> sounding_centroids, sounding_levels;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::vector<double> p =
        fft->power(window, std::span<const double>(mono).subspan(i * hop, frame_size));
    double weighted = 0, sum = 0;
    for (std::size_t k = lowest; k <= highest; ++k) {
      weighted += static_cast<double>(k) * bin_hz * p[k];
      sum += p[k];
    }
    // Stored for silent frames too, which keeps the series aligned with the frame index.
    centroids[i] = sum > 0 ? weighted / sum : 0.0;
    if (!sounding[i]) continue;
    for (std::size_t k = lowest; k <= highest; ++k) {
      total += p[k];
      if (band_of[k] >= 0) band_power[static_cast<std::size_t>(band_of[k])] += p[k];
    }
    ++count;
    sounding_power += powers[i];
    sounding_centroids.push_back(centroids[i]);
    sounding_levels.push_back(levels[i]);
  }
  // Each band is a share of the total sounding power, independent of loudness: half of it reads
  // about -3 dB.
  for (std::size_t b = 0; b < band_count; ++b) out.bands[b] = total > 0 ? db(band_power[b] / total) : minus_inf;
  out.level_db = count > 0 ? db(sounding_power / static_cast<double>(count)) : minus_inf;
  out.sounding_seconds = static_cast<double>(count) * dt;
  out.silent = count == 0;
  out.centroid_hz = count > 0 ? dsp::median(sounding_centroids) : 0.0;

  // 6. Onsets.
  std::vector<std::size_t> onsets;
  // An onset is a sounding frame more than 6 dB above the quietest of the four before it, hence
  // the start at 4. A sound already steady in the first frame gives no onset.
  if (frames >= 5)
    for (std::size_t i = 4; i < frames; ++i) {
      if (!sounding[i]) continue;
      const double least = std::min({levels[i - 4], levels[i - 3], levels[i - 2], levels[i - 1]});
      if (!(levels[i] - least > 6.0)) continue;
      // One rise can pass the test in several frames running. Eight frames after the last onset is
      // 0.171 s and counts again; seven is 0.149 s and is dropped.
      if (!onsets.empty() && !(static_cast<double>(i - onsets.back()) * dt > 0.15)) continue;
      onsets.push_back(i);
    }
  out.onsets = onsets.size();

  // 7. Per-onset windows.
  const std::size_t attack_span = frames_of(0.12, dt), settle = frames_of(0.3, dt), peak_span = frames_of(0.15, dt),
                    delay = frames_of(0.1, dt);
  std::vector<double> attack_list, sustain_list, decay_list;
  std::vector<Stretch> held;
  for (std::size_t j = 0; j < onsets.size(); ++j) {
    const std::size_t o = onsets[j];
    const std::size_t next = j + 1 < onsets.size() ? onsets[j + 1] : frames;
    for (std::size_t i = o; i < std::min(next, o + attack_span); ++i)
      if (sounding[i]) attack_list.push_back(centroids[i]);
    for (std::size_t i = o + settle; i < next; ++i)
      if (sounding[i]) sustain_list.push_back(centroids[i]);
    if (static_cast<double>(next - o) * dt >= 0.8) {
      std::size_t p = o;
      // Ties move p to the later frame, so a flat top is left at its end. The line fit starts 5
      // frames after that and covers one unbroken sounding run of at least 0.5 s, or 24 frames;
      // its slope is in dB per second.
      for (std::size_t i = o; i < std::min(next, o + peak_span); ++i)
        if (levels[i] >= levels[p]) p = i;
      const std::size_t first = p + delay;
      const std::size_t end = first < next ? run_end(sounding, first, next) : first;
      if (end > first && static_cast<double>(end - first) * dt >= 0.5) {
        std::vector<double> x, y;
        for (std::size_t i = first; i < end; ++i) {
          x.push_back(static_cast<double>(i) * dt);
          y.push_back(levels[i]);
        }
        decay_list.push_back(dsp::line_fit(x, y).slope);
      }
    }
    const std::size_t from = o + settle;
    const std::size_t end = from < next ? run_end(sounding, from, next) : from;
    // 1.5 s takes 71 unbroken frames, counted after the 0.3 s settling time.
    if (end > from && static_cast<double>(end - from) * dt >= 1.5) held.emplace_back(from, end);
  }
  // Without a held stretch after an onset, whole sounding runs stand in, so a pad already sounding
  // at the start can still be measured.
  if (held.empty() && mono.size() >= frame_size)
    for (std::size_t i = 0; i < frames;) {
      if (!sounding[i]) {
        ++i;
        continue;
      }
      const std::size_t end = run_end(sounding, i, frames);
      if (static_cast<double>(end - i) * dt >= 1.5) held.emplace_back(i, end);
      i = end;
    }
  out.attack_hz = median_of(attack_list, 3);
  out.sustain_hz = median_of(sustain_list, 3);
  out.decay_while_held_db_per_s = median_of(decay_list, 1);

  // 8. Movement.
  out.level_movement = movement(held, levels, dt, 1.0, 0.5);
  std::vector<double> log_centroids(frames);
  // Octaves, which the factor 1200 below turns into cents; 0 replaces the logarithm of an empty
  // frame.
  for (std::size_t i = 0; i < frames; ++i) log_centroids[i] = centroids[i] > 0 ? std::log2(centroids[i]) : 0.0;
  out.spectral_movement = movement(held, log_centroids, dt, 1200.0, 10.0);

  // 9. Stereo.
  if (count > 0) {
    if (!signal.stereo) {
      out.correlation = 1.0;
      out.width = 0.0;
    } else {
      double ll = 0, rr = 0, lr = 0;
      const std::size_t length = std::min(signal.left.size(), signal.right.size());
      for (std::size_t i = 0; i < frames; ++i) {
        if (!sounding[i]) continue;
        // Frames overlap fourfold, so only the first 1024 samples of each are added; whole frames
        // would count most samples repeatedly.
        for (std::size_t k = i * hop; k < std::min(i * hop + hop, length); ++k) {
          ll += signal.left[k] * signal.left[k];
          rr += signal.right[k] * signal.right[k];
          lr += signal.left[k] * signal.right[k];
        }
      }
      if (ll + rr > 1e-20) {
        // A channel at least 120 dB under the other gives 0, which also avoids a division by zero.
        out.correlation =
            std::min(ll, rr) <= std::max(ll, rr) * 1e-12 ? 0.0 : std::clamp(lr / std::sqrt(ll * rr), -1.0, 1.0);
        const double mid = (ll + rr + 2.0 * lr) / 4.0;
        const double side = (ll + rr - 2.0 * lr) / 4.0;
        // Sound in one channel only splits equally into mid and side and gives width 1; an
        // inverted copy has no mid and gets the cap of 10.
        out.width = mid > 1e-20 ? std::min(std::sqrt(std::max(side, 0.0) / mid), 10.0) : 10.0;
      }
    }
  }

  // 10. Level spread.
  if (sounding_levels.size() >= 8)
    out.level_spread_db = dsp::quantile(sounding_levels, 0.9) - dsp::quantile(sounding_levels, 0.1);

  // 11. Attacks, at the centre of each onset frame.
  std::vector<std::size_t> positions;
  positions.reserve(onsets.size());
  // The frame's middle: onset frame 10 becomes sample 10240 + 2048 = 12288. Onsets were collected
  // in ascending order, as attacks requires.
  for (std::size_t o : onsets) positions.push_back(o * hop + frame_size - frame_size / 2);
  Attacks found = attacks(mono, rate, positions);
  out.pluck = found.pluck;
  out.bell = found.bell;

  // 12. Held-note measures.
  out.roughness = roughness(mono, rate, held);
  out.stray_partials_db = inharmonic(mono, rate, held);
  return out;
}

}  // namespace vorn_mcp::tone
