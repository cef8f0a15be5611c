// The host's end: stop in order, the drain checks, the recovery once the
// renderer is gone, and the shapes of the clean-up and trace counts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "native-audio/src/control/snapshot.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Options;
using vorn_test::host::Rig;
namespace json = vorn_base::json;

// Drives a host through a test rig that plays audio on demand, and checks how it stops, drains,
// recovers once its renderer is gone and reports its state. Host state is read between stretches
// of played audio, because a stop is requested at once but sounding voices need further audio to
// fade. The recovery tests must destroy the rig's renderer before calling after_device_drop, which
// refuses while it is alive. The report tests compare key lists as well as values, so renaming or
// reordering a key fails them.
Rig rig_of(const Options& options = {}) {
  auto made = vorn_test::host::make(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// Returns a vector rather than a set so that comparing two results checks the order of the keys
// too.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Plays until the host has drained all but tails, at most `seconds` of audio.
bool drains_within(Rig& rig, double seconds) {
  // The limit is measured on the host's own clock, which advances as the rig plays. The drain is
  // checked after each block of 256 frames, so the loop may overshoot the limit by up to one
  // block.
  const double end = rig.host->now() + seconds;
  while (rig.host->now() < end) {
    if (!rig.play(256.0 / vorn_test::host::rate)) return false;
    if (rig.host->drained_but_tails()) return true;
  }
  return rig.host->drained_but_tails();
}

TEST(HostStop, ASecondStopKeepsTheFirstReasonAndAStoppedHostIsTheOnlyDrainedOne) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(rig.play(0.05));
  EXPECT_FALSE(host.drained_but_tails()) << "a host that plays nothing is still not drained while running";
  EXPECT_FALSE(host.drained());
  // Metering is switched on first so that the cleared flag and the missing meter below show the
  // work of stop, not the initial state.
  host.set_metering(true);
  ASSERT_TRUE(host.stop("user-stop"));
  EXPECT_FALSE(host.port().shared()->metering.load());
  EXPECT_FALSE(host.meter().has_value());
  // The second stop still succeeds; it just leaves the stored reason alone.
  ASSERT_TRUE(host.stop("device-close"));
  EXPECT_EQ(host.stop_reason(), "user-stop");
  // Audio has to run after the stop before the host can count as drained.
  ASSERT_TRUE(rig.play(0.05));
  EXPECT_TRUE(host.drained_but_tails());
}

TEST(HostStop, AnyReasonButFinishedCutsTheSoundingVoices) {
  for (const char* reason : {"user-stop", "finished"}) {
    SCOPED_TRACE(reason);
    Rig rig = rig_of();
    Host& host = *rig.host;
    ASSERT_TRUE(host.player_on(60, 0.8));
    ASSERT_TRUE(rig.play(0.1));
    ASSERT_EQ(host.session().live_voices(), 1u);
    ASSERT_TRUE(host.stop(reason));
    // No audio has played since the stop, so the hold on the notes ends within the call itself,
    // whatever the sound still does.
    EXPECT_EQ(host.note_bus().held_voices(), 0u) << "the player's notes are released either way";
    // A cut voice is gone within about a tenth of a second; a released one
    // rings for its release (0.7 s for glass).
    EXPECT_EQ(drains_within(rig, 0.25), std::string(reason) != "finished");
    // Continues from where the first wait ended, so the released voice gets up to 10 s more to
    // ring out.
    EXPECT_TRUE(drains_within(rig, 10.0));
  }
}

TEST(HostStop, AfterTheDeviceDropTheVoiceSideIsEmptyAndTheCountersStay) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.player_on(60, 0.8));
  ASSERT_TRUE(host.player_on(64, 0.8));
  ASSERT_TRUE(rig.play(0.05));
  // The rig still owns the renderer here, which is what makes the host refuse.
  EXPECT_EQ(host.after_device_drop().error(), "Device retained its renderer after drop.");
  EXPECT_EQ(host.session().live_voices(), 2u) << "a refused recovery changes nothing";

  // Taken before the recovery, to show that emptying the voice side neither resets the command
  // count nor sends anything new.
  const std::uint64_t sent = host.commands_sent();
  rig.renderer.reset();
  ASSERT_TRUE(host.after_device_drop());
  EXPECT_EQ(host.session().live_voices(), 0u);
  EXPECT_EQ(host.note_bus().held_voices(), 0u);
  EXPECT_TRUE(host.lit_pitches().empty());
  EXPECT_TRUE(host.timers().empty());
  EXPECT_TRUE(host.scheduled().empty());
  EXPECT_TRUE(host.released_voices().empty());
  EXPECT_EQ(host.commands_sent(), sent);
  // Passes when at least one of the two logs still has rows; it does not require both.
  EXPECT_FALSE(host.events().rows.empty() && host.commands().rows.empty()) << "the logs stay for the report";
}

TEST(HostStop, ADrainedHostComesThroughTheDropUntouched) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.stop("user-stop"));
  ASSERT_TRUE(rig.play(0.05));
  ASSERT_TRUE(host.drained());
  // The timer makes the host undrained again after it had drained, so the recovery has something
  // left to clear and must still succeed.
  ASSERT_TRUE(host.timer(timer::Metro{}, 0.0).has_value());
  rig.renderer.reset();
  ASSERT_TRUE(host.after_device_drop()) << "a timer set after the drain is no longer drained";
  EXPECT_TRUE(host.timers().empty());
}

TEST(HostStop, TraceCountsAreBoundedOnlyForTheInteractiveHost) {
  struct Case {
    bool interactive;
    json::Value limit;
  };
  // An unbounded host reports its limit as null, not as a large number.
  for (const Case& c : {Case{true, 4096}, Case{false, nullptr}}) {
    Rig rig = rig_of({c.interactive, !c.interactive, 1.0, std::nullopt});
    Host& host = *rig.host;
    // 4100 rows are four more than the limit of 4096, enough to force the bounded host to let old
    // rows go.
    for (int i = 0; i < 4100; ++i) host.event(json::Value{{"kind", "test"}});
    const json::Value stats = host.trace_stats();
    EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"bounded", "limit", "eventRows", "retainedEvents",
                                                         "commandRows", "retainedCommands"}));
    EXPECT_EQ(stats["bounded"], c.interactive);
    EXPECT_EQ(stats["limit"], c.limit);
    // Counts every row ever logged, including those no longer retained. The check is a lower
    // bound, so rows the host logs itself do not break it.
    EXPECT_GE(stats["eventRows"].get<std::uint64_t>(), 4100u);
    // One comparison covers both cases: the bounded host must keep at most 4096 rows, and the
    // unbounded one must keep more than that.
    EXPECT_EQ(stats["retainedEvents"].get<std::uint64_t>() <= 4096, c.interactive);
  }
}

TEST(HostStop, TheLooperIsStoppedAndDisposedOnceAndTheClickReportsItsLeases) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The looper has to exist before the stop, or there would be nothing to dispose of and report
  // on.
  ASSERT_TRUE(host.loop().has_value());
  EXPECT_EQ(host.loop_report()["disposed"], false);
  ASSERT_TRUE(host.stop("user-stop"));
  EXPECT_EQ(host.loop_report()["disposed"], true);
  ASSERT_TRUE(host.stop("device-close")) << "a second stop runs no looper operation on a disposed looper";
  EXPECT_EQ(keys_of(host.cleanup()["click"]),
            (std::vector<std::string>{"leases", "pending", "sent", "acknowledged", "retired", "forced"}));
}

TEST(HostStop, TheCleanUpReportHasItsKeysInOrderAndNullsForWhatIsNotThere) {
  Rig rig = rig_of();
  const json::Value report = rig.host->cleanup();
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"queued", "callbacks", "timers", "heldVoices", "logicalVoices",
                                      "releasingVoices", "organKeys", "lights", "leases", "renderVoices",
                                      "refusedVoiceStarts", "stoppedReleaseTails", "rendererAlive",
                                      "mixerTailFrames", "allocatedVoices", "logicalEnded", "renderRetired",
                                      "forcedLeaseTeardown", "commandsSent", "commandsAcknowledged",
                                      "metersRequested", "click", "piano", "visualEvents"}));
  // Nothing has been attached or loaded in this rig, yet the keys are present with null values, so
  // a reader of the report can rely on a fixed shape.
  EXPECT_TRUE(report["visualEvents"].is_null());
  EXPECT_TRUE(report["piano"]["assetsDirectory"].is_null());
  EXPECT_TRUE(report["piano"]["error"].is_null());
  EXPECT_EQ(report["piano"]["owned"], 0);
  EXPECT_EQ(report["rendererAlive"], true);

  // The sender moves into the host while the receiver stays in this scope, which keeps both ends
  // of the channel alive while the report is taken.
  auto [sender, receiver] = visuals::channel(16);
  ASSERT_TRUE(rig.host->attach_visual_events(std::move(sender)));
  const json::Value visual = rig.host->cleanup()["visualEvents"];
  EXPECT_EQ(keys_of(visual), (std::vector<std::string>{"published", "dropped", "resetPending", "fault",
                                                        "resolvedLights", "undelivered"}));
  // Stays null even with a channel attached, unlike the section around it, which is now an object.
  EXPECT_TRUE(visual["undelivered"].is_null());
}

TEST(HostSnapshot, LevelsComeFromTheNewestCaptureAndAStoppedHostShowsNoMeter) {
  Rig rig = rig_of({true, true, 10.0, std::nullopt});
  Host& host = *rig.host;
  // Taken before any audio has played, so the peak has no capture to come from and reads zero.
  Snapshot empty = snapshot(host);
  EXPECT_EQ(empty.peak, 0.0f);
  EXPECT_FALSE(empty.stopped);
  ASSERT_TRUE(host.player_on(69, 0.9));
  // Metering is turned on before the audio plays, so that the 0.2 s of the held note can be
  // captured.
  host.set_metering(true);
  ASSERT_TRUE(rig.play(0.2));
  const Snapshot playing = snapshot(host);
  EXPECT_GT(playing.peak, 0.0f);
  EXPECT_GT(playing.rms, 0.0f);
  // One held note accounts for exactly one lease.
  EXPECT_EQ(playing.leases, 1u);
  EXPECT_EQ(playing.lit_pitches, host.lit_pitches());
  // No audio plays between the snapshot and this line, so the host clock still stands where the
  // snapshot read it.
  EXPECT_NEAR(playing.audio_seconds, host.now(), 1e-12);
  ASSERT_TRUE(host.stop("user-stop"));
  // A fresh snapshot is needed: the earlier one is a copy in a const local and keeps its playing
  // values.
  const Snapshot stopped = snapshot(host);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.meter.has_value());
  const TurnView view = turn_view(host);
  EXPECT_TRUE(view.stopped);
  EXPECT_FALSE(view.tempo.has_value()) << "no looper, no tempo";
}

}  // namespace
}  // namespace vorn_native_audio::control
