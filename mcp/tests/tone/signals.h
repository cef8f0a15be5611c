// Recordings the tone tests make: tones, noise, ramps, and files from sox.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "test-support/src/temp_folder.h"

namespace tone_test {

using vorn_audio_assets::wav::Audio;

// Both channels get the same samples, so the result is two-channel audio that profiles as not
// stereo.
inline Audio mono(std::vector<float> samples, std::uint32_t rate = 48000) {
  Audio a;
  a.left = samples;
  a.right = std::move(samples);
  a.rate = rate;
  return a;
}

// The length is truncated to whole samples, and the phase starts at zero.
inline std::vector<float> sine(double hz, double seconds, double amplitude = 0.5, double rate = 48000) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// A held tone of `count` harmonics of f0, each at 1/n of the first.
inline std::vector<float> harmonics(double f0, double seconds, int count, double amplitude = 0.25,
                                    double rate = 48000) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    // Since the harmonics add up, `amplitude` scales the sum and is not its peak.
    for (int h = 1; h <= count; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
    out[i] = static_cast<float>(amplitude * v);
  }
  return out;
}

// Samples are uniform in the range from -amplitude to amplitude. The generator is local and
// seeded, so a repeated call with one seed returns the same samples.
inline std::vector<float> noise(double seconds, std::uint32_t seed, double amplitude = 0.3, double rate = 48000) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-amplitude, amplitude);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (float& x : out) x = static_cast<float>(d(gen));
  return out;
}

// Two channels of what `sox -n` makes with the given effects, at 48 kHz.
inline Audio sox(const std::string& effects, const vorn_test::TempFolder& folder) {
  // The name is fixed, so a second call with the same folder overwrites the first call's file; the
  // samples are already in memory by then.
  const auto file = folder / "sox.f32";
  // -D turns off sox's dither, which would otherwise add random noise to the signal.
  EXPECT_TRUE(vorn_test::shell("sox -D -n -r 48000 -c 1 -t f32 " + vorn_test::quoted(file) + " " + effects));
  const std::string bytes = vorn_test::read_file(file);
  // Raw f32 has no header: four bytes make one sample, and a trailing partial sample is dropped.
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return mono(std::move(values));
}

}  // namespace tone_test
