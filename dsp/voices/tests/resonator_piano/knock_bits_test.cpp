// The knock's output pinned bit for bit: every case below hashes the left and
// right bits of a render, and the hashes were taken from the bank before its
// loops were regrouped. A change to how the bank computes must leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/voices/src/resonator_piano/knock.h"
#include "dsp/voices/src/resonator_piano/voice.h"

namespace rp = vorn_dsp::resonator_piano;

namespace {

constexpr double rate = 48000.0;

struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(float v) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 0x100000001b3ull;
  }
};

// A key with `modes` knock modes and `bands` noise bands; `image` pans them,
// every third band fully correlated (drawing no second noise).
rp::Key knock_key(std::uint8_t midi, int modes, int bands, bool image, float lag_s, bool all_decorrelated) {
  rp::Key k;
  k.midi = midi;
  const float base = 110.0f * static_cast<float>(midi - 40) / 10.0f + 90.0f;
  for (int i = 0; i < modes; ++i) {
    k.knock.modes.push_back({base * static_cast<float>(i + 1) * 1.37f, -4.0f - 1.5f * static_cast<float>(i),
                             0.03f + 0.02f * static_cast<float>(i % 5), i % 3 == 1 ? -1.0f : 1.0f});
    k.knock.mode_laws.push_back({2.0f + 0.1f * static_cast<float>(i), -0.5f});
  }
  for (int i = 0; i < bands; ++i) {
    k.knock.noise.push_back({300.0f * static_cast<float>(i + 1), -10.0f - static_cast<float>(i), 0.02f + 0.01f * static_cast<float>(i % 4), 1.0f});
    k.knock.noise_laws.push_back({1.5f, 0.25f});
  }
  k.knock.pulse_s = 0.002f;
  k.knock.pulse_exponent = 0.4f;
  k.knock.slope_db = 3.0f;
  if (image) {
    for (int i = 0; i < modes; ++i) {
      k.image.knock_modes.push_back({-1.0f * static_cast<float>(i % 4), 0.2f * static_cast<float>(i), -2.0f + 0.5f * static_cast<float>(i % 3), -0.3f});
    }
    for (int i = 0; i < bands; ++i) {
      k.image.knock_noise.push_back({-1.5f, -0.5f * static_cast<float>(i % 3), all_decorrelated ? 0.3f : (i % 3 == 0 ? 1.0f : 0.4f)});
    }
    k.image.knock_lag_s = lag_s;
  }
  return k;
}

constexpr std::size_t blocks[3] = {1, 77, 256};

struct BankCase {
  int modes, bands;
  bool image;
  float lag_s;
  bool all_decorrelated;
  double dv, offset_db;
  std::uint32_t arrival;
  float board;
  std::uint64_t expected[3];  // blocks of 1, 77 and 256 frames
};

// Renders 9000 frames in calls of `block` frames into buffers that already
// hold a signal, re-striking once at frame 4000 (a thump's set in mid-render),
// and lets the bank cull when it may. `wide` picks the turns' sixteen-lane
// form, in which `fused` sums the modes inside their turn.
std::vector<float> bank_render(const BankCase& c, std::size_t block, bool fused, bool wide) {
  const rp::Key key = knock_key(60, c.modes, c.bands, c.image, c.lag_s, c.all_decorrelated);
  const rp::Derived derived = rp::Derived::make(key);
  rp::KnockBank bank;
  bank.fused_sums = fused;
  bank.wide_lanes = wide;
  bank.noise1 = 0x9E3779B9u;
  bank.noise2 = 0x3C6EF372u;
  const rp::ContactInfo contact{true, 0.7, 0.0015, 0.001};
  auto strike = [&](double pulse, bool law) {
    bank.set(key.knock, key.image, derived, key.midi, contact, pulse, c.offset_db, rate, c.dv, law);
    bank.arrival_frames = c.arrival;
    bank.board_share = c.arrival != 0 ? c.board : 1.0f;
  };
  strike(0.0021, true);
  constexpr std::size_t total = 9000;
  std::vector<float> l(total), r(total);
  for (std::size_t i = 0; i < total; ++i) {
    l[i] = 1e-3f * static_cast<float>(i % 17);
    r[i] = -1e-3f * static_cast<float>(i % 13);
  }
  bool restruck = false;
  for (std::size_t at = 0; at < total;) {
    if (!restruck && at >= 4000) {
      strike(0.004, false);
      restruck = true;
    }
    const std::size_t n = std::min(block, total - at);
    bank.render_add_stereo(l.data() + at, n, r.data() + at, n);
    at += n;
  }
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

std::uint64_t bank_hash(const BankCase& c, std::size_t block, bool wide) {
  Hash h;
  const std::vector<float> lr = bank_render(c, block, true, wide);
  const std::size_t total = lr.size() / 2;
  for (std::size_t i = 0; i < total; ++i) {
    h.add(lr[i]);
    h.add(lr[total + i]);
  }
  return h.h;
}

rp::Tables tables_of(std::vector<rp::Key> keys) {
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// A whole key with its knock and a damper thump: a strike, a release inside a
// block, rendered in calls of `block` frames.
rp::Key voiced_key(std::uint8_t midi, int modes, int bands) {
  rp::Key k = knock_key(midi, modes, bands, true, 0.0008f, false);
  const float hz = 440.0f * std::exp2((static_cast<float>(midi) - 69.0f) / 12.0f);
  for (int i = 0; i < 3; ++i) {
    rp::Partial p;
    p.hz = hz * static_cast<float>(i + 1);
    p.level_db = -6.0f * static_cast<float>(i + 1);
    p.strings = {{0.0f, 3.0f, 1.0f, 0.2f}};
    k.partials.push_back(p);
  }
  k.damper.damped = true;
  k.damper.partial_rates = {20.0f, 30.0f, 40.0f};
  k.damper.delay_s = 0.006f;
  k.damper.landing_s = 0.02f;
  k.damper.thump_db = -8.0f;
  k.damper.thump_pulse_s = 0.003f;
  return k;
}

std::uint64_t voice_hash(const rp::Tables& tables, std::uint8_t midi, float velocity, std::size_t block) {
  auto v = rp::Voice::make(vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(v.has_value());
  v->start_with(tables, midi, {}, 7u, velocity);
  constexpr std::size_t total = 12000, release_at = 3001;
  std::vector<float> l(block), r(block);
  Hash h;
  bool released = false;
  for (std::size_t at = 0; at < total;) {
    std::size_t n = std::min(block, total - at);
    if (!released && at < release_at && at + n > release_at) n = release_at - at;
    if (!released && at == release_at) {
      v->release_lifted(0.3f, 0.0f);
      released = true;
    }
    v->next_frames(l.data(), n, r.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      h.add(l[i]);
      h.add(r[i]);
    }
    at += n;
  }
  return h.h;
}

}  // namespace

TEST(KnockBits, BankRendersAsBefore) {
  const BankCase cases[] = {
      {3, 0, false, 0.0f, false, 0.0, 0.0, 0, 0.0f, {0xc20e3192d1efa875ull, 0x9461c6fe4b905754ull, 0x6b731f9adfbc611eull}},
      {12, 0, true, 0.0008f, false, 0.3, -2.0, 0, 0.0f, {0x665425da07730dfaull, 0xa4c04e4ff0a23062ull, 0x568462f1befd6e06ull}},
      {12, 6, true, 0.0008f, true, -0.4, 1.0, 0, 0.0f, {0x46c9b7ad27366025ull, 0x34ff87cf4247f842ull, 0xdd0756eeaee41654ull}},
      {20, 12, true, -0.0005f, false, 0.5, 0.0, 0, 0.0f, {0x426ed88c2260d86aull, 0x2435de104307f3e1ull, 0xd73cc5b967f60a2dull}},
      {9, 5, false, 0.0f, false, 0.1, 0.0, 0, 0.0f, {0xc78d6c195ad5c083ull, 0x9b30ddbcc00ab940ull, 0x46164e8864afc948ull}},
      {17, 3, true, 0.0f, false, 0.0, 0.0, 90, 0.35f, {0xf46778bb1e91d5bcull, 0x44ad344a9b0df327ull, 0x712353a7048e97c3ull}},
      {0, 9, true, 0.001f, true, 0.2, -1.0, 0, 0.0f, {0xcaf3068670f34d0ull, 0x2ee5f98223762fc3ull, 0x59017e48e5883740ull}},
      {64, 32, true, 0.002f, false, -0.2, 0.0, 40, 0.6f, {0xf1748ca1182f2d61ull, 0x4e5b93ac6e2b7d21ull, 0x6918236bc9fdf5ecull}},
      // Lags shorter than a run, either way: the run reads what it writes.
      {26, 6, true, 0.0001f, true, 0.1, 0.0, 0, 0.0f, {0x81ea36c039fb3864ull, 0x703ed1cc501a3177ull, 0xe5173ab65cfda692ull}},
      {26, 6, true, -0.0002f, true, 0.1, 0.0, 0, 0.0f, {0x5c1838ee080d7e24ull, 0xe507c7e005b5c665ull, 0xa7287b0aa0ccbc61ull}},
      // Lags near the line's whole length, either way: a run writes where its
      // first frames were read.
      {12, 6, true, 0.0213f, true, 0.1, 0.0, 0, 0.0f, {0xeece494b11710e5bull, 0xc50248924603de65ull, 0xd01967147ce23a7full}},
      {12, 6, true, -0.0211f, false, 0.1, 0.0, 0, 0.0f, {0x236ee7a65121624ull, 0xa177040f435a696dull, 0x9eeae4c8dd734277ull}},
  };
  // Both forms of the turns, whichever this CPU takes: a CPU without
  // AVX-512 runs the sixteen-lane one in its narrower clones.
  for (const bool wide : {true, false}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      for (std::size_t b = 0; b < 3; ++b) {
        const std::uint64_t got = bank_hash(cases[i], blocks[b], wide);
        EXPECT_EQ(got, cases[i].expected[b]) << (wide ? "wide" : "narrow") << " case " << i << " block "
                                             << blocks[b] << std::hex << " got 0x" << got;
      }
    }
  }
}

// The modes' sums taken inside the turn against the rows summed apart, on
// blocks whose runs are whole groups of eight frames, partial ones or both,
// one channel and two, through a pulse, a board arrival and a re-strike.
TEST(KnockBits, FusedSumsMatchTheRows) {
  const BankCase cases[] = {
      {3, 0, false, 0.0f, false, 0.0, 0.0, 0, 0.0f, {}},
      {26, 6, true, 0.0008f, true, -0.4, 1.0, 0, 0.0f, {}},
      {20, 12, true, -0.0005f, false, 0.5, 0.0, 0, 0.0f, {}},
      {9, 5, false, 0.0f, false, 0.1, 0.0, 0, 0.0f, {}},
      {64, 32, true, 0.002f, false, -0.2, 0.0, 40, 0.6f, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (const std::size_t block : {1, 7, 8, 24, 77, 256}) {
      const std::vector<float> fused = bank_render(cases[i], block, true, true);
      const std::vector<float> rows = bank_render(cases[i], block, false, true);
      const auto at = std::mismatch(fused.begin(), fused.end(), rows.begin(), [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
      });
      EXPECT_TRUE(at.first == fused.end()) << "case " << i << " block " << block << ": first differing sample "
                                           << (at.first - fused.begin()) << " fused " << *at.first << " rows "
                                           << *at.second;
    }
  }
}

TEST(KnockBits, VoiceRendersAsBefore) {
  const rp::Tables tables = tables_of({voiced_key(40, 14, 0), voiced_key(60, 10, 6), voiced_key(84, 6, 11)});
  struct Case {
    std::uint8_t midi;
    float velocity;
    std::uint64_t expected[3];
  };
  const Case cases[] = {
      {40, 0.15f, {0x7f778d023491a2f7ull, 0x8d8d699ab04618ffull, 0xfbfa1418855bc49full}},
      {40, 0.95f, {0x503086282cc98a56ull, 0xada96ab33527ffeaull, 0x1f89b4a7af84a22cull}},
      {60, 0.2f, {0x822e5c881de0fd4dull, 0xf184dfc0189824e5ull, 0xf162b2b7b332aa30ull}},
      {60, 0.9f, {0x2eb4f69f39071959ull, 0xdf5141c6232c0c6aull, 0x52443e22e75ae7c5ull}},
      {84, 0.3f, {0x4828f56f6c7c7eb6ull, 0x2b8a29db8f78b829ull, 0xe25fea7d055226fdull}},
      {84, 1.0f, {0xfadd9615689bd887ull, 0x7e7ace2540c0ee06ull, 0xa99d2a1451b8044bull}},
  };
  for (const Case& c : cases) {
    for (std::size_t b = 0; b < 3; ++b) {
      const std::uint64_t got = voice_hash(tables, c.midi, c.velocity, blocks[b]);
      EXPECT_EQ(got, c.expected[b]) << "key " << int{c.midi} << " velocity " << c.velocity << " block " << blocks[b]
                                    << std::hex << " got 0x" << got;
    }
  }
}
