#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "instrument-lab/src/render_phrase.h"

namespace lab = vorn_instrument_lab;
using lab::phrase::Note;
using lab::phrase::Phrase;
using lab::render::Definition;

namespace {

constexpr std::string_view sine = R"({
  "format": "vorn.instrument/1", "id": "test-sine", "name": "Test sine", "gm_program": 4, "license": "CC0-1.0",
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 0.5}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";

Phrase one_note(double start = 0.0, double duration = 0.5) {
  Phrase p;
  p.notes = {Note{69.0, 0.8, start, duration}};
  p.tail = 0.5;
  return p;
}

const Definition glass{vorn_dsp::instrument::Instrument::Glass};
const Definition sine_definition{std::string(sine)};

float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (const float v : x) p = std::max(p, std::fabs(v));
  return p;
}

}  // namespace

TEST(RenderPhrase, RendersTwiceTheSame) {
  for (const Definition* d : {&glass, &sine_definition}) {
    const auto a = lab::render_phrase(*d, one_note(), {});
    ASSERT_TRUE(a) << a.error();
    const auto b = lab::render_phrase(*d, one_note(), {});
    ASSERT_TRUE(b) << b.error();
    EXPECT_GT(peak(a->audio.left), 1e-3f);
    EXPECT_EQ(a->audio.left, b->audio.left);
    EXPECT_EQ(a->audio.right, b->audio.right);
    EXPECT_EQ(a->audio.left.size(), 48000u);  // (0.5 + 0.5 tail) s
    EXPECT_EQ(a->report.refused_notes, 0u);
  }
}
