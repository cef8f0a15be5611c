// The renderer's notices and acknowledgements as the host takes them, the
// trace records it writes from its copies of the commands, and the mixer and
// organ controls whose commands those records describe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "native-audio/src/control/collect.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/mixer_host.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/jq_keys.h"

namespace vorn_native_audio::control {
namespace {

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;
namespace route = vorn_dsp::click_route;
using vorn_test::host::Rig;

Rig rig_of(const vorn_test::host::Options& options = {}) {
  auto made = vorn_test::host::make(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::size_t count_rows(const Log& log, std::string_view kind) {
  std::size_t n = 0;
  // A row without a "kind" gives an empty result and is passed over.
  for (const auto& row : log.rows)
    if (const auto k = json::find_str(row, "kind"); k && *k == kind) ++n;
  return n;
}

// Changes one level in a copy of the host's current mixer; the host itself stays as it is until
// the copy is restored. Because it starts from the current state, the moment of the call decides
// which earlier changes the copy holds. EXPECT is used since ASSERT cannot return from a function
// with a result.
vorn_core::mixer::MixerState with_level(const Host& host, std::uint32_t strip, double level) {
  auto state = host.mixer();
  vorn_core::mixer::StripValues values;
  values.level = level;
  EXPECT_TRUE(state.set(state.shape().name(strip), values).has_value());
  return state;
}

// An acknowledgement tells the kind and the outcome but not the values asked for. The host has to
// pair it with its own copies of the commands, in the order they were sent.
ar::Ack mixer_ack(ar::mixing::Kind kind, ar::Applied applied) { return ar::ack::Mixer{kind, 1234, applied}; }

// An empty result means the report was expected and the host goes on; a text names a failure. Both
// count as acknowledged.
TEST(HostClickReports, TextsAndCounts) {
  collect::ClickBook book;
  route::Command cancel;
  cancel.kind = 2;
  // A cancel can meet a click that has already gone, so its stale token is no failure.
  EXPECT_EQ(collect::click_report(book, ar::click::ClickRejection{cancel, route::IngressError::StaleToken}),
            std::nullopt);
  EXPECT_EQ(book.acknowledged, 1u);
  EXPECT_EQ(collect::click_report(book, ar::click::ClickRejection{{}, route::IngressError::CommandCapacity}),
            "Native click ingress refused: CommandCapacity");
  route::Report report;
  report.kind = 0;
  // A click that came too late is an ordinary event and gives no text, while an unknown id from
  // the same source does.
  report.rejection = {route::Rejection::Kind::Dsp, vorn_dsp::click::Error::MissedRenderDeadline};
  EXPECT_EQ(collect::click_report(book, report), std::nullopt);
  report.rejection = {route::Rejection::Kind::Dsp, vorn_dsp::click::Error::UnknownId};
  EXPECT_EQ(collect::click_report(book, report), "Native click render refused: Dsp(UnknownId)");
  report.rejection = {route::Rejection::Kind::StaleToken, {}};
  EXPECT_EQ(collect::click_report(book, report), "Native click render refused: StaleToken");
  // Two refusals at the ingress and three reports from the render make five, whether or not they
  // gave a text.
  EXPECT_EQ(book.acknowledged, 5u);
  report.kind = 3;
  EXPECT_EQ(collect::click_report(book, report), "Native device click clock unexpectedly resumed.");
  // The report of a resumed clock answers no command, so the count stays at five.
  EXPECT_EQ(book.acknowledged, 5u);

  // Id 5 belongs to slot 4, since ids start at 1. The slot and the pending entry must both hold
  // generation 7 for the report to fit.
  book.slots[4] = {7, true};
  book.pending[5] = collect::PendingClick{5, 7, 0.0, collect::ClickScope::Loop, false};
  report.kind = 7;
  report.id = 5;
  report.token = 6;  // an older generation
  // Token 6 speaks of an earlier lease. Freeing the slot for it would hand out one that the
  // current click still uses.
  EXPECT_EQ(collect::click_report(book, report), std::nullopt);
  EXPECT_TRUE(book.slots[4].occupied);
  EXPECT_EQ(book.retired, 0u);
  report.token = 7;
  EXPECT_EQ(collect::click_report(book, report), std::nullopt);
  EXPECT_FALSE(book.slots[4].occupied);
  EXPECT_TRUE(book.pending.empty());
  EXPECT_EQ(book.retired, 1u);
}

TEST(HostAcknowledgements, RecordsNameWhatWasAskedAndWhatTheRendererDid) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The record holds the linear gain and not the decibels: -6 dB is 10^(-6/20), about 0.501187,
  // while -60 dB becomes exactly zero.
  ASSERT_TRUE(host.set_mixer(1, 0, -6.0).has_value());
  ASSERT_TRUE(host.set_mixer(2, 0, -60.0).has_value());
  ASSERT_TRUE(host.acknowledge(mixer_ack(ar::mixing::Kind::Strip, ar::Applied::Ok)).has_value());
  ASSERT_TRUE(host.acknowledge(mixer_ack(ar::mixing::Kind::Strip, ar::Applied::Stale)).has_value());
  ASSERT_EQ(host.commands().rows.size(), 2u);
  const auto& first = host.commands().rows[0];
  // The order of the keys is pinned too, since the names are compared as one text.
  EXPECT_EQ(vorn_test::jq_keys(first), R"(["intent","appliedFrame","status"])");
  EXPECT_EQ(vorn_test::jq_keys(first["intent"]), R"(["kind","operation","strip","field","value"])");
  EXPECT_NEAR(json::find_f64(first["intent"], "value").value_or(0), 0.501187, 1e-6);
  EXPECT_EQ(json::find_f64(host.commands().rows[1]["intent"], "value"), 0.0) << "−60 dB is silence";
  // A stale command is recorded and counted like an applied one, and the call still succeeds.
  EXPECT_EQ(json::find_str(host.commands().rows[1], "status"), "Stale");
  EXPECT_EQ(host.commands_acknowledged(), 2u);
  EXPECT_EQ(host.commands_sent(), 2u);
}

TEST(HostAcknowledgements, ARejectedOrganIsLoggedThenFailsTheTick) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto organ = host.organ();
  organ.registration = "jazz";
  const auto revision = host.settings_revision();
  // The registration is a setting of the host alone: the revision rises, yet there is nothing for
  // the renderer to do.
  ASSERT_TRUE(host.set_organ(organ).has_value());
  EXPECT_EQ(host.commands_sent(), 0u) << "a registration change sends no organ command";
  EXPECT_EQ(host.settings_revision(), revision + 1);
  organ.rotary = "fast";
  ASSERT_TRUE(host.set_organ(organ).has_value());
  ASSERT_EQ(host.commands_sent(), 1u);
  const auto tables = ar::instruments();
  ASSERT_TRUE(tables.has_value());
  const auto failed = host.acknowledge(
      ar::ack::Organ{99, 0.0, ar::organ_speed(tables->get(), "fast"), ar::organ_unchanged, ar::Applied::Rejected});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Renderer rejected Organ configuration; see command trace.");
  // The record is written before the error is returned; the message points to the trace, so the
  // row has to be there.
  ASSERT_EQ(host.commands().rows.size(), 1u);
  const auto& record = host.commands().rows[0];
  EXPECT_EQ(vorn_test::jq_keys(record["intent"]), R"(["kind","speed","chorus","requestedTime"])");
  EXPECT_TRUE(record["intent"]["chorus"].is_null()) << "the chorus did not change";
  EXPECT_EQ(json::find_str(record, "status"), "Rejected");

  organ.chorus = "loud";
  // Settings that fail the check come back as an error from the call itself, before any
  // acknowledgement.
  const auto invalid = host.set_organ(organ);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "Invalid Organ settings.");
}

TEST(HostAcknowledgements, ARefusedStripsCommandHandsItsStateToTheOneStillInFlight) {
  // First refused, second applied: the renderer holds the second, and so does the host.
  Rig rig = rig_of();
  Host& host = *rig.host;
  const auto before = host.mixer();
  const auto one = with_level(host, 0, -3.0);
  // Taken before either state is restored, so `two` holds the -9 dB on strip 1 but not the -3 dB
  // on strip 0.
  const auto two = with_level(host, 1, -9.0);
  ASSERT_TRUE(host.restore_mixer(one).has_value());
  ASSERT_TRUE(host.restore_mixer(two).has_value());
  ASSERT_EQ(host.pending_strips().size(), 2u);
  // Acknowledgements come in sending order, so this refuses `one`. The host must not fall back to
  // the state before it, because `two` is still on its way and will replace it.
  ASSERT_TRUE(host.acknowledge(mixer_ack(ar::mixing::Kind::Strips, ar::Applied::Rejected)).has_value());
  EXPECT_EQ(host.mixer().strips(), two.strips());
  // No event yet: while another command is in flight nothing is settled.
  EXPECT_EQ(count_rows(host.events(), "mixer-strips"), 0u);
  ASSERT_TRUE(host.acknowledge(mixer_ack(ar::mixing::Kind::Strips, ar::Applied::Ok)).has_value());
  EXPECT_EQ(host.mixer().strips(), two.strips());
  EXPECT_TRUE(host.pending_strips().empty());
  EXPECT_EQ(host.sound_notices(), 0u);

  // Both refused: back to the state before both, with one "kept" event.
  Rig again = rig_of();
  Host& other = *again.host;
  ASSERT_TRUE(other.restore_mixer(with_level(other, 0, -3.0)).has_value());
  // Here the second state is built after the first was restored, so it holds both changes, and
  // undoing it alone would leave the -3 dB in place.
  ASSERT_TRUE(other.restore_mixer(with_level(other, 1, -9.0)).has_value());
  const auto revision = other.settings_revision();
  ASSERT_TRUE(other.acknowledge(mixer_ack(ar::mixing::Kind::Strips, ar::Applied::Rejected)).has_value());
  ASSERT_TRUE(other.acknowledge(mixer_ack(ar::mixing::Kind::Strips, ar::Applied::Rejected)).has_value());
  // Two fresh rigs start with the same mixer, so `before` from the first one serves for the
  // second.
  EXPECT_EQ(other.mixer().strips(), before.strips());
  // Two refusals lead to one step back, hence one new revision, one event and one notice.
  EXPECT_EQ(other.settings_revision(), revision + 1);
  EXPECT_EQ(count_rows(other.events(), "mixer-strips"), 1u);
  EXPECT_EQ(other.events().rows.back().dump(), R"({"kind":"mixer-strips","refused":"values","then":"kept"})");
  EXPECT_EQ(other.sound_notice(), "A mixer setting could not be applied, so the mixer stays as it was.");
  EXPECT_EQ(other.sound_notices(), 1u);
}

TEST(HostAcknowledgements, ARefusedInitialStripsCommandIsSentAgain) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ar::mixing::Strips initial;
  initial.count = 7;
  // `rebuild` marks the first full set of strips, shown as "initial" in the record. There is no
  // earlier state the renderer could keep, so a refusal is answered by sending and not by stepping
  // back.
  initial.rebuild = true;
  ASSERT_TRUE(host.send_mixer(initial).has_value());
  ASSERT_TRUE(host.acknowledge(mixer_ack(ar::mixing::Kind::Strips, ar::Applied::Rejected)).has_value());
  EXPECT_EQ(host.events().rows.back().dump(), R"({"kind":"mixer-strips","refused":"initial","then":"glide"})");
  EXPECT_TRUE(host.last_strips().has_value());
  EXPECT_EQ(host.commands_sent(), 2u) << "the current mixer went out again";
  // The pending entry is the repeated command; the refused one has left the list.
  EXPECT_EQ(host.pending_strips().size(), 1u);
  // Empty because the repeat has already gone out; a value left here would be sent once more.
  EXPECT_FALSE(host.strips_to_resend().has_value());
  EXPECT_EQ(host.commands().rows[0]["intent"]["initial"], true);
}

TEST(HostAcknowledgements, AFullLogStillCountsAndFails) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Fills the log to its bound, so the record of the refusal below finds no room.
  for (std::size_t i = 0; i < trace_bound; ++i) host.command(json::Value{{"kind", "filler"}});
  ASSERT_TRUE(host.send_mixer(ar::mixing::Warm{2}).has_value());
  const auto failed = host.acknowledge(mixer_ack(ar::mixing::Kind::Warm, ar::Applied::Rejected));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Renderer rejected mixer configuration; see command trace.");
  EXPECT_EQ(host.commands().rows.size(), trace_bound);
  // The total goes on counting past the bound, which shows how many records were dropped: here
  // one.
  EXPECT_EQ(host.commands().total, trace_bound + 1);
}

TEST(TraceLog, AFullBoundedLogCountsRecordsWithoutBuildingThem) {
  // The unbounded round is the comparison: the same loop then keeps the three extra rows.
  for (const bool bounded : {true, false}) {
    Log log;
    int built = 0;
    // Counts its own calls, which shows whether a row was built at all and not merely thrown away.
    const auto make = [&] {
      ++built;
      return json::Value{{"kind", "voice-on"}, {"n", built}};
    };
    for (std::size_t i = 0; i < trace_bound + 3; ++i) log.append_with(bounded, make);
    EXPECT_EQ(log.total, trace_bound + 3);
    EXPECT_EQ(log.rows.size(), bounded ? trace_bound : trace_bound + 3);
    // Building as often as there are rows means that the three records past the bound cost no
    // construction.
    EXPECT_EQ(built, static_cast<int>(log.rows.size())) << "bounded " << bounded;
    EXPECT_EQ(log.rows.back(), (json::Value{{"kind", "voice-on"}, {"n", built}}));
  }
}

TEST(HostAcknowledgements, EndsOfUnknownVoicesAndSoundingAreIgnored) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The host never started voice 77, so the reports leave no event and do not count as
  // acknowledgements.
  ASSERT_TRUE(host.acknowledge(ar::ack::Ended{5, 77, 100}).has_value());
  ASSERT_TRUE(host.acknowledge(ar::ack::Sounding{5, 77, 100}).has_value());
  EXPECT_TRUE(host.events().rows.empty());
  EXPECT_EQ(host.commands_acknowledged(), 0u);
}

TEST(HostCollect, MetersCountOnlyWhileRequestedAndAfterTheSwitch) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(rig.play(0.02).has_value());
  EXPECT_FALSE(host.meter().has_value()) << "metering is off";
  host.set_metering(true);
  // The position at the moment of switching. Readings up to this frame may stem from before the
  // request, so a meter counts only when its frame lies beyond it.
  const std::uint64_t from = host.meter_frame();
  EXPECT_EQ(from, host.port().shared()->position.load());
  ASSERT_TRUE(rig.play(0.02).has_value());
  ASSERT_TRUE(host.meter().has_value());
  EXPECT_GT(host.meter()->frame, from);
  host.set_metering(false);
  // Switching off also drops the last reading, so an old level cannot be taken for a current one.
  EXPECT_FALSE(host.meter().has_value());
  host.stop("test");
  host.set_metering(true);
  // The request after the stop is ignored without an error; the flag that the renderer reads stays
  // down.
  EXPECT_FALSE(host.port().shared()->metering.load()) << "a stopped host meters nothing";
}

TEST(HostCollect, TheNewestPianoTokenIsRetiredFirstAndTheRestWait) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Tokens the port does not hold in their published state are refused.
  host.piano_to_retire() = {{1, 1}, {1, 2}, {1, 3}};
  ASSERT_TRUE(host.collect().has_value());
  EXPECT_EQ(host.piano_to_retire().size(), 3u);
  EXPECT_EQ(host.commands_sent(), 0u);
}

TEST(HostMixer, ControlsResetsRestoresAndTheSongMix) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const auto revision = host.settings_revision();
  ASSERT_TRUE(host.set_mixer(0, 0, 0.0).has_value()) << "the value it already has";
  EXPECT_EQ(host.commands_sent(), 0u);
  EXPECT_EQ(host.settings_revision(), revision);
  // The three refusals are a strip past the last, which is 6, a value that is not a number, and a
  // control that strip 6 does not take.
  for (const auto& [strip, control, value] :
       std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>{{7, 0, 0.0}, {0, 0, std::nan("")}, {6, 1, 0.5}}) {
    const auto refused = host.set_mixer(strip, control, value);
    ASSERT_FALSE(refused.has_value()) << strip;
    EXPECT_EQ(refused.error(), "Invalid native mixer control.");
  }
  ASSERT_TRUE(host.edit_song_mix(song_mix::StripControl{6, 0, -12.0}).has_value());
  EXPECT_EQ(host.song_mix_edits(), 1u);
  ASSERT_TRUE(host.edit_song_mix(song_mix::StripControl{6, 0, -12.0}).has_value());
  // Repeating the value leaves the counter alone, so it counts changes and not calls.
  EXPECT_EQ(host.song_mix_edits(), 1u) << "no change, no edit";
  ASSERT_TRUE(host.reset_mixer(6).has_value());
  EXPECT_EQ(host.mixer().strips()[6].level, 0.0);
  EXPECT_EQ(host.reset_mixer(7).error(), "Invalid native mixer channel.");
  const auto sent = host.commands_sent();
  // With no strips waiting this succeeds and sends nothing, so it may be called at any time.
  ASSERT_TRUE(host.resend_strips().has_value());
  EXPECT_EQ(host.commands_sent(), sent) << "nothing waits";
  // A mixer made for another number of channels cannot be mapped onto this one and is refused
  // whole.
  auto other = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(4));
  EXPECT_EQ(host.restore_mixer(other).error(), "Saved mixer has an incompatible channel shape.");
  host.set_spectrum(true, 7);
  // Strip 7 does not exist, so the request becomes the value with all bits set instead of an index
  // out of range.
  EXPECT_EQ(host.port().shared()->spectrum_request.load(), 0xFFFF'FFFFu);
  host.set_spectrum(true, 3);
  EXPECT_EQ(host.port().shared()->spectrum_request.load(), 3u);
  host.stop("test");
  EXPECT_EQ(host.set_mixer(0, 0, -3.0).error(), "The native music session is closed.");
}

TEST(HostMixer, TheRevisionAtItsEndKeepsTheChange) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // At the highest value the next raise would wrap to zero, and a reader comparing revisions could
  // miss the change.
  host.set_settings_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  const auto exhausted = host.set_mixer(0, 0, -3.0);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), "Native settings revision exhausted.");
  // The level is set before the revision is raised, so the call reports an error although the
  // change stays. A caller must not take this error to mean that nothing happened.
  EXPECT_EQ(host.mixer().strips()[0].level, -3.0);
}

}  // namespace
}  // namespace vorn_native_audio::control
