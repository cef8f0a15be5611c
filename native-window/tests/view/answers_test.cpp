// The host's records read into the views the layers above take.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "native-audio/src/control/snapshot.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/audio_tracks.h"
#include "native-window/src/view/answers.h"
#include "native-window/src/view/host.h"

namespace {

namespace view = vorn_native_window::view;
namespace host = vorn_native_audio::control::audio_tracks;
namespace writer = vorn_native_audio::audio_input::writer;

TEST(AudioTracksView, ReadsEachTracksSourceAndEachTakesState) {
  vorn_native_window::session::Status status;
  EXPECT_FALSE(view::audio_tracks_of(status));
  status.host = view::own(vorn_native_audio::control::Snapshot{});
  // A present host is not enough: the result is also empty while the host's own audio_tracks is
  // unset.
  EXPECT_FALSE(view::audio_tracks_of(status));  // a host without audio tracks

  vorn_native_audio::control::Snapshot snapshot;
  // This reference points into snapshot, so every field has to be filled in before the snapshot is
  // moved into the status below.
  auto& tracks = snapshot.audio_tracks.emplace();
  tracks.inputs[0] = {.gain_db = -3.25, .first_channel = 2, .source = writer::Stereo{}, .monitor = true};
  // The host counts mono channels from zero and the view names them from one: Mono{1} reads as
  // Mono2, and Mono{0} as Mono1.
  tracks.inputs[1].source = writer::Mono{1};
  tracks.inputs[2].source = writer::Mono{0};
  using S = host::Take::State;
  // One take per state, in a known order, so that the index of each take in the view tells which
  // state it came from.
  for (const S state : {S::Recording, S::Loading, S::Ready, S::Missing}) {
    tracks.takes.emplace_back();
    tracks.takes.back().state = state;
  }
  host::RecoveredTake recovered;
  recovered.recorded_ms = 1.7e12;
  recovered.track = 3;
  recovered.id = "r";
  tracks.recovered.push_back(recovered);
  tracks.pair = std::pair<std::uint32_t, std::uint32_t>{1, 2};
  tracks.budget_bytes = 9;
  status.host = view::own(std::move(snapshot));

  const auto got = view::audio_tracks_of(status);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->inputs[0], (view::TrackAudio{-3.25, 2, view::InputSource::Stereo, true}));
  EXPECT_EQ(got->inputs[1].source, view::InputSource::Mono2);
  EXPECT_EQ(got->inputs[2].source, view::InputSource::Mono1);
  ASSERT_EQ(got->takes.size(), 4u);
  EXPECT_EQ(got->takes[0].state, view::TakeState::Recording);
  EXPECT_EQ(got->takes[1].state, view::TakeState::Loading);
  EXPECT_EQ(got->takes[2].state, view::TakeState::Ready);
  EXPECT_EQ(got->takes[3].state, view::TakeState::Missing);
  ASSERT_EQ(got->recovered.size(), 1u);
  EXPECT_EQ(got->recovered[0].track, 3u);
  EXPECT_EQ(got->recovered[0].recorded_ms, 1.7e12);
  EXPECT_EQ(got->pair, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(got->budget_bytes, 9u);
}

TEST(RecallView, APhraseToSaveTheReviewAndNothingAreToldApart) {
  namespace recall = vorn_native_audio::control::recall_host;
  auto phrase = std::make_shared<const vorn_core::recall::Phrase>();
  const auto midi = view::recall_answer(recall::Midi{.instrument = "Glass", .phrase = phrase, .tempo = 90.0});
  ASSERT_TRUE(std::holds_alternative<view::RecalledMidi>(midi));
  EXPECT_EQ(std::get<view::RecalledMidi>(midi).instrument, "Glass");
  // Comparing shared pointers compares addresses: the view must hold the same phrase object, not
  // an equal copy.
  EXPECT_EQ(std::get<view::RecalledMidi>(midi).phrase, phrase);
  EXPECT_EQ(std::get<view::RecalledMidi>(midi).tempo, 90.0);
  EXPECT_TRUE(std::holds_alternative<vorn_core::recall::RecallView>(view::recall_answer(vorn_core::recall::RecallView{})));
  // Done carries nothing to show, so it becomes monostate, the third alternative a caller has to
  // handle.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(view::recall_answer(recall::Done{})));
}

TEST(NoteActionView, TheHostsRefusalCodesAndTheOutcomeReadIntoTheAnswer) {
  using Result = vorn_native_audio::control::loop_host::NoteActionResult;
  // Codes 0, 1 and 2 map to named refusals; the accepted code and the unknown code 7 give none.
  // Only the first entry spells out the pair type, and the others take it by deduction.
  for (const auto& [code, refusal] : {std::pair<std::uint8_t, std::optional<view::NoteRefusal>>{0, view::NoteRefusal::Revision},
                                      {1, view::NoteRefusal::Pass},
                                      {2, view::NoteRefusal::Engine},
                                      {Result::accepted_code, std::nullopt},
                                      {7, std::nullopt}}) {
    Result refused;
    refused.revision = 9;
    refused.refusal = code;
    const auto got = view::note_action_answer(refused);
    EXPECT_EQ(got.revision, 9u);
    // Acceptance comes from the accepted flag, not from the refusal code: even with accepted_code
    // or 7 the answer stays unaccepted, so a missing refusal does not mean success.
    EXPECT_FALSE(got.accepted);
    // The cast makes a failure print the number; a uint8_t would be streamed as a character.
    EXPECT_EQ(got.refusal, refusal) << int(code);
    // With no outcome the outer optional is empty, which says nothing about the region.
    EXPECT_FALSE(got.region);
    EXPECT_FALSE(got.selection);
  }

  Result accepted;
  accepted.accepted = true;
  accepted.outcome.emplace();
  accepted.outcome->selection = std::vector<double>{4, 5};
  // Region has two levels. Assigning an empty inner optional engages the outer one, meaning the
  // outcome does speak of the region and names none; assigning nullopt would clear the outer level
  // and lose that difference.
  accepted.outcome->region = std::optional<std::uint64_t>{};
  // The clip sits beside the outcome in the result, so it is set and checked separately.
  accepted.clip = vorn_core::looper::RegionClip{.kind = "vorn-regions", .version = 2, .regions = {}};
  const auto got = view::note_action_answer(accepted);
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.region, std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>{}));
  EXPECT_EQ(got.selection, (std::vector<double>{4, 5}));
  ASSERT_TRUE(got.clip);
  EXPECT_EQ(got.clip->kind, "vorn-regions");
}

}  // namespace
