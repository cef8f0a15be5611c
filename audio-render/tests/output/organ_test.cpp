// The organ built-in started alone through the command ring, in each of its
// four registrations, heard through the block cycle. It needs no track
// chain: without drawbar levels from a chain the registration's own levels
// play. Its voice low-pass follows the brightness start value (12 kHz × b),
// so a note must carry one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/builtins/builtins.h"

namespace ar = vorn_audio_render;

namespace {

std::vector<float> organ_note(std::uint32_t registration, std::uint64_t track) {
  auto p = ar::Renderer::prepare(48000, 0, false, false, {}, ar::offline_noise);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  if (!p) return {};
  ar::voice::StartOrgan start;
  start.voice = {1, 1};
  start.track = vorn_base::TrackIndex{track};
  start.registration = registration;
  start.first_key = true;
  // Key, velocity, onset, release, brightness, level, attack.
  start.note = {60.0, 0.8, 0.0, 0.3, 1.0, 0.8, 0.01};
  EXPECT_TRUE(p->port.commands().push(start).has_value());
  std::array<float, ar::offline_samples> buffer{};
  std::vector<float> heard;
  for (int block = 0; block < 60; ++block) {
    p->renderer.output_inner(buffer, 2, ar::input::InputBuses{}, true, false, true);
    heard.insert(heard.end(), buffer.begin(), buffer.end());
  }
  while (auto a = p->port.acks().pop()) {
    if (const auto* v = std::get_if<ar::ack::Voice>(&*a)) {
      EXPECT_EQ(v->applied, ar::Applied::Ok);
    }
  }
  EXPECT_EQ(p->port.shared()->fault(), 0u);
  return heard;
}

TEST(Organ, EachRegistrationSoundsWithoutATrackChain) {
  std::vector<std::vector<float>> renders;
  for (std::uint32_t registration = 0; registration < 4; ++registration) {
    for (const std::uint64_t track : {std::uint64_t{0}, std::uint64_t{6}}) {
      std::vector<float> heard = organ_note(registration, track);
      double energy = 0.0;
      bool finite = true;
      for (const float x : heard) {
        finite = finite && std::isfinite(x);
        energy += double{x} * x;
      }
      const double rms = heard.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(heard.size()));
      EXPECT_TRUE(finite) << registration << " on track " << track;
      EXPECT_GT(rms, 1e-3) << registration << " on track " << track;
      if (track == 0) renders.push_back(std::move(heard));
    }
  }
  for (std::size_t a = 0; a < renders.size(); ++a)
    for (std::size_t b = a + 1; b < renders.size(); ++b)
      EXPECT_NE(renders[a], renders[b]) << "registrations " << a << " and " << b << " sound alike";
  EXPECT_EQ(renders[0], organ_note(0, 0)) << "renders the same twice";
}

}  // namespace
