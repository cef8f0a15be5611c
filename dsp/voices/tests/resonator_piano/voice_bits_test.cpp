// Whole piano voices pinned bit for bit: each case strikes keys shaped like
// the bundled piano's (two or three detuned strings a partial, body modes, a
// stereo image, longitudinal modes, dispersion, a damper with buzz and thump,
// a knock with decorrelated bands and a lag) and plays a short script against
// it in blocks of 1, 77 and 256 frames. The hashes were taken from the voice
// before its string turn and knock were regrouped; any change to how the
// voice computes must leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/voices/src/resonator_piano/voice.h"

namespace rp = vorn_dsp::resonator_piano;

namespace {

constexpr double rate = 48000.0;

// Runs FNV-1a's 64-bit constants over whole 32-bit words instead of bytes, so its results differ
// from a bytewise FNV-1a. It folds in bit patterns, which tells 0.0 from -0.0 and catches a change
// in a float's last bit, and it depends on the order of the adds.
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(float v) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 0x100000001b3ull;
  }
};

// `image` off gives the one-channel form; `longitudinal` modes from 0 to 2.
rp::Key grand_key(std::uint8_t midi, bool image, int longitudinal) {
  rp::Key k;
  k.midi = midi;
  // Equal temperament around key 69 at 440 Hz: key 24 lies 45 semitones below it and gets about
  // 32.7 Hz.
  const float f0 = 440.0f * std::exp2((static_cast<float>(midi) - 69.0f) / 12.0f);
  // Low keys get more partials: key 24 has 86 and key 96 has 14, while the clamp holds keys from
  // 104 up at 6 and keys from 20 down at 90.
  const int partials = std::clamp(110 - static_cast<int>(midi), 6, 90);
  const int strings = midi < 35 ? 2 : 3;
  for (int i = 0; i < partials; ++i) {
    const float n = static_cast<float>(i + 1);
    rp::Partial p;
    // Stretches the partials above whole multiples of f0, as stiff strings do. At n = 50 the root
    // is sqrt(2), so that partial lies near 70.7 times f0.
    p.hz = f0 * n * std::sqrt(1.0f + 0.0004f * n * n);
    // Each fourth partial sits 9 dB under the slope: partial 4 gets -14 - 2.8 - 9 = -25.8 dB.
    p.level_db = -14.0f - 0.7f * n - (i % 4 == 3 ? 9.0f : 0.0f);
    p.velocity_db = 4.0f + 0.2f * n;
    for (int s = 0; s < strings; ++s) {
      // Two strings of a partial differ in at least three of these four values, so none can stand
      // in for another. The fmod less 3 keeps the last value in [-3, 3).
      p.strings.push_back({0.3f * static_cast<float>(s - 1), 6.0f / (1.0f + 0.15f * n) + static_cast<float>(s),
                           s == 1 ? 0.4f : 1.0f, std::fmod(0.7f * static_cast<float>(s) + 0.13f * n, 6.0f) - 3.0f});
    }
    k.partials.push_back(p);
    // Kept one per partial, in step with k.partials.
    k.damper.partial_rates.push_back(6.0f + 3.3f * n);
  }
  for (int i = 0; i < 20; ++i) {
    rp::Partial b;
    b.hz = 45.0f + 61.5f * static_cast<float>(i);
    b.level_db = -40.0f - static_cast<float>(i % 7);
    b.strings = {{0.0f, 0.5f - 0.01f * static_cast<float>(i), 1.0f, 1.1f * static_cast<float>(i % 5) - 2.0f}};
    k.body.push_back(b);
    k.damper.body_rates.push_back(4.0f);
  }
  for (int i = 0; i < 26; ++i) {
    k.knock.modes.push_back({47.0f * std::exp2(0.18f * static_cast<float>(i)), -44.0f - 0.2f * static_cast<float>(i),
                             0.55f - 0.01f * static_cast<float>(i), i % 3 == 0 ? -1.0f : 1.0f});
  }
  // Integer division adds a band per 16 keys: key 24 gets 4 bands and key 96 gets 9.
  for (int i = 0; i < 3 + midi / 16; ++i) {
    k.knock.noise.push_back({1000.0f * static_cast<float>(i + 1), -35.0f - 2.0f * static_cast<float>(i), 0.29f, 1.0f});
  }
  k.knock.pulse_s = 0.001f;
  k.knock.pulse_exponent = 1.07f;
  k.knock.slope_db = -4.8f;
  k.excitation = {7.3f, 4.7f, 1.36f, 0.0016f, 2.7f, 5.3f};
  k.rise_s = 0.0055f;
  k.delay_s = 0.00036f;
  k.decay_velocity_oct = -0.24f;
  k.arrival = {f0, 0.0003f, 0.3f};
  if (image) {
    for (int i = 0; i < partials; ++i) {
      rp::PartialPan pan;
      pan.count = static_cast<std::uint8_t>(strings);
      // Fills only the first count entries; a two-string key leaves the rest at their defaults.
      for (int s = 0; s < strings; ++s) {
        pan.entries[static_cast<std::size_t>(s)] = {-2.7f, -0.4f + 0.4f * static_cast<float>(s) + 0.01f * static_cast<float>(i),
                                                    -3.3f, -0.19f + 0.4f * static_cast<float>(s)};
      }
      k.image.partials.push_back(pan);
    }
    for (int i = 0; i < 26; ++i) {
      k.image.knock_modes.push_back({-2.0f, 0.2f * static_cast<float>(i % 7), -3.0f, -0.3f});
    }
    for (std::size_t i = 0; i < k.knock.noise.size(); ++i) {
      k.image.knock_noise.push_back({-1.6f, -5.1f, i == 1 ? 1.0f : 0.78f});
    }
    // Varies the lag by key and lets it fall between whole frames: key 24 gets 0.00064 s, about
    // 30.7 frames at 48 kHz.
    k.image.knock_lag_s = 0.0004f + 0.00001f * static_cast<float>(midi % 30);
  }
  for (int i = 0; i < longitudinal; ++i) {
    k.longitudinal.push_back({f0 * (13.0f + 4.0f * static_cast<float>(i)), -15.6f, 0.17f});
  }
  // A key without longitudinal modes leaves these three at their defaults, which is why
  // lone_group_key, asking for none, sets them itself.
  if (longitudinal > 0) {
    k.spread_hz = 33.8f;
    k.left_db = -0.5f;
    k.right_db = 0.3f;
  }
  k.damper.damped = true;
  k.damper.delay_s = 0.005f;
  k.damper.landing_s = 0.0194f;
  // Falls from 9.6 at key 24 to 4.1 at key 79 and is zero from key 80 up, so keys 88 and 96 run
  // without buzz.
  k.damper.buzz = midi < 80 ? 12.0f - 0.1f * static_cast<float>(midi) : 0.0f;
  k.damper.thump_db = -20.0f;
  k.damper.thump_pulse_s = 0.006f;
  return k;
}

rp::Tables grand_tables() {
  std::vector<rp::Key> keys = {grand_key(24, true, 2), grand_key(45, true, 1), grand_key(61, true, 1),
                               grand_key(79, true, 0), grand_key(96, true, 0), grand_key(52, false, 1),
                               grand_key(88, false, 0)};
  auto t = rp::Tables::make(std::move(keys), 0.56f);
  // The ASSERT macros of gtest return without a value, so a function that returns Tables has to
  // use EXPECT.
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

enum class Script { release, pedal, half_pedal, bends, restrike, absorb, quick };

struct Case {
  std::uint8_t midi;
  float velocity;
  Script script;
  // Each block size has its own pin because block boundaries change the bits in most cases; a few,
  // such as key 88's restrike, give one hash for the three.
  std::uint64_t expected[3];  // blocks of 1, 77 and 256 frames
};

// 30000 frames: the script's events fall inside blocks, which are split there
// as the block driver splits them.
std::uint64_t voice_hash(const rp::Tables& tables, const Case& c, std::size_t block) {
  auto made = rp::Voice::make(vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(made.has_value());
  rp::Voice& v = *made;
  auto twin = rp::Voice::make(vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(twin.has_value());
  // Two parameter sets split at velocity 0.5, which itself falls in the softer one: key 79's
  // release at 0.5 uses {-1.0, 0.4, 180}. Restrikes reuse the set of the first strike, even when
  // their own velocity passes 0.5.
  const rp::PlayingParameters params{c.velocity > 0.5f ? 1.5f : -1.0f, c.velocity > 0.5f ? 0.0f : 0.4f, 180.0f};
  v.start_with(tables, c.midi, params, 11u, c.velocity);
  struct Event {
    std::size_t at;
    int what;
  };
  // Events must ascend in time and stay below the total, since the loop fires one only when the
  // position equals its frame.
  std::vector<Event> events;
  switch (c.script) {
    case Script::release: events = {{9001, 0}}; break;
    case Script::pedal: events = {{5003, 1}, {14011, 2}, {14500, 0}}; break;
    case Script::half_pedal: events = {{7777, 3}, {20001, 2}}; break;
    case Script::bends: events = {{1234, 4}, {3001, 5}, {9999, 6}, {16000, 0}}; break;
    case Script::restrike: events = {{6007, 7}, {12345, 0}, {15001, 7}, {22222, 0}}; break;
    case Script::absorb: events = {{4100, 8}, {13000, 0}}; break;
    // Struck again and released while the modes still rise, so the damper
    // lands on the next strike's attack, and again across a block's edge.
    case Script::quick: events = {{150, 7}, {160, 0}, {2000, 7}, {2005, 0}, {2301, 7}, {2450, 0}}; break;
  }
  constexpr std::size_t total = 30000;
  std::vector<float> l(block), r(block);
  Hash h;
  std::size_t next = 0;
  for (std::size_t at = 0; at < total;) {
    while (next < events.size() && events[next].at == at) {
      switch (events[next].what) {
        case 0: v.release_lifted(0.3f, 0.0f); break;
        case 1: v.release_lifted(0.3f, 1.0f); break;
        case 2: v.relift(); break;
        case 3: v.release_lifted(0.3f, 0.45f); break;
        case 4: v.bend(0.3f); break;
        case 5: v.bend(-2.0f); break;
        case 6: v.bend(0.0f); break;
        // Strikes 0.2 harder than at first, capped at 1, so key 79 at velocity 1.0 repeats its
        // velocity.
        case 7: v.start_with(tables, c.midi, params, 12u, std::min(1.0f, c.velocity + 0.2f)); break;
        case 8:
          // The twin is absorbed straight after its own strike, before it has rendered a frame.
          twin->start_with(tables, c.midi, params, 13u, 0.5f * c.velocity);
          v.absorb(*twin, 0.7f);
          break;
        default: break;
      }
      ++next;
    }
    std::size_t n = std::min(block, total - at);
    // Cuts the block at the next event so that the position lands on it exactly. With blocks of
    // 256 and an event at 9001, 35 blocks reach 8960 and a block of 41 frames follows; later
    // blocks then count from 9001.
    if (next < events.size()) n = std::min(n, events[next].at - at);
    v.next_frames(l.data(), n, r.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // Interleaving the channels makes the hash depend on which side a sample came from.
      h.add(l[i]);
      h.add(r[i]);
    }
    at += n;
  }
  return h.h;
}

constexpr std::size_t blocks[3] = {1, 77, 256};

void expect_hashes(const rp::Tables& tables, std::span<const Case> cases) {
  for (const Case& c : cases) {
    for (std::size_t b = 0; b < 3; ++b) {
      const std::uint64_t got = voice_hash(tables, c, blocks[b]);
      // The key is widened to int because a uint8_t would print as a character.
      EXPECT_EQ(got, c.expected[b]) << "key " << int{c.midi} << " velocity " << c.velocity << " block " << blocks[b]
                                       << std::hex << " got 0x" << got;
    }
  }
}

}  // namespace

TEST(ResonatorPianoVoiceBits, VoicesRenderAsBefore) {
  const rp::Tables tables = grand_tables();
  const Case cases[] = {
      {24, 0.15f, Script::release, {0x1fcec348709911f9ull, 0xdbcd6dfe9db7d219ull, 0xe9e1f44db333ba21ull}},
      {24, 0.95f, Script::pedal, {0x2952530a4b88ca9full, 0xab89e61944f778e7ull, 0xa93ec90346a0a2ceull}},
      {45, 0.3f, Script::bends, {0xaa61038f7f157ef8ull, 0xa96721b0274c8504ull, 0x0c95c207f9677469ull}},
      {45, 0.9f, Script::half_pedal, {0x4668005018b7d934ull, 0xc90736460e705c31ull, 0x8ac5be84a678138bull}},
      {61, 0.2f, Script::restrike, {0x97d03959ab647e47ull, 0xbec8bfaf98a6686bull, 0xc71e5fc7c4ec1238ull}},
      {61, 0.85f, Script::absorb, {0xbc88bd77d78da7a9ull, 0xe6768d3c643b34a5ull, 0xa1eaa7e840e0b4faull}},
      {79, 0.5f, Script::release, {0xe6708783b52bf94bull, 0xcf6a0425417f1617ull, 0xd3557ac40411f637ull}},
      {79, 1.0f, Script::restrike, {0xc7a9672ac46cac26ull, 0xcd0ee5634830cdd5ull, 0xf6ade023348ea110ull}},
      {96, 0.25f, Script::pedal, {0xcf16a2c92dccaad8ull, 0xadc3c9404940753cull, 0x8058354b2e9c0f68ull}},
      {96, 0.95f, Script::bends, {0x0497828bf61e6f81ull, 0x0497828bf61e6f81ull, 0x0497828bf61e6f81ull}},
      {52, 0.6f, Script::release, {0x502b253f1ba3b119ull, 0xd647cbd05f83bfefull, 0x0a335f1b3f4f6239ull}},
      {52, 0.1f, Script::half_pedal, {0x65eefae53f9f67fbull, 0x407650a67f4a5a9full, 0xcdbcf0de0b36e891ull}},
      {88, 0.7f, Script::restrike, {0xf6d2a88f97b7e243ull, 0xf6d2a88f97b7e243ull, 0xf6d2a88f97b7e243ull}},
      {88, 0.4f, Script::absorb, {0x9048e032d0988fdbull, 0x246b0ea00b2fbdffull, 0x121cc0aa5751e205ull}},
      {45, 0.8f, Script::quick, {0x58d3f454cdd16267ull, 0xcd93c88773f7b928ull, 0xb034797121e3ac9eull}},
      {61, 0.4f, Script::quick, {0xe157534427fd8525ull, 0xde19f7e8af36ac2aull, 0x9b51ecdc0da623b0ull}},
      {52, 0.7f, Script::quick, {0xe40876588f899863ull, 0xfedcae73d4dc6ac9ull, 0x8856db998acf34cbull}},
  };
  expect_hashes(tables, cases);
}

// Keys of six strings, one group of modes, with a longitudinal mode that
// the lowest partial drives (key 90) or none does (key 91, whose resonator
// rings on a drive of zeros): the turn of a lone group, with and without the
// drive.
rp::Key lone_group_key(std::uint8_t midi, float longitudinal_ratio) {
  rp::Key k = grand_key(midi, true, 0);
  // Two partials of three strings each make the six. The damper rates and the pans are cut with
  // them so that the three lists stay one entry per partial.
  k.partials.resize(2);
  k.damper.partial_rates.resize(2);
  k.image.partials.resize(2);
  k.body.clear();
  k.damper.body_rates.clear();
  // The ratio counts from the first partial's stretched frequency, not from the key's nominal
  // pitch, so the mode lies at 2 or 6 times that partial itself.
  k.longitudinal.push_back({longitudinal_ratio * k.partials[0].hz, -15.6f, 0.17f});
  k.spread_hz = 33.8f;
  k.left_db = -0.5f;
  k.right_db = 0.3f;
  return k;
}

TEST(ResonatorPianoVoiceBits, LoneGroupRendersAsBefore) {
  std::vector<rp::Key> keys = {lone_group_key(90, 2.0f), lone_group_key(91, 6.0f)};
  auto tables = rp::Tables::make(std::move(keys), 0.56f);
  // Ends the test on failure, because the call below dereferences the result.
  ASSERT_TRUE(tables.has_value());
  const Case cases[] = {
      {90, 0.6f, Script::release, {0xc761a2417547cb9cull, 0xc761a2417547cb9cull, 0xc761a2417547cb9cull}},
      {90, 0.9f, Script::pedal, {0x7498c9a4b50b4660ull, 0x7498c9a4b50b4660ull, 0x7498c9a4b50b4660ull}},
      {90, 0.3f, Script::quick, {0xa6aac4512f210390ull, 0x15234968421fdb9eull, 0xb91e031c4c1ace0aull}},
      {91, 0.5f, Script::half_pedal, {0xaf39eaf19459f7b1ull, 0xc0a6088a77adfe0aull, 0x59e354784a84685aull}},
  };
  expect_hashes(*tables, cases);
}
