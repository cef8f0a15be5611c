/*
 * Checks the rendering of a phrase into audio with a report, and the analysis that the report
 * carries. The render tests compare whole runs with each other, repeated or with helper threads,
 * down to the sample. The analysis tests measure signals whose answers follow from arithmetic,
 * such as a sine, a constant level, silence and no samples at all. One test joins the two: it
 * renders a phrase, measures each note again on its own and compares the results with the
 * report's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/src/pitch.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/instrument.h"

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
    // The song and the report share the one compile.
    const std::uint64_t before = lab::render::compiles();
    const auto a = lab::render_phrase(*d, one_note(), {});
    ASSERT_TRUE(a) << a.error();
    // The counter keeps running across renders, so only the difference around one call means
    // anything. It is 1 for the built-in as well as for the sine instrument.
    EXPECT_EQ(lab::render::compiles() - before, 1u);
    const auto b = lab::render_phrase(*d, one_note(), {});
    ASSERT_TRUE(b) << b.error();
    // Two silent renders would also be equal, so the sound is checked before the samples are
    // compared.
    EXPECT_GT(peak(a->audio.left), 1e-3f);
    EXPECT_EQ(a->audio.left, b->audio.left);
    EXPECT_EQ(a->audio.right, b->audio.right);
    EXPECT_EQ(a->audio.left.size(), 48000u);  // (0.5 + 0.5 tail) s
    EXPECT_EQ(a->report.refused_notes, 0u);
  }
}

TEST(RenderPhrase, VoicesOnHelpersGiveTheSameSamples) {
  // Staggered chords, enough voices at once for the renderer to split them
  // into groups; each family's job path against the calling thread alone.
  std::vector<Note> list;
  // Six chords of four notes start 0.15 s apart and last 0.9 s each. The last begins at 0.75 s
  // while the first is held until 0.9 s, so all 24 notes are held together in between.
  for (std::size_t c = 0; c < 6; ++c)
    for (const double k : {0.0, 4.0, 7.0, 11.0})
      list.push_back(Note{45.0 + 3.0 * static_cast<double>(c) + k, 0.7, 0.15 * static_cast<double>(c), 0.9});
  const Definition rhodes{vorn_dsp::instrument::Instrument::Rhodes};
  const Definition organ{vorn_dsp::instrument::Instrument::Organ};
  for (const Definition* d : {&glass, &rhodes, &organ, &sine_definition}) {
    lab::Options helped;
    helped.helpers = true;
    const auto alone = lab::render_phrase(*d, notes(list), {});
    const auto shared = lab::render_phrase(*d, notes(list), helped);
    ASSERT_TRUE(alone) << alone.error();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_GT(peak(alone->audio.left), 1e-3f);
    const auto& a = alone->audio;
    const auto& b = shared->audio;
    // The sizes have to agree first: mismatch stops at the end of the shorter range, so a channel
    // that was only the beginning of the other would read as the same.
    ASSERT_EQ(a.left.size(), b.left.size());
    // Gives the first differing frame, or -1 for none. Bits are compared because == takes 0.0 and
    // -0.0 as equal and a NaN as different from itself.
    const auto differs = [](const std::vector<float>& x, const std::vector<float>& y) {
      const auto at = std::ranges::mismatch(x, y, [](float p, float q) {
        return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q);
      });
      return at.in1 == x.end() ? -1 : static_cast<long>(at.in1 - x.begin());
    };
    EXPECT_EQ(differs(a.left, b.left), -1) << "first differing left frame";
    EXPECT_EQ(differs(a.right, b.right), -1) << "first differing right frame";
  }
}

namespace {

// A sine starting at phase zero, the same in both channels, so 2.0 s gives 96000 frames that peak
// at the level.
vorn_audio_assets::wav::Audio tone(double hz, double seconds, float level = 0.5f) {
  vorn_audio_assets::wav::Audio a;
  a.rate = 48000;
  const auto n = static_cast<std::size_t>(seconds * 48000);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = level * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0));
    a.left.push_back(x);
    a.right.push_back(x);
  }
  return a;
}

}  // namespace

TEST(Analyze, NoteWindowsRunToTheNextLaterStart) {
  const auto audio = tone(440, 2.0);
  const std::vector<Note> list = {Note{69, 0.8, 0.0, 0.2}, Note{57, 0.8, 0.0, 0.2}, Note{69, 0.8, 0.5, 0.2}};
  const auto a = lab::analyze(audio, list);
  ASSERT_EQ(a.notes.size(), 3u);
  const auto window = [&](double start, double end, double nominal) {
    return lab::analysis::analyze_note(audio.left, audio.right, 48000, start, end, nominal);
  };
  // Keys 69 and 57 are measured against 440 and 220 Hz; the chord's notes both end at 0.5 s.
  const auto same = [](const lab::analysis::NoteAnalysis& x, const lab::analysis::NoteAnalysis& y) {
    // Whether both sides have a fundamental and an onset is compared before their values, so y's
    // optionals are read only when they are filled.
    std::vector<double> px, py;
    for (const auto& p : x.partials) px.push_back(p.ratio);
    for (const auto& p : y.partials) py.push_back(p.ratio);
    return px == py && x.fundamental.has_value() == y.fundamental.has_value() &&
           (!x.fundamental || x.fundamental->cents == y.fundamental->cents) &&
           x.onset.has_value() == y.onset.has_value() && (!x.onset || x.onset->peak_ms == y.onset->peak_ms);
  };
  // The notes last 0.2 s, yet their windows run on to 0.5 s: the next later start ends a window,
  // not the note's own length. The third note has no later start, so its window runs to the end of
  // the audio at 2.0 s.
  EXPECT_TRUE(same(a.notes[0].second, window(0.0, 0.5, 440.0)));
  EXPECT_TRUE(same(a.notes[1].second, window(0.0, 0.5, 220.0)));
  EXPECT_TRUE(same(a.notes[2].second, window(0.5, 2.0, 440.0)));
  // A control: the same note measured over a shorter window has to differ, or the three matches
  // above would prove nothing about where the windows end.
  EXPECT_FALSE(same(a.notes[2].second, window(0.5, 1.0, 440.0)));
  ASSERT_TRUE(a.notes[0].second.fundamental);
  EXPECT_NEAR(a.notes[0].second.fundamental->cents, 0.0, 1.0);
  ASSERT_FALSE(a.notes[1].second.partials.empty());
  // The audio holds only 440 Hz, so against the 220 Hz of key 57 its first partial has the ratio
  // 440 / 220 = 2.
  EXPECT_NEAR(a.notes[1].second.partials[0].ratio, 2.0, 0.01);
  EXPECT_EQ(a.notes[0].first, list[0]);
  EXPECT_DOUBLE_EQ(a.duration, 2.0);
}

namespace {

// Every number of a note's measures, absences as NaN, for comparing bits.
std::vector<std::uint64_t> bits_of(const lab::analysis::NoteAnalysis& a) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v;
  const auto opt = [&](const std::optional<double>& x) { v.push_back(x.value_or(none)); };
  if (a.onset) v.insert(v.end(), {a.onset->delay_ms, a.onset->attack_ms, a.onset->peak_ms, a.onset->peak_dbfs});
  opt(a.decay.drop_20db_ms);
  opt(a.decay.drop_40db_ms);
  opt(a.decay.drop_60db_ms);
  opt(a.decay.t60_ms);
  if (a.fundamental) v.insert(v.end(), {a.fundamental->hz, a.fundamental->cents});
  for (const auto& p : a.partials) v.insert(v.end(), {p.hz, p.ratio, p.level_dbfs, p.relative_db});
  std::vector<std::uint64_t> out;
  // A NaN never equals itself as a double, but the one pushed for each absence has the same bits
  // each time, so two notes lacking the same measure still match.
  for (const double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  // A missing onset or fundamental adds no numbers above, so this last word tells which were
  // there: 0 for neither, 1 for the onset, 2 for the fundamental, 3 for both.
  out.push_back(a.onset.has_value() + 2u * a.fundamental.has_value());
  return out;
}

}  // namespace

TEST(Analyze, NotesMeasuredOnThreadsGiveOneThreadsBitsInNoteOrder) {
  // A rendered phrase of more notes than threads, a chord among them.
  std::vector<Note> list;
  // The integer division makes pairs: i of 0 and 1 start at 0 s, 2 and 3 at 0.3 s, up to 2.7 s. As
  // 5 and 24 share no factor, the 20 keys are all different, so results put in the wrong order
  // would show.
  for (std::size_t i = 0; i < 20; ++i)
    list.push_back(Note{static_cast<double>(50 + (i * 5) % 24), 0.7, 0.15 * static_cast<double>(i / 2 * 2), 0.2});
  const auto rendered = lab::render_phrase(glass, notes(list), {});
  ASSERT_TRUE(rendered) << rendered.error();
  const auto& audio = rendered->audio;
  const auto& measured = rendered->report.analysis;
  ASSERT_EQ(measured.notes.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Works out the window's end again, apart from the analysis: the least start strictly later
    // than this note's, or else the end of the audio. Were equal starts counted, the other note of
    // a pair would leave an empty window.
    double end = measured.duration;
    for (const Note& other : list)
      if (other.start > list[i].start) end = std::min(end, other.start);
    const auto one = lab::analysis::analyze_note(audio.left, audio.right, 48000, list[i].start, end,
                                                 vorn_base::hz_of_note(list[i].key));
    EXPECT_EQ(measured.notes[i].first, list[i]);
    EXPECT_EQ(bits_of(measured.notes[i].second), bits_of(one)) << "note " << i;
  }
  EXPECT_EQ(measured.centroid_series, lab::analysis::centroid_series(audio.left, audio.right, 48000, 0.05));
}

TEST(Analyze, LevelsAndPeaks) {
  // 1.5 blocks of 2400 samples at 0.5: both blocks read 10·log10(0.25).
  vorn_audio_assets::wav::Audio flat;
  flat.rate = 48000;
  flat.left.assign(3600, 0.5f);
  flat.right.assign(3600, 0.5f);
  const auto a = lab::analyze(flat, {});
  EXPECT_TRUE(a.notes.empty());
  ASSERT_EQ(a.level_series.size(), 2u);
  // The mean square of 0.5 is 0.25, about -6.02 dB. The last block holds only 1200 samples and is
  // averaged over those; divided by a full 2400 it would read about -9.03.
  EXPECT_NEAR(a.level_series[0], 10 * std::log10(0.25), 1e-9);
  EXPECT_NEAR(a.level_series[1], 10 * std::log10(0.25), 1e-9);
  EXPECT_NEAR(a.sample_peak, 20 * std::log10(0.5), 1e-9);

  vorn_audio_assets::wav::Audio silent;
  silent.rate = 48000;
  silent.left.assign(4800, 0.0f);
  silent.right.assign(4800, 0.0f);
  const auto s = lab::analyze(silent, {});
  // Silence reads as a floor of exactly -200, where the logarithm of zero would be minus infinity.
  EXPECT_EQ(s.sample_peak, -200.0);
  EXPECT_EQ(s.level_series, (std::vector<double>{-200.0, -200.0}));

  vorn_audio_assets::wav::Audio empty;
  empty.rate = 48000;
  const auto e = lab::analyze(empty, {});
  // With no samples there are no blocks to list, but the peak still reads the floor.
  EXPECT_TRUE(e.level_series.empty());
  EXPECT_EQ(e.sample_peak, -200.0);
}

TEST(RenderPhrase, TheReport) {
  const auto g = lab::render_phrase(glass, one_note(), {});
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(g->report.builtin);
  EXPECT_EQ(g->report.bus, 0u);
  EXPECT_FALSE(g->report.chain);
  EXPECT_EQ(g->report.analysis.notes.size(), 1u);

  Phrase p = one_note();
  p.controls.reverb = 0.25;
  p.controls.macros = {{"k2", 0.75}};
  const Definition kit{std::string(*vorn_instrument::kits::kit("vorn-kit-tight"))};
  const auto k = lab::render_phrase(kit, p, {});
  ASSERT_TRUE(k) << k.error();
  EXPECT_FALSE(k->report.builtin);
  EXPECT_EQ(k->report.id, "vorn-kit-tight");
  EXPECT_EQ(k->report.reverb, 0.25);
  EXPECT_GE(k->report.bus, 9u);
  ASSERT_TRUE(k->report.chain);
  EXPECT_FALSE(k->report.chain->parameters.empty());

  const auto broken = lab::render_phrase(Definition{std::string("[]")}, one_note(), {});
  ASSERT_FALSE(broken);
  // The text comes from the compiler itself, so this holds the render to passing a compile error
  // on unchanged, whatever its wording.
  EXPECT_EQ(broken.error(), vorn_instrument::compile::compile("[]").error().text());
}
