#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/tests/render_fixtures.h"

namespace lab = vorn_instrument_lab;
using lab::phrase::Note;
using lab::phrase::Phrase;
using lab::render::Definition;

using lab_test::glass;
using lab_test::notes;
using lab_test::peak;
using lab_test::sine_definition;

namespace {
Phrase one_note() { return notes({Note{69.0, 0.8, 0.0, 0.5}}); }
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
