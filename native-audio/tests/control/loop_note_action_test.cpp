/*
 * Sends note placements and deletions to a test host's loop and checks the answer, the refreshed
 * snapshot and the logged event. A call can fail in two ways. An error means there was no looper,
 * or a note was not accepted while the plan ran; a result with accepted false carries a refusal
 * code, and the loop is left alone. An action names the revision it was made for, so the tests
 * read that from the snapshot just before acting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
using N = vorn_core::timeline_notes::commands::NoteAction;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// Loads notes with ids from 1 and beats from 0, so three notes get ids 1, 2, 3 at beats 0, 1, 2.
// The length is 4, so up to four notes start inside the loop.
void load(Host& host, std::size_t notes) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  lf::Layer layer;
  for (std::size_t i = 0; i < notes; ++i)
    layer.notes.push_back(lf::LoopNote{static_cast<double>(i + 1), static_cast<double>(i), 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

// Leaving out initialize_length makes a placement that an empty loop refuses.
N place(std::vector<lp::ClipNote> notes, std::optional<double> initialize_length = std::nullopt) {
  return N{N::Place{0, 1.0, std::move(notes), initialize_length}};
}

const json::Value& last_event(const Host& host) {
  // Searches from the newest row back, since rows of other kinds may follow the one wanted. The
  // result refers to a row of the host, so read it before sending another command.
  for (auto it = host.events().rows.rbegin(); it != host.events().rows.rend(); ++it)
    if (json::find_str(*it, "kind") == "loop-note-command") return *it;
  // Static, so that the returned reference stays valid; ADD_FAILURE records the failure but does
  // not end the function.
  static const json::Value none;
  ADD_FAILURE() << "no loop-note-command event";
  return none;
}

TEST(NoteActions, WithoutALoopViewThereIsNothingToAct) {
  Rig rig = rig_of();
  auto refused = rig.host->apply_note_action(0, place({{0, 1, 60, 0.5}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No native looper.");
}

TEST(NoteActions, AnEmptyLoopTakesOnlyAPlacementThatSetsItsLength) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // A new host has no loop view at all. Clear creates one in the Empty state, which is a different
  // case from the test above.
  ASSERT_TRUE(host.loop_command(lp::Command::Clear{}).has_value());
  ASSERT_TRUE(host.loop()->snapshot.has_value());
  ASSERT_EQ(host.loop()->snapshot->publication.state, lp::Mode::Empty);
  const std::uint64_t revision = host.loop()->snapshot->revision;

  // The revision is right, so the missing length is the reason for code 2. The refusal is an
  // answer and not an error, hence the outer value is present.
  auto refused = host.apply_note_action(revision, place({{0, 1, 60, 0.5}}));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->refusal, 2);
  EXPECT_FALSE(refused->outcome);
  EXPECT_EQ(refused->revision, revision);
  const json::Value& e = last_event(host);
  // A refused action is logged too, with the number of notes it asked to place.
  EXPECT_EQ(json::find_u64(e, "notes"), 1u);
  EXPECT_EQ(json::find_u64(e, "currentRevision"), revision);

  // The length is given here, which leaves the wrong revision as the reason for code 0.
  auto stale = host.apply_note_action(revision + 1, place({{0, 1, 60, 0.5}}, 4.0));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->refusal, 0) << "an older revision";

  // The same revision still matches, because neither refusal changed the loop. Code 255 goes with
  // acceptance, and added has one entry per placed note.
  auto placed = host.apply_note_action(revision, place({{0, 1, 60, 0.5}, {1, 1, 62, 0.5}}, 4.0));
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_TRUE(placed->accepted);
  EXPECT_EQ(placed->refusal, 255);
  ASSERT_TRUE(placed->added.has_value());
  EXPECT_EQ(placed->added->size(), 2u);
  EXPECT_GT(placed->revision, revision);
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 2u);
  EXPECT_EQ(json::find_bool(last_event(host), "accepted"), true);
}

TEST(NoteActions, ARecordingLooperRefusesWithItsOwnCode) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, 1);
  // No count-in, so that Record can start at once. If the looper still waits, the test is skipped
  // below, as code 1 is checked for a running recording.
  ASSERT_TRUE(host.set_count_in(0).has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
  const auto& p = host.loop()->snapshot->publication;
  if (p.state != lp::Mode::Recording && p.state != lp::Mode::Overdubbing) GTEST_SKIP() << "the looper waits to record";
  // The revision is read after Record, so a mismatch cannot be what refuses.
  auto refused = host.apply_note_action(host.loop()->snapshot->revision, place({{0, 1, 60, 0.5}}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->refusal, 1);
}

TEST(NoteActions, ARefusedNoteEndsThePlanButTheBatchClosesAndTheViewFollows) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, 1);
  const std::uint64_t revision = host.loop()->snapshot->revision;
  // The NaN pitch comes last, so the two notes before it are already placed when the plan stops: 1
  // loaded and 2 placed make the 3 expected below.
  auto failed = host.apply_note_action(revision, place({{0, 1, 62, 0.5}, {1, 1, 64, 0.5}, {2, 1, std::nan(""), 0.5}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Looper did not accept the pasted note.");
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 3u) << "the refresh ran after the refusal";
  EXPECT_GT(host.loop()->snapshot->revision, revision);
  // The two placed notes are one edit: a single undo takes both.
  ASSERT_TRUE(host.loop_command(lp::Command::Undo{}).has_value());
  // Had each placement been its own edit, one undo would leave 2.
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 1u);
}

TEST(NoteActions, AnEditOnThePlayingLoopAnswersTheNewRevision) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, 2);
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  const std::uint64_t revision = host.loop()->snapshot->revision;
  // Deletes by id: load gave id 1 to the first note, so the second remains.
  auto deleted = host.apply_note_action(revision, N{N::Delete{{1}}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(deleted->accepted);
  // Only a placement reports added notes here; a deletion leaves this empty.
  EXPECT_FALSE(deleted->added);
  EXPECT_EQ(deleted->revision, host.loop()->snapshot->revision);
  EXPECT_EQ(host.loop()->snapshot->notes->size(), 1u);
  EXPECT_EQ(json::find_u64(last_event(host), "notes"), 1u);
}

}  // namespace
}  // namespace vorn_native_audio::control
