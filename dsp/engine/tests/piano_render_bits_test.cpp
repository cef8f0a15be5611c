// The resonator piano's voices through the track job, a block at a time, held
// to the digests of their renders: a faster way of rendering them must give
// every one of these frames unchanged.
#include <gtest/gtest.h>

#include <bit>
#include <ios>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/engine/src/track_render/job.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp::track_render {
namespace {

using modal_test::build;
using modal_test::sine_profile;
namespace rp = resonator_piano;
namespace rv = resonator_voice;

constexpr double rate = 48000.0;
constexpr std::uint64_t length = 24000;

// Keys 60 and 64 with everything the strings render: three detuned strings a
// partial, body modes, a stereo image, longitudinal modes, dispersed arrival,
// a rising attack and a damper that lands with a buzz and a thump. Key 67 has
// no image, so it renders its modes in one channel.
rp::Tables piano_tables() {
  std::vector<rp::Key> keys;
  for (const std::uint8_t midi : {std::uint8_t{60}, std::uint8_t{64}, std::uint8_t{67}}) {
    rp::Key k;
    k.midi = midi;
    const float f0 = 261.6f * (midi == 60 ? 1.0f : midi == 64 ? 1.26f : 1.5f);
    for (int i = 0; i < 14; ++i) {
      const float n = static_cast<float>(i + 1);
      rp::Partial p;
      p.hz = f0 * n * (1.0f + 0.0003f * n * n);
      p.level_db = -12.0f - 1.5f * n;
      const float t = 6.0f / (1.0f + 0.2f * n);
      p.strings = {{-0.09f, t, 1.0f, 0.0f}, {0.04f, t * 1.1f, 0.9f, 0.3f}, {0.13f, t * 0.9f, 0.7f, 0.7f}};
      k.partials.push_back(p);
    }
    for (int i = 0; i < 5; ++i) {
      rp::Partial b;
      b.hz = 110.0f + 171.0f * static_cast<float>(i);
      b.level_db = -30.0f;
      b.strings = {{0.0f, 0.5f, 1.0f, 0.0f}};
      k.body.push_back(b);
    }
    if (midi != 67) {
      for (std::size_t i = 0; i < k.partials.size(); ++i) {
        const float s = static_cast<float>(i) * 0.37f;
        rp::PartialPan pan;
        pan.entries[0] = {-1.0f - s, 0.1f * s, -2.5f + s, -0.2f * s};
        k.image.partials.push_back(pan);
      }
      for (std::size_t i = 0; i < k.body.size(); ++i) {
        rp::PartialPan pan;
        pan.entries[0] = {-3.0f, 0.4f, -1.0f, -0.3f};
        k.image.body.push_back(pan);
      }
    }
    k.longitudinal = {{f0 * 4.1f, -20.0f, 0.4f}, {f0 * 7.3f, -26.0f, 0.3f}};
    k.spread_hz = 30.0f;
    k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}};
    k.knock.pulse_s = 0.002f;
    k.damper.damped = true;
    k.damper.partial_rates.assign(k.partials.size(), 30.0f);
    k.damper.body_rates.assign(k.body.size(), 10.0f);
    k.damper.delay_s = 0.004f;
    k.damper.landing_s = 0.012f;
    k.damper.buzz = 0.3f;
    k.damper.thump_db = -30.0f;
    k.damper.thump_pulse_s = 0.003f;
    k.arrival = {f0, 0.0004f, 0.002f};
    k.rise_s = 0.003f;
    k.delay_s = 0.002f;
    keys.push_back(std::move(k));
  }
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  if (!t) throw std::runtime_error("piano tables refused");
  return std::move(*t);
}

const rp::Tables& tables() {
  static const rp::Tables t = piano_tables();
  return t;
}

struct Voicing {
  std::uint8_t key;
  std::uint32_t id, owner;
  bool coupled;
  double release_s;  // 0: held
};

// A job's voices rendered block by block, the pedal down until `pedal_up`,
// every frame of every voice folded into one digest.
// `followers_reached` counts the followers a leader's damper or fold reached.
// With `packed` each voice also has the packed frames and run the sink
// takes, which must say what its cached frames say.
std::uint64_t render(const std::vector<Voicing>& voicings, std::size_t block, std::uint64_t pedal_up,
                     std::size_t& followers_reached, bool packed = false) {
  rv::Pool pool = std::move(*rv::Pool::make(8, vorn_base::ProcessSpec{rate}));
  std::vector<ModalVoice> voices;
  voices.reserve(voicings.size());
  auto buffers = std::make_unique<std::array<VoiceBuffer, 8>>();
  auto packs = std::make_unique<std::array<PackedFrames, 8>>();
  std::array<VoiceRun, 8> runs{};
  std::vector<JobVoice> entries;
  for (std::size_t i = 0; i < voicings.size(); ++i) {
    const Voicing& w = voicings[i];
    EXPECT_TRUE(pool.start(i, tables(), w.key, 7 + static_cast<std::uint32_t>(i), 0.75f, 0.5f, 0.2f, 80.0f, rv::Chain{}));
    voices.push_back(build(sine_profile(), static_cast<double>(w.key), 0.0, rate, ResonatorFamily{0.3f, 0.0f}));
    voices[i].resonator->damper_owner = w.owner;
    // As the engine marks them at the start: a leader renders the frame of
    // each fold on its own.
    for (const Voicing& other : voicings) voices[i].resonator->has_followers |= other.owner == w.id;
    if (w.release_s > 0.0) voices[i].release_note(w.release_s, 0.0);
    JobVoice e;
    e.voice = &voices[i];
    e.family = family::of(voices[i]);
    e.buffer = &(*buffers)[i];
    e.order_position = i;
    e.voice_id = w.id;
    e.resonator = &pool.slot(i);
    e.coupled = w.coupled;
    if (packed) {
      e.packed = &(*packs)[i];
      e.run = &runs[i];
    }
    entries.push_back(e);
  }
  JobContext context;
  context.rate = rate;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      hash ^= (v >> (8 * b)) & 0xffU;
      hash *= 0x100000001b3ULL;
    }
  };
  for (std::uint64_t start = 0; start < length; start += block) {
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(block, length - start));
    for (JobVoice& e : entries) e.frames = frames;
    context.block_start = start;
    context.block_end_mark = start + frames;
    context.sustain = start < pedal_up;
    TrackJob job{std::span<JobVoice>(entries), &context, false};
    job.render();
    EXPECT_TRUE(job.done);
    // A voice handed on whole has its cached frames written when read.
    for (std::size_t i = 0; packed && i < entries.size(); ++i)
      if (runs[i].packed_only) unpack((*packs)[i], runs[i], (*buffers)[i]);
    for (std::size_t i = 0; packed && i < entries.size(); ++i) {
      const VoiceRun& r = runs[i];
      std::size_t begin = 0;
      while (begin < frames && (*buffers)[i][begin].tag == 0) ++begin;
      std::size_t end = begin;
      while (end < frames && (*buffers)[i][end].tag != 0) ++end;
      EXPECT_EQ(r.begin, begin) << "voice " << i << ", block at " << start;
      EXPECT_EQ(r.end, end) << "voice " << i << ", block at " << start;
      EXPECT_EQ(r.first_error, frames);
      for (std::size_t f = 0; f < frames; ++f) {
        const CachedFrame& c = (*buffers)[i][f];
        const vorn_base::Frame& p = (*packs)[i][f];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(p.left), std::bit_cast<std::uint32_t>(c.left)) << "frame " << start + f;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(p.right), std::bit_cast<std::uint32_t>(c.right)) << "frame " << start + f;
        EXPECT_EQ(c.error, status_success);
      }
    }
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const CachedFrame& c = (*buffers)[i][f];
        mix(static_cast<std::uint64_t>(c.tag));
        mix(std::bit_cast<std::uint32_t>(c.left));
        mix(std::bit_cast<std::uint32_t>(c.right));
        mix(c.alive ? 1 : 0);
      }
    }
  }
  for (std::size_t i = 0; i < voicings.size(); ++i) {
    const ResonatorPart& part = *voices[i].resonator;
    if (voicings[i].owner != 0 && (part.landed || part.absorbed)) ++followers_reached;
  }
  return hash;
}

struct Case {
  const char* name;
  std::vector<Voicing> voicings;
  std::uint64_t pedal_up;
  std::uint64_t digest_256, digest_100, digest_1;
};

TEST(PianoRenderBits, VoicesKeepEveryBitOfTheirRenders) {
  const std::vector<Case> cases = {
      {"held, stereo and one-channel", {{60, 1, 0, false, 0.0}, {64, 2, 0, false, 0.0}, {67, 3, 0, false, 0.0}}, 0,
       0x4c8f608da0a2590, 0x4c8f608da0a2590, 0x4c8f608da0a2590},
      {"released inside a block", {{60, 1, 0, false, 0.0371}, {67, 2, 0, false, 0.0529}}, 0,
       0xa0e421d164185f4f, 0xa0e421d164185f4f, 0xa0e421d164185f4f},
      {"a repeated key following its leader",
       {{60, 1, 0, true, 0.0457}, {60, 2, 1, true, 0.0}, {64, 3, 0, true, 0.0}}, 0,
       0x4bb88e7ab4507045, 0x4bb88e7ab4507045, 0x4bb88e7ab4507045},
      {"released under the pedal, lifted later", {{60, 1, 0, false, 0.02}, {64, 2, 0, true, 0.03}, {64, 3, 2, true, 0.0}}, 5000,
       0x929faf69e0d2729f, 0x31c12d41d772682, 0x31c12d41d772682},
      {"a chain of three on one key beside a lone voice",
       {{60, 1, 0, true, 0.011}, {60, 2, 1, true, 0.0}, {60, 3, 2, true, 0.0}, {64, 4, 0, false, 0.03}}, 0,
       0x87fc9000126df878, 0x87fc9000126df878, 0x87fc9000126df878},
      {"two leaders, each followed, one released under the pedal",
       {{64, 1, 0, true, 0.004}, {60, 2, 0, true, 0.09}, {64, 3, 1, true, 0.0}, {60, 4, 2, true, 0.0}}, 13000,
       0xf778fe3d0769f6e5, 0x7a3c8a35fce1f437, 0x7a3c8a35fce1f437},
  };
  for (const Case& c : cases) {
    std::size_t reached = 0;
    const std::uint64_t d256 = render(c.voicings, 256, c.pedal_up, reached);
    const std::uint64_t d100 = render(c.voicings, 100, c.pedal_up, reached);
    const std::uint64_t d1 = render(c.voicings, 1, c.pedal_up, reached);
    // Handed on through the packed frames the sink takes, the same frames.
    const std::uint64_t p256 = render(c.voicings, 256, c.pedal_up, reached, true);
    const std::uint64_t p100 = render(c.voicings, 100, c.pedal_up, reached, true);
    std::size_t followers = 0;
    for (const Voicing& w : c.voicings) followers += w.owner != 0 ? 1 : 0;
    EXPECT_EQ(reached, 5 * followers) << c.name << ": every follower hears of its leader";
    EXPECT_EQ(d256, c.digest_256) << c.name << ", blocks of 256: 0x" << std::hex << d256;
    EXPECT_EQ(d100, c.digest_100) << c.name << ", blocks of 100: 0x" << std::hex << d100;
    EXPECT_EQ(d1, c.digest_1) << c.name << ", frame by frame: 0x" << std::hex << d1;
    EXPECT_EQ(p256, c.digest_256) << c.name << ", packed blocks of 256: 0x" << std::hex << p256;
    EXPECT_EQ(p100, c.digest_100) << c.name << ", packed blocks of 100: 0x" << std::hex << p100;

  }
}

}  // namespace
}  // namespace vorn_dsp::track_render
