/*
 * Checks the drum sample records in both directions: host_of() turns the view's actions into the
 * host's, and own() turns the host's snapshot and receipt into the view's. The two sides have
 * separate types of like shape, so the tests compare variant positions first and then the values
 * carried.
 */
#include "native-window/src/view/convert/drum_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace view = vorn_native_window::view;
namespace drum_view = vorn_native_window::view::drum_samples;
namespace drum_host = vorn_native_audio::control::drum_samples;

TEST(DrumSampleRecords, EachActionReachesTheHostAsTheSameKind) {
  // Later checks pick actions by position, 0, 5 and 7, so a new entry belongs at the end.
  const std::vector<drum_view::DrumSampleAction> actions{
      drum_view::action::SetPadSample{5, "/tmp/Clap.wav"}, drum_view::action::ClearPadSample{11}, drum_view::action::SaveKit{"Mine"},
      drum_view::action::UpdateKit{"user-1"}, drum_view::action::LoadKit{"user-2"}, drum_view::action::RenameKit{"user-3", "New"},
      drum_view::action::DeleteKit{"user-4"}, drum_view::action::AdoptKit{"Theirs", {}}};
  for (const auto& action : actions) {
    const drum_host::DrumSampleAction sent = view::host_of(action);
    // Equal indexes mean the same kind only while both variants list their alternatives in the
    // same order; reordering one side breaks this check.
    EXPECT_EQ(sent.index(), action.index());
  }
  const auto set = std::get<drum_host::action::SetPadSample>(view::host_of(actions[0]));
  EXPECT_EQ(set.voice, 5);
  EXPECT_EQ(set.path, "/tmp/Clap.wav");
  const auto rename = std::get<drum_host::action::RenameKit>(view::host_of(actions[5]));
  EXPECT_EQ(rename.id, "user-3");
  EXPECT_EQ(rename.name, "New");
  EXPECT_EQ(std::get<drum_host::action::AdoptKit>(view::host_of(actions[7])).name, "Theirs");
}

TEST(DrumSampleRecords, TheSnapshotKeepsEachPadsSourceAndTheKits) {
  drum_host::DrumSampleSnapshot snapshot;
  snapshot.pads[3].source = drum_host::PadSource::Sample{"Clap.wav", true, false};
  snapshot.pads[11].source = drum_host::PadSource::Sample{"Kick.wav", false, true};
  // Deliberately out of numeric order: the view must keep the host's order, {3, 1}, and not sort
  // it.
  snapshot.importing = {3, 1};
  snapshot.notice = "Trimmed.";
  snapshot.kits = {{"user-1", "Mine", true}, {"808", "808", false}};

  const drum_view::DrumSampleSnapshot v = view::own(snapshot);
  for (std::size_t p = 0; p < drum_view::pad_count; ++p) {
    // Only pads 3 and 11 were given a sample, so the other pads must keep a different kind of
    // source.
    const bool sample = p == 3 || p == 11;
    EXPECT_EQ(std::holds_alternative<drum_view::PadSource::Sample>(v.pads[p].source), sample) << p;
  }
  EXPECT_EQ(std::get<drum_view::PadSource::Sample>(v.pads[3].source), (drum_view::PadSource::Sample{"Clap.wav", true, false}));
  EXPECT_EQ(std::get<drum_view::PadSource::Sample>(v.pads[11].source), (drum_view::PadSource::Sample{"Kick.wav", false, true}));
  EXPECT_EQ(v.importing, (std::vector<std::uint8_t>{3, 1}));
  EXPECT_EQ(v.notice, "Trimmed.");
  EXPECT_EQ(v.kits, (std::vector<drum_view::KitEntry>{{"user-1", "Mine", true}, {"808", "808", false}}));

  EXPECT_EQ(view::own(drum_host::DrumSampleReceipt{"user-1", 7, true}), (drum_view::DrumSampleReceipt{"user-1", 7, true}));
}

}  // namespace
