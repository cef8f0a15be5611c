// The looper's own model of its loop: the play schedule, snapshots and
// undo, track bookkeeping and spans.
#include <gtest/gtest.h>

#include <random>

#include "core/src/looper/state.h"
#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;

lp::State state_with(std::vector<lf::Layer> layers, double length) {
  lp::State s(lp::Settings{});
  s.layers = std::move(layers);
  s.length = length;
  return s;
}

lf::Layer layer_of(std::vector<lf::LoopNote> notes, double track = 0) {
  lf::Layer l;
  l.track = track;
  l.notes = std::move(notes);
  return l;
}

TEST(LooperSchedule, ACycleWindowWrapsNotesIntoIt) {
  lp::State s = state_with({layer_of({note(1, 6, 1, 60), note(2, 9, 1, 61), note(3, 3, 1, 62), note(4, 7, 2, 63)})}, 16);
  s.cycle = lf::Span{4, 8};
  s.rebuild();
  std::vector<std::pair<double, bool>> seen;
  for (const lp::Event& e : *s.events) seen.emplace_back(e.beat, e.on);
  // 6 -> 2 (ends 3); 7 + 2 ends at 1 of the window; 9 and 3 lie outside it.
  const std::vector<std::pair<double, bool>> expected{{1, false}, {2, true}, {3, false}, {3, true}};
  EXPECT_EQ(seen, expected);
  s.looping = false;
  s.rebuild();
  EXPECT_EQ(s.events->size(), 8u);  // the whole loop from 0
}

TEST(LooperSchedule, EndsSortBeforeStartsAndAWindowLongNoteEndsWhereItStarts) {
  lp::State s = state_with({layer_of({note(1, 1, 4, 60), note(2, 0, 1, 61), note(3, 0, 4, 62)})}, 4);
  s.rebuild();
  const auto& ev = *s.events;
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].beat, 0);  // start of 61
  EXPECT_TRUE(ev[0].on);
  // At beat 1: 61 ends, the window-long 60 ends where it starts, then 60 starts.
  EXPECT_EQ(ev[2].beat, 1);
  EXPECT_FALSE(ev[2].on);
  EXPECT_FALSE(ev[3].on);
  EXPECT_TRUE(ev[4].on);
  EXPECT_EQ(ev[5].beat, 4);  // 62 from window beat 0 ends at the window length
}

TEST(LooperSchedule, MutesSoloAndTakesDecideWhatPlays) {
  lf::Layer a = layer_of({note(1, 0)}, 0), b = layer_of({note(2, 1)}, 1), c = layer_of({note(3, 2)}, 1);
  c.group = 0;
  c.active = false;  // group 0 gets no special treatment here
  lp::State s = state_with({a, b, c}, 4);
  s.muted[0] = true;
  s.rebuild();
  EXPECT_EQ(s.events->size(), 2u);
  s.drums = vorn_core::drum_machine::DrumMachine{};
  s.drums->strip.solo = true;
  s.rebuild();
  EXPECT_TRUE(s.events->empty());
  s.live_mixer = true;
  s.rebuild();
  EXPECT_EQ(s.events->size(), 4u);
}

TEST(LooperSchedule, KeysAreGivenOnceAndRevisionsCount) {
  lp::State s = state_with({layer_of({note(1, 0)}), layer_of({note(2, 1)})}, 4);
  s.rebuild();
  const auto first = *s.events;
  s.rebuild();
  EXPECT_EQ(*s.events, first);
  EXPECT_EQ(s.layers[0].key, 1u);
  EXPECT_EQ(s.layers[1].key, 2u);
  EXPECT_EQ(s.revisions[0], 2u);
  EXPECT_EQ(s.revisions[1], 2u);
}

TEST(LooperSchedule, AWalkKeepsTheListItTook) {
  lp::State s = state_with({layer_of({note(1, 0)})}, 4);
  s.rebuild();
  const auto held = s.events;
  s.layers[0].notes[0].beat = 2;
  s.rebuild();
  EXPECT_EQ((*held)[0].beat, 0);
  EXPECT_EQ((*s.events)[0].beat, 2);
}

TEST(LooperUndo, HistoryKeepsItsLimits) {
  lp::State s = state_with({layer_of({note(1, 0)})}, 4);
  for (int i = 0; i < 101; ++i) {
    s.length = i;
    s.remember("edit");
  }
  ASSERT_EQ(s.undo.size(), 100u);
  EXPECT_EQ(s.undo.front().saved.length, 1);  // the oldest is gone

  lp::State big = state_with({}, 4);
  lf::Layer huge;
  huge.notes.assign(250000, note(1, 0));
  big.layers = {huge};
  big.remember("edit");
  EXPECT_EQ(big.undo.size(), 1u);  // the only step stays
  big.layers = {layer_of({note(1, 0)})};
  big.remember("edit");
  ASSERT_EQ(big.undo.size(), 1u);
  EXPECT_EQ(big.undo[0].notes, 1u);
}

TEST(LooperUndo, ABatchFilesOneStep) {
  lp::State s = state_with({layer_of({note(1, 0)})}, 4);
  s.batch = 0;
  s.remember("edit");
  s.length = 8;
  s.remember("edit");
  s.remember("edit");
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo[0].saved.length, 4);
}

TEST(LooperSnapshot, VersionAndLength) {
  lp::State drums_only = state_with({}, 0);
  drums_only.drums = vorn_core::drum_machine::DrumMachine{};
  auto d = drums_only.snapshot();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, 4);
  EXPECT_EQ(d->version, 4);

  lp::State nothing = state_with({}, 8);
  EXPECT_FALSE(nothing.snapshot());

  lp::State lanes = state_with({layer_of({note(1, 0)})}, 4);
  lanes.racks.tracks[0] = lf::Rack{};  // a rack without units counts as none
  EXPECT_EQ(lanes.snapshot()->version, 2);
  EXPECT_FALSE(lanes.snapshot()->racks);
  lanes.racks.volume["track0"] = {{0, 1}};
  EXPECT_EQ(lanes.snapshot()->version, 8);
}

TEST(LooperTracks, UseTracksClampsAndResetsWhatItGivesUp) {
  lp::State s = state_with({}, 4);
  s.use_tracks(0);
  EXPECT_EQ(s.in_use, 1u);
  s.use_tracks(99);
  EXPECT_EQ(s.in_use, 6u);
  s.use_tracks(4);
  s.muted[3] = true;
  s.names[2] = "bass";
  s.armed = 3;
  const auto epoch = s.epochs[3];
  s.use_tracks(2);
  EXPECT_FALSE(s.muted[3]);
  EXPECT_FALSE(s.names[2]);
  EXPECT_NE(s.epochs[3], epoch);
  EXPECT_EQ(s.armed, 1u);
}

TEST(LooperTracks, ContentRaisesTracksInUseAndTheHistory) {
  lp::State s = state_with({}, 4);
  s.use_tracks(2);
  s.remember("edit");
  s.layers = {layer_of({note(1, 0)}, 4)};
  EXPECT_EQ(s.tracks_in_use(), 5u);
  s.keep_tracks_in_use();
  EXPECT_EQ(s.in_use, 5u);
  EXPECT_EQ(s.undo[0].saved.tracks, 5u);
}

TEST(LooperTracks, BoundsSpanAndReal) {
  lp::State s = state_with({layer_of({note(1, 1.2, 5.3)})}, 16);
  EXPECT_EQ(s.layer_bounds(0, 4), (lf::Span{0, 8}));
  s.length = 6;
  EXPECT_EQ(s.layer_bounds(0, 4), (lf::Span{0, 6}));
  s.length = 8;
  EXPECT_EQ(s.real(-1), 7);
  s.cycle = lf::Span{4, 8};
  EXPECT_EQ(s.real(9), 5);
  EXPECT_EQ(s.span(10), 4);
  s.looping = false;
  EXPECT_EQ(s.real(9), 9);
  s.length = 0;
  EXPECT_EQ(s.span(10), 10);
}

TEST(LooperTracks, MaterializeTurnsRepeatsIntoLayers) {
  lf::Layer l = layer_of({note(1, 0, 1), note(2, 2, 1)});
  l.span = lf::Span{0, 4};
  l.loop_end = 12;
  lp::State s = state_with({l, layer_of({note(3, 0)}, 1)}, 16);
  s.next_note = 10;
  const auto parts = s.materialize({0});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].second, (lf::Span{0, 4}));
  EXPECT_EQ(parts[1].first, (std::vector<std::size_t>{1}));
  EXPECT_EQ(parts[2].second, (lf::Span{8, 12}));
  ASSERT_EQ(s.layers.size(), 4u);
  EXPECT_FALSE(s.layers[0].loop_end);
  EXPECT_EQ(s.layers[1].span, (lf::Span{4, 8}));
  EXPECT_EQ(s.layers[1].notes[0].beat, 4);
  EXPECT_EQ(s.layers[1].notes[0].id, 10);
  EXPECT_EQ(s.layers[3].track, 1);  // the layer that followed moved back
}

TEST(LooperTracks, TrackInfoCountsLayersAndNotes) {
  lp::State s = state_with({layer_of({note(1, 0), note(2, 1)}, 1), layer_of({note(3, 0)}, 1)}, 4);
  const auto info = s.track_info();
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(info[1].layers, 2u);
  EXPECT_EQ(info[1].notes, 3u);
}

// The sent-hit list against the plain rule it keeps: a hit is sent already
// when one of the same step and repeat went out within the tolerance, and
// only the last second is kept. The stream has lanes sharing a time, hits
// out of time order, near and exact repeats, take-backs, and more hits than
// the list first holds.
TEST(LooperRecentHits, AgreesWithTheRuleItKeeps) {
  constexpr double tolerance = 1e-6;
  std::vector<lp::SentHit> model;
  lp::RecentHits recent;
  std::mt19937_64 random(7);
  const auto pick = [&](std::uint64_t n) { return random() % n; };
  double time = 0;
  std::size_t repeats = 0;
  for (int i = 0; i < 20000; ++i) {
    if (pick(40) == 0) {
      const double until = time - 0.5 * static_cast<double>(pick(3));
      recent.keep_until(until);
      std::erase_if(model, [&](const lp::SentHit& h) { return !(h.time <= until); });
    }
    lp::SentHit hit;
    switch (pick(10)) {
      case 0: time -= 0.001 * static_cast<double>(pick(2000)); break;  // back, up to 2 s
      case 1:
      case 2: time += 0.015; break;
      default: break;  // another lane at the same time
    }
    // Lanes past 64 use the mask's other words.
    const std::uint64_t lane = pick(8) == 0 ? 64 + pick(190) : pick(12);
    hit.key = lane | pick(3) << 24;
    hit.repeat = pick(2);
    hit.time = time + (pick(4) == 0 ? 5e-7 : 0.0);
    if (!model.empty() && pick(6) == 0) {
      hit = model[pick(model.size())];  // sent again, at once or a hair later
      hit.time += pick(2) == 0 ? 0.0 : 9e-7;
    }
    const bool sent = std::any_of(model.begin(), model.end(), [&](const lp::SentHit& h) {
      return h.key == hit.key && h.repeat == hit.repeat && std::abs(h.time - hit.time) <= tolerance;
    });
    ASSERT_EQ(recent.holds(hit, tolerance), sent) << "hit " << i;
    if (sent) {
      ++repeats;
      if (i % 2 == 0) {
        ASSERT_FALSE(recent.admit(hit, tolerance, 1)) << "hit " << i;
      }
      continue;
    }
    // Half the stream goes through the one-pass form.
    if (i % 2 == 0) {
      ASSERT_TRUE(recent.admit(hit, tolerance, 1)) << "hit " << i;
    } else {
      recent.drop_until(hit.time - 1);
      recent.add(hit);
    }
    std::erase_if(model, [&](const lp::SentHit& h) { return h.time <= hit.time - 1; });
    model.push_back(hit);
    ASSERT_EQ(recent.size(), model.size()) << "hit " << i;
  }
  EXPECT_GT(repeats, 1000u);
}

}  // namespace
