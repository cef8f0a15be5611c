/*
 * Drives a test host through loading, replacing and clearing a whole loop, and checks that a swap
 * prepared against an older state is refused. A guard pairs the loop's revision with the settings
 * revision and is handed back with the new document; a successful swap returns a receipt that can
 * serve as the next guard. Reading a guard needs a snapshot, so open_first has to run before
 * guard_of. A second group of tests calls the static sample-key count without a host, to pin its
 * limit and how a track finds its instrument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
using loop_host::LoopLoadReceipt;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

lf::LoopNote note(double id, double beat, double midi = 60, double velocity = 0.5) {
  return lf::LoopNote{id, beat, 1, midi, velocity, std::nullopt};
}

// Puts all notes in one layer on the given track. The per-track lists have six entries whatever
// the track is, so a track of 9 points past their end, which the fallback test below relies on.
lf::LoopData loop_of(double length, std::vector<lf::LoopNote> notes, double track = 0) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = length;
  lf::Layer layer;
  layer.track = track;
  layer.notes = std::move(notes);
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

lp::Document doc_of(lf::LoopData loop) { return lp::Document(std::move(loop)); }

// The guard of the loop as it stands now.
loop_host::LoopLoadGuard guard_of(const Host& host) {
  // Both numbers are copied at the time of the call, so a guard taken before a change keeps the
  // old state. The snapshot is dereferenced unchecked and must exist.
  return {host.loop()->snapshot->revision, host.settings_revision()};
}

Result<LoopLoadReceipt> replace(Host& host, lf::LoopData loop, loop_host::LoopLoadGuard guard, double tempo = 120) {
  return host.replace_loop_document(doc_of(std::move(loop)), guard.revision, guard.settings_revision, tempo);
}

// A first loop, so that the host has a snapshot to guard against.
void open_first(Host& host) {
  // This load takes no guard, unlike replace. It leaves exactly one note, the count that later
  // tests use to tell the first loop from a refused one.
  auto loaded = host.loop_command(lp::Command::Load{doc_of(loop_of(4, {note(1, 0)})), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(host.loop()->snapshot.has_value());
}

TEST(LoopLoad, NothingIsGuardedBeforeAnArrangementExists) {
  Rig rig = rig_of();
  // With no snapshot there is no revision to read, so plain zeros stand in for the guard.
  auto checked = rig.host->check_loop_load(0, 0);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "No native arrangement is available.");
}

TEST(LoopLoad, ALoadSwapsInWithAReceiptThatGuardsTheNextStep) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_first(host);
  const auto guard = guard_of(host);
  auto receipt = replace(host, loop_of(8, {note(1, 0), note(2, 2)}), guard, 90);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->revision, host.loop()->snapshot->revision);
  EXPECT_GT(receipt->revision, guard.revision);
  EXPECT_EQ(receipt->settings_revision, host.settings_revision());
  EXPECT_EQ(receipt->tempo, 90.0);
  EXPECT_FALSE(receipt->notice);
  EXPECT_EQ(host.loop()->tempo, 90.0);
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 2u);
  // The receipt is the next load's guard.
  EXPECT_TRUE(host.check_loop_load(receipt->revision, receipt->settings_revision).has_value());

  // The receipt is passed on without reading the host again. Clearing keeps the tempo of 90 and
  // leaves a snapshot with no notes, rather than no snapshot.
  auto cleared = host.clear_loop_document(receipt->revision, receipt->settings_revision);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(cleared->tempo, 90.0);
  EXPECT_TRUE(host.loop()->snapshot->notes->empty());
  EXPECT_EQ(cleared->revision, host.loop()->snapshot->revision);
}

TEST(LoopLoad, AChangeWhileTheLoadWasPreparedRefusesTheSwap) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_first(host);
  const char* changed = "The music changed while this arrangement was preparing. Open it again.";
  {
    const auto guard = guard_of(host);
    // A note edited meanwhile raises the loop's revision.
    ASSERT_TRUE(host.loop_command(lp::Command::AddNote{0, lp::AddedNote{2, 67, 1, 0.5}}).has_value());
    // Exactly one step, so the edit alone is what makes the guard stale.
    ASSERT_EQ(host.loop()->snapshot->revision, guard.revision + 1);
    auto refused = replace(host, loop_of(4, {note(1, 0, 72)}), guard);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), changed);
    // The first note and the added one make two. The refused document holds a single note, so a
    // swap would show here as 1.
    EXPECT_EQ(host.loop()->snapshot->notes->size(), 2u) << "the loop stays as it was";
  }
  {
    // Taken afresh after the edit above, so that the refusal below can come from the tempo change
    // alone.
    const auto guard = guard_of(host);
    // Only the tempo changed.
    ASSERT_TRUE(host.set_loop_tempo(133).has_value());
    auto refused = host.clear_loop_document(guard.revision, guard.settings_revision);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), changed);
  }
}

TEST(LoopLoad, ARecordingOrCountingLooperIsNotReplaced) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_first(host);
  ASSERT_TRUE(host.set_count_in(1).has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
  const auto& p = host.loop()->snapshot->publication;
  // Which of these states Record reaches first is left open; the refusal has to hold in each of
  // them.
  ASSERT_TRUE(p.count_in || p.waiting || p.state == lp::Mode::Recording || p.state == lp::Mode::Overdubbing);
  // The guard is current, so a stale revision cannot be the cause of the refusal.
  auto refused = host.check_loop_load(guard_of(host).revision, guard_of(host).settings_revision);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Finish recording before opening another arrangement.");
}

TEST(LoopLoad, TheTempoIsCheckedBeforeTheGuard) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_first(host);
  // A stale guard: only a good tempo reaches it.
  const loop_host::LoopLoadGuard stale{guard_of(host).revision + 5, 0};
  // Values just outside 40 to 220, then NaN and infinity. NaN compares false with both bounds, so
  // a check that only asks whether the tempo is too low or too high would let it through.
  for (const double bad : {39.9, 220.1, std::nan(""), HUGE_VAL}) {
    auto refused = replace(host, loop_of(4, {note(1, 0)}), stale, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid arrangement tempo.") << bad;
  }
  // Both bounds are inclusive: 40 and 220 pass the tempo check and so run into the stale guard
  // instead.
  for (const double good : {40.0, 220.0}) {
    auto passed = replace(host, loop_of(4, {note(1, 0)}), stale, good);
    ASSERT_FALSE(passed.has_value());
    EXPECT_EQ(passed.error(), "The music changed while this arrangement was preparing. Open it again.") << good;
    // Read again on each pass, because a successful load raises the revision.
    auto loaded = replace(host, loop_of(4, {note(1, 0)}), guard_of(host), good);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  }
  EXPECT_TRUE(host.stop("test").has_value());
  // The snapshot can still be read after the stop, so the guard matches and the closed session is
  // what refuses.
  auto closed = host.check_loop_load(guard_of(host).revision, guard_of(host).settings_revision);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "The native music session is closed.");
}

TEST(LoopLoad, AnUnknownTrackInstrumentIsRefusedAndNothingSwaps) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_first(host);
  // A bad instrument id with the exact message that each way in must give for it.
  struct Case {
    lp::InstrumentId id;
    std::string text;
  };
  // The first id is well-formed text that names no instrument, so the message can quote it. The
  // second ends in a high surrogate with no low one after it, which is not valid UTF-16, so its
  // message quotes nothing.
  const std::vector<Case> cases{
      {lp::instrument_id("no such thing!"), "Instrument no such thing! is not yet available in the native renderer."},
      {std::u16string{u'a', static_cast<char16_t>(0xD800)}, "Invalid native instrument identifier."},
  };
  for (const Case& c : cases) {
    lp::Document document = doc_of(loop_of(4, {note(1, 0, 72), note(2, 1, 74)}));
    // The notes sit on track 0, so entry 1 is refused even though no note plays it.
    document.instruments[1] = c.id;
    const auto guard = guard_of(host);
    auto refused = host.replace_loop_document(document, guard.revision, guard.settings_revision, 120);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_EQ(host.loop()->snapshot->revision, guard.revision);
    // The refused document has two notes; a count of 1 shows that the first loop is still in
    // place.
    EXPECT_EQ(host.loop()->snapshot->notes->size(), 1u);
    // The one door refuses it as well, and so does the sample count.
    auto direct = host.loop_command(lp::Command::Load{document, {}});
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), c.text);
    auto keys = Host::loop_load_sample_keys(document, instrument_host::Builtin{}, vorn_test::host::rate,
                                            custom_host::Instruments::create());
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), c.text);
    auto set = host.loop_command(lp::Command::SetInstrument{0, c.id});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), c.text);
  }
}

// Counts the distinct sample keys the notes need with piano as the current choice. A refusal
// becomes 1000, far above the limit of 64, so it cannot be taken for a real count.
std::size_t keys_of(const std::vector<lf::LoopNote>& notes) {
  auto keys = Host::loop_load_sample_keys(doc_of(loop_of(4, notes)),
                                          instrument_host::Builtin{vorn_dsp::instrument::Instrument::Piano},
                                          vorn_test::host::rate, custom_host::Instruments::create());
  return keys ? keys->size() : 1000;
}

// Piano notes that need exactly `count` distinct sample keys together.
std::vector<lf::LoopNote> piano_notes(std::size_t count) {
  // Grows the list greedily: each candidate is tried on a copy and kept if it brings a new key
  // without passing the count. It can end short when the candidates run out, so the caller checks
  // the size.
  std::vector<lf::LoopNote> out;
  std::size_t have = 0;
  for (int midi = 21; midi <= 108 && have < count; ++midi) {
    for (int v = 1; v <= 20 && have < count; ++v) {
      std::vector<lf::LoopNote> trial = out;
      // The id follows the notes kept so far, which keeps ids unique. Dividing by 20.0 gives
      // velocities from 0.05 to 1.0; an integer division would give 0 for v below 20.
      trial.push_back(note(static_cast<double>(out.size() + 1), 0, midi, v / 20.0));
      const std::size_t keys = keys_of(trial);
      // With 63 keys and a count of 64, a trial that still needs 63 is dropped, one that needs 64
      // is kept, and a refused one, counted as 1000, is dropped.
      if (keys > have && keys <= count) {
        out = std::move(trial);
        have = keys;
      }
    }
  }
  return out;
}

TEST(LoopLoad, APreparedLoadRetainsAtMostSixtyFourSamples) {
  const auto customs = custom_host::Instruments::create();
  const instrument_host::Choice piano = instrument_host::Builtin{vorn_dsp::instrument::Instrument::Piano};
  const std::vector<lf::LoopNote> notes = piano_notes(64);
  auto fits = Host::loop_load_sample_keys(doc_of(loop_of(4, notes)), piano, vorn_test::host::rate, customs);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  // Exactly at the limit, so that a single further key must tip it over.
  ASSERT_EQ(fits->size(), 64u);
  // One note more, naming one more sample.
  std::vector<lf::LoopNote> more;
  for (int midi = 21; midi <= 108 && more.empty(); ++midi)
    for (int v = 1; v <= 20 && more.empty(); ++v) {
      std::vector<lf::LoopNote> trial = notes;
      // Every kept note added at least one key, so there are at most 64 of them and the id 999 is
      // free.
      trial.push_back(note(999, 0, midi, v / 20.0));
      // A trial that reuses a key stays at 64 and is passed over; 1000 marks the first one
      // refused.
      if (keys_of(trial) == 1000) more = std::move(trial);
    }
  ASSERT_FALSE(more.empty());
  // Called directly because keys_of drops the error text.
  auto over = Host::loop_load_sample_keys(doc_of(loop_of(4, more)), piano, vorn_test::host::rate, customs);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "This arrangement needs more samples than one prepared load can retain.");
  // A synthesized instrument needs none.
  auto none = Host::loop_load_sample_keys(doc_of(loop_of(4, notes)), instrument_host::Builtin{}, vorn_test::host::rate,
                                          customs);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(LoopLoad, ATrackBeyondTheInstrumentEntriesPlaysTheCurrentInstrument) {
  const auto customs = custom_host::Instruments::create();
  const instrument_host::Choice piano = instrument_host::Builtin{vorn_dsp::instrument::Instrument::Piano};
  lp::Document document = doc_of(loop_of(4, {note(1, 0, 60), note(2, 1, 72)}, 9));
  // All six entries name glass, so a track 9 that was wrapped or clamped onto one of them would
  // need no piano samples and fail the check below.
  document.instruments.assign(6, lp::instrument_id("glass"));
  auto with_piano = Host::loop_load_sample_keys(document, piano, vorn_test::host::rate, customs);
  ASSERT_TRUE(with_piano.has_value()) << with_piano.error();
  EXPECT_FALSE(with_piano->empty());
  // The same document with another current choice needs none, so the keys above came from the
  // choice passed in.
  auto with_glass = Host::loop_load_sample_keys(document, instrument_host::Builtin{}, vorn_test::host::rate, customs);
  ASSERT_TRUE(with_glass.has_value());
  EXPECT_TRUE(with_glass->empty());
  // Track 0 names glass: no piano samples whatever the current choice.
  lp::Document on_glass = doc_of(loop_of(4, {note(1, 0, 60)}, 0));
  on_glass.instruments.assign(6, lp::instrument_id("glass"));
  auto named = Host::loop_load_sample_keys(on_glass, piano, vorn_test::host::rate, customs);
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->empty());
}

TEST(LoopLoad, AStaticMixLooperStartsEmpty) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_first(host);
  host.static_mix_before_load();
  auto loaded = host.loop_command(lp::Command::Load{doc_of(loop_of(4, {note(1, 0), note(2, 1)})), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Two notes and not three: the note from open_first is not carried into the new loop.
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 2u);
}

}  // namespace
}  // namespace vorn_native_audio::control
