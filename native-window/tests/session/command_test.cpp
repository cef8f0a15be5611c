/*
 * Checks how session commands are rendered as trace and debug text, which of them may resume the
 * output, and how a refused request is answered. The first two tests run tables of commands
 * through plain functions, so a new case is one more row. The last creates reply pairs, gives the
 * sending end to refuse and reads the receiving end. No session is started.
 */
#include "native-window/src/session/command.h"
#include "native-window/src/session/refuse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace command = vorn_native_window::session::command;
using LoopCommand = vorn_core::looper::Command;
using vorn_native_window::session::can_resume_output;
using vorn_native_window::session::debug_text;
using vorn_native_window::session::trace_text;

// The trace is a summary, and the table fixes its exact form. A stop drops its reason, a
// LoopRequest prints like a plain Loop without its id, Tick and Locate appear only as numbers, and
// edits are reduced to a count. Numbers keep a decimal point, as in Tempo(120.0).
TEST(SessionCommand, TheTraceShowsLoopCommandsInTheirTracedForms) {
  struct Case {
    vorn_native_window::session::Command command;
    std::string text;
  };
  vorn_core::timeline_notes::Commit commit;
  commit.revision = 3;
  // Two default edits are enough, because only their number is printed.
  commit.edits.resize(2);
  const Case cases[] = {
      {command::Loop{LoopCommand::Tick{}}, "Loop(Discriminant(0))"},
      {command::Loop{LoopCommand::Stop{"window-close"}}, "Loop(Stop)"},
      {command::LoopRequest{LoopCommand::Stop{}, 4}, "Loop(Stop)"},
      {command::Loop{LoopCommand::Record{}}, "Loop(Record)"},
      {command::Loop{LoopCommand::Mute{2.0, true}}, "Loop(Mute { track: 2.0, on: true })"},
      {command::Loop{LoopCommand::SetLoop{false}}, "Loop(SetLoop { on: false })"},
      {command::Loop{LoopCommand::Locate{4.0}}, "Loop(Discriminant(31))"},
      {command::EditLoop{commit}, "EditLoop(revision=3, notes=2)"},
      {command::NoteAction{9, {}, {}}, "NoteAction(revision=9, notes=0)"},
      {command::InitializePreferences{vorn_base::json::Value::object()}, "InitializePreferences"},
      {command::On{69}, "On(69)"},
      {command::NormalizedOn{60, 0.5}, "NormalizedOn { midi: 60, velocity: 0.5 }"},
      {command::Tempo{120.0}, "Tempo(120.0)"},
      {command::MidiSelect{"Keys"}, "MidiSelect(\"Keys\")"},
      {command::AudioClearClip{std::nullopt}, "AudioClearClip(None)"},
      {command::PositionedOn{60, 1.0, 0.25, std::nullopt},
       "PositionedOn { midi: 60, velocity: 1.0, x: Some(0.25), y: None }"},
      {command::Play{}, "Play"},
      {command::Save{true, {}}, "Save { closing: true, reply: Sender { .. } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_text(c.command), c.text);
  // The same command in debug form names the inner type and labels the count "edits", where the
  // trace says "notes".
  EXPECT_EQ(debug_text(command::EditLoop{commit}), "EditLoop(Commit { revision: 3, edits: 2 })");
}

TEST(SessionCommand, OnlySoundingGesturesMayResumeTheOutput) {
  struct Case {
    vorn_native_window::session::Command command;
    bool resumes;
  };
  const Case cases[] = {
      {command::Play{}, true},
      {command::On{60}, true},
      {command::NormalizedOn{60, 0.0}, false},
      {command::NormalizedOn{60, 0.1}, true},
      {command::AuditionOn{1, 60, 0.0}, false},
      {command::ChordPlate{vorn_core::chords::Button::Maj, true, false}, true},
      {command::ChordPlate{vorn_core::chords::Button::Maj, false, true}, false},
      {command::ClickAction{vorn_core::click_controller::command::Start{}}, true},
      {command::ClickAction{vorn_core::click_controller::command::Stop{}}, false},
      {command::Loop{LoopCommand::Play{}}, true},
      {command::Loop{LoopCommand::Undo{}}, false},
      {command::LoopRequest{LoopCommand::Play{}, 1}, false},
      {command::DrumHit{1, 0.8, {}, 1.0, false}, true},
      {command::DrumHit{1, 0.8, {}, 1.0, true}, false},
      {command::Off{60}, false},
      {command::Stop{}, false},
  };
  for (const auto& c : cases) {
    // The debug text names the failing row, since all rows share this one check.
    EXPECT_EQ(can_resume_output(c.command), c.resumes) << debug_text(c.command);
  }
}

TEST(SessionCommand, ARefusedPeaksRequestGetsNoPeaksWhereOtherRequestsGetTheText) {
  using vorn_native_window::session::refuse;
  const std::string text = "The native session is closing.";
  {
    // This reply type has no room for an error text, so a refusal can only be an empty optional.
    auto [tx, rx] = vorn_platform::reply<std::optional<vorn_native_window::session::Peaks>>();
    refuse(command::AudioPeaks{"take-1", std::move(tx)}, text);
    auto got = rx.try_take();
    // The outer optional says whether an answer came, the inner one whether it holds peaks. A
    // dropped sender would fail here, before the inner check.
    ASSERT_TRUE(got) << "the peaks request was closed unanswered";
    EXPECT_FALSE(got->has_value());
  }
  {
    auto [tx, rx] = vorn_platform::reply<vorn_base::Result<std::vector<std::uint32_t>>>();
    refuse(command::LeaveInstrument{"rhodes", std::move(tx)}, text);
    // try_take is called once without polling, so refuse must have answered by the time it
    // returns.
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error(), text);
  }
}

}  // namespace
