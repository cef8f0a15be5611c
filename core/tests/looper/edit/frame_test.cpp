// The edit frame: batches, the bounded history, undo and redo.
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;

// Sets only the beat. The empty fields leave the rest of the note as it is.
lp::NoteEdit move_to(double id, double beat) { return lp::NoteEdit{id, lp::NoteChange{beat, {}, {}, {}}}; }

TEST(EditFrame, ABatchFilesOneStepUnderItsFirstLabelAndPublishesOnceAtItsEnd) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0), note(2, 2)}));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::BatchBegin{})).value);
  // A batch is already open, so a second begin answers false. The single end below still closes
  // the batch and publishes.
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::BatchBegin{})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::DeleteNote{2})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::EditNote{1, lp::NoteChange{1, {}, {}, {}}})).value);
  // Edits inside a batch change the loop at once but hold back their publication until the end.
  EXPECT_EQ(publishes(host), 0u);
  ASSERT_TRUE(host.run(looper, C::BatchEnd{}));
  EXPECT_EQ(publishes(host), 1u);
  EXPECT_EQ(host.logged<lp::Effect::Changed>().size(), 1u);
  // The delete came first and names the step. The edit after it adds no entry of its own, so one
  // undo takes both back.
  EXPECT_EQ(labels(looper), std::vector<std::string>{"delete"});
  EXPECT_EQ(looper.state().use()->batch, 2);
}

TEST(EditFrame, ABatchOfRefusedEditsLeavesNoTrace) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper, C::BatchBegin{}));
  // No note has the id 9, and the next edit carries a value that isn't a number. As neither
  // changes anything, the end has nothing to file or publish.
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::DeleteNote{9})).value);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::EditNote{1, lp::NoteChange{{}, std::nan(""), {}, {}}})).value);
  ASSERT_TRUE(host.run(looper, C::BatchEnd{}));
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(labels(looper).empty());
}

TEST(EditFrame, EditNotesCountsTheChangesAsOneStep) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0), note(2, 2)}));
  const auto r = host.run(looper, C::EditNotes{{move_to(1, 1), move_to(7, 3), move_to(2, 4)}});
  // No note has the id 7, so that move is passed over while the other two are made. The answer
  // counts the notes changed, not the moves asked for.
  EXPECT_EQ(as<R::Number>(r).value, 2);
  EXPECT_EQ(labels(looper), std::vector<std::string>{"edit"});
  EXPECT_EQ(publishes(host), 1u);
}

TEST(EditFrame, HistoryKeepsAHundredStepsAndANewestStepOfAnyWeight) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  // The value alternates between 0 and 0.5, so each edit differs from the one before and files a
  // step. The 101st pushes out the oldest.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(host.run(looper, C::EditNote{1, lp::NoteChange{{}, {}, {}, (i % 2) * 0.5}}));
  {
    auto s = looper.state().use();
    EXPECT_EQ(s->undo.size(), 100u);
    lf::Layer big;
    // One layer heavy enough to pass the history's weight limit by itself.
    big.notes.assign(200001, note(5, 0));
    s->undo.clear();
    s->layers.push_back(big);
    s->remember("edit");
    // The newest step is kept whatever it weighs, or the last edit couldn't be undone. When the
    // second heavy step arrives, the first one is dropped, so the count stays at 1.
    EXPECT_EQ(s->undo.size(), 1u);
    s->remember("edit");
    EXPECT_EQ(s->undo.size(), 1u) << "the older heavy step goes";
  }
}

TEST(Undo, UndoAndRedoRestoreWithTheirMessages) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0), note(2, 2)}));
  ASSERT_TRUE(host.run(looper, C::DeleteNote{2}));
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  EXPECT_EQ(last_message(host), "Undone.");
  EXPECT_EQ(looper.state().use()->layers[0].notes.size(), 2u);
  ASSERT_TRUE(host.run(looper, C::Redo{}));
  EXPECT_EQ(last_message(host), "Redone.");
  EXPECT_EQ(looper.state().use()->layers[0].notes.size(), 1u);
  // A redo leaves older redo entries, a new step empties them.
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  // Puts an entry back into the redo list, so that the edit below has something to empty.
  EXPECT_EQ(looper.state().use()->redo.size(), 1u);
  ASSERT_TRUE(host.run(looper, C::EditNote{1, lp::NoteChange{{}, {}, {}, 0.9}}));
  EXPECT_TRUE(looper.state().use()->redo.empty());
}

TEST(Undo, WithoutHistoryUndoTakesTheLastLayerAndRedoBringsItBack) {
  Host host;
  // A freshly loaded loop has no undo steps, so undo falls back to taking off the last layer:
  // three become two, and redo puts it back. The messages differ from those of a step in the
  // history.
  const lp::Looper looper =
      loaded(host, loop_with(8, {layer(0, {note(1, 0)}), layer(1, {note(2, 0)}), layer(2, {note(3, 0)})}));
  looper.state().use()->cycle = lf::Span{0, 4};
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  EXPECT_EQ(last_message(host), "Last layer undone.");
  EXPECT_EQ(looper.state().use()->layers.size(), 2u);
  ASSERT_TRUE(host.run(looper, C::Redo{}));
  EXPECT_EQ(last_message(host), "Layer redone.");
  EXPECT_EQ(looper.state().use()->layers.size(), 3u);
}

TEST(Undo, NothingToUndoChangesAndShowsNothing) {
  Host host;
  const lp::Looper looper = make_looper();
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  ASSERT_TRUE(host.run(looper, C::Redo{}));
  // An empty log means that not even a message was published.
  EXPECT_TRUE(host.log.empty());
}

TEST(Undo, WhileRecordingTheTakeIsThrownAwayAndWhileOverdubbingThePass) {
  Host host;
  const lp::Looper recording = loaded(host, loop_of(8, {note(1, 0)}));
  // Sets the transport directly, without playing a pass in through the host. Undo only looks at
  // the state it finds.
  recording.state().use()->transport = lp::Transport::recording(lp::Pass::make(6, lp::PassStart::running(), 4));
  ASSERT_TRUE(host.run(recording, C::Undo{}));
  EXPECT_EQ(last_message(host), "Take undone.");
  EXPECT_EQ(recording.state().use()->transport.tag, lp::Transport::Tag::Empty);

  const lp::Looper dubbing = loaded(host, loop_of(8, {note(1, 0)}));
  // Files one step and empties the loop, so the history has an entry that undo must leave alone
  // and no layer is left to play.
  ASSERT_TRUE(host.run(dubbing, C::DeleteNote{1}));
  dubbing.state().use()->transport = lp::Transport::overdubbing(lp::Pass::make(6, lp::PassStart::running(), 4));
  const std::size_t steps = dubbing.state().use()->undo.size();
  ASSERT_TRUE(host.run(dubbing, C::Redo{}));
  EXPECT_EQ(dubbing.state().use()->redo.size(), 0u) << "nothing to redo after the delete";
  // While overdubbing, undo means the running pass and doesn't reach into the history, so the step
  // filed by the delete is still there afterwards.
  ASSERT_TRUE(host.run(dubbing, C::Undo{}));
  EXPECT_EQ(last_message(host), "Overdub undone.");
  EXPECT_EQ(dubbing.state().use()->undo.size(), steps) << "the history is untouched";
  EXPECT_EQ(dubbing.state().use()->transport.tag, lp::Transport::Tag::Empty) << "no layer and no drums: emptied";
}

TEST(Undo, OverdubUndoReturnsToPlayingWhenLayersRemain) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  looper.state().use()->transport = lp::Transport::overdubbing(lp::Pass::make(6, lp::PassStart::running(), 4));
  ASSERT_TRUE(host.run(looper, C::Redo{}));
  EXPECT_TRUE(host.log.empty()) << "redo does nothing while overdubbing";
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  EXPECT_EQ(last_message(host), "Overdub undone.");
  // The loaded layer is still there, so the loop plays on. In the test above no layer was left,
  // and the same undo ended in Empty.
  EXPECT_EQ(looper.state().use()->transport.tag, lp::Transport::Tag::Playing);
}

TEST(Undo, TheLabelsAreTheTwentyOne) {
  namespace ed = vorn_core::looper::edit;
  // The order has to match the Label enumeration, as the loop below turns each index into a label.
  // A new label needs its name here at the same position.
  const std::vector<std::string> expected{"edit", "delete", "add", "quantize", "take", "addTrack", "removeTrack",
                                          "renameTrack", "clearTrack", "volume", "rack", "length", "move", "trim",
                                          "loop", "split", "duplicate", "paste", "recall", "pass", "drums"};
  // Stops the test before the loop could read past the end of the expected names.
  ASSERT_EQ(expected.size(), ed::label_count);
  for (std::size_t i = 0; i < ed::label_count; ++i) EXPECT_EQ(ed::label(static_cast<ed::Label>(i)), expected[i]);
}

}  // namespace
