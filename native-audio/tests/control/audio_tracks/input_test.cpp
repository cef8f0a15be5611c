/*
 * Drives the audio-track recorder through a fake input host and checks how it treats devices,
 * streams, takes, settings and folders. Most tests add a fake device to a Rig, call make(), arm
 * the input and read the state back. One processor moves between the recorder and the open stream,
 * so processor_at_hand() and awaiting_processor() are followed through refusal, closing and late
 * return. Refusals come in two forms: a returned error, or a successful result with the reason
 * left in notice(). Recording also needs an output anchor, which ties frame numbers to clock time,
 * so a take is refused until output_ran() has been called.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <filesystem>
#include <thread>

#include "native-audio/tests/control/audio_tracks/rig.h"

namespace {

using namespace vorn_test::audio_tracks;
using vorn_test::FakeInputSpec;
namespace layer = vorn_platform::audio_input;
namespace fs = std::filesystem;

FakeInputSpec mic(layer::DefaultConfig config = mono48k()) {
  FakeInputSpec s;
  s.config = config;
  return s;
}

// Polls `ready` every 2 ms for at most 20 s, for state that another thread changes. The predicate
// is tested before the deadline, so one that already holds returns true without sleeping. A
// timeout returns false, so the caller has to check the result.
template <class F>
bool eventually(F ready) {
  // The steady clock keeps the limit right even if the system time is set while the test waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each bad format sits one step outside its limit: 0 and 65 channels around 1 to 64, 7,999 and
// 384,001 Hz around 8,000 to 384,000. Arming still succeeds in these cases; the failure shows only
// in input_error(), and no stream build is attempted.
TEST(AudioTracksInput, AConfigurationOutsideTheSupportedFormatsLeavesTheInputClosed) {
  struct Case {
    const char* what;
    // Holds either a format or the error the device gives when asked for one, so both kinds of
    // failure run through the same loop.
    vorn_base::Result<layer::DefaultConfig> config;
    std::string_view text;
  };
  const Case cases[] = {
      {"65 channels", layer::DefaultConfig{65, 48'000, layer::SampleFormat::F32, {}}, at::text::format_unsupported},
      {"no channels", layer::DefaultConfig{0, 48'000, layer::SampleFormat::F32, {}}, at::text::format_unsupported},
      {"7,999 Hz", layer::DefaultConfig{2, 7'999, layer::SampleFormat::I16, {}}, at::text::format_unsupported},
      {"384,001 Hz", layer::DefaultConfig{2, 384'001, layer::SampleFormat::I16, {}}, at::text::format_unsupported},
      {"24-bit", layer::DefaultConfig{2, 48'000, layer::SampleFormat::Other, {}}, at::text::format_unsupported},
      {"no configuration", std::unexpected(std::string("Device gone")), "Audio input configuration: Device gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // When the case carries an error, value_or() makes this a healthy device. The broken one added
    // below becomes the default, so the expected error also shows that the recorder did not turn
    // to the healthy device instead.
    rig.host->add(mic(c.config.value_or(mono48k())));
    if (!c.config) {
      FakeInputSpec s;
      s.id = "fake:broken";
      s.config = c.config;
      rig.host->add(s);
      rig.host->set_default("fake:broken");
    }
    auto& t = rig.make();
    ASSERT_TRUE(t.arm(true));
    EXPECT_FALSE(t.input_open());
    EXPECT_EQ(t.input_error(), std::string(c.text));
    EXPECT_TRUE(rig.host->builds().empty());
    // The processor must still be with the recorder, since no stream was built that could have
    // taken it.
    EXPECT_TRUE(t.processor_at_hand());
  }
  // The edges of the ranges open.
  for (const layer::DefaultConfig& c : {layer::DefaultConfig{64, 8'000, layer::SampleFormat::U16, {}},
                                        layer::DefaultConfig{1, 384'000, layer::SampleFormat::I32, {}}}) {
    Rig rig;
    rig.host->add(mic(c));
    auto& t = rig.make();
    ASSERT_TRUE(t.arm(true));
    EXPECT_TRUE(t.input_open()) << t.input_error().value_or("");
    EXPECT_EQ(t.input_rate(), c.rate);
    EXPECT_EQ(t.input_channels(), c.channels);
  }
}

// An open asks for 256 frames first and, if that is refused, once more with no size given. After
// two refusals the second answer decides the message: "Busy" followed by "Device or resource busy"
// reports the latter.
TEST(AudioTracksInput, RefusedStreamsTryTheFixedSizeThenTheDefaultAndNameTheProblem) {
  struct Case {
    // One refusal per build attempt, in order. Once the list runs out a build succeeds, so a
    // single entry fails the 256-frame attempt and lets the default size open.
    std::vector<std::string> answers;
    std::optional<std::string> error;
    // The buffer size expected in each build, where nullopt means the device's default.
    std::vector<std::optional<std::uint32_t>> sizes;
  };
  const Case cases[] = {
      {{}, std::nullopt, {256}},
      {{"Buffer refused"}, std::nullopt, {256, std::nullopt}},
      {{"Busy", "Device or resource busy"}, "Open audio input: Device or resource busy", {256, std::nullopt}},
      {{"Busy", "Permission denied"}, std::string(at::text::microphone), {256, std::nullopt}},
      {{"x", "The system said PERMISSION was not given"}, std::string(at::text::microphone), {256, std::nullopt}},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeInputSpec s = mic();
    s.build_answers = c.answers;
    rig.host->add(s);
    auto& t = rig.make();
    ASSERT_TRUE(t.arm(true));
    EXPECT_EQ(t.input_error(), c.error);
    EXPECT_EQ(t.input_open(), !c.error.has_value());
    std::vector<std::optional<std::uint32_t>> sizes;
    for (const auto& b : rig.host->builds()) sizes.push_back(b.config.buffer_frames);
    EXPECT_EQ(sizes, c.sizes);
    if (c.error) {
      EXPECT_TRUE(t.processor_at_hand()) << "a refused stream kept the processor";
    } else {
      EXPECT_EQ(t.input_name(), "Fake microphone");
    }
  }
}

// While the layer holds on to the processor, a failed or closed stream leaves the recorder without
// one. It has to keep the place where the processor will come back, or no later open could
// succeed.
TEST(AudioTracksInput, AProcessorHandedBackLateIsReclaimedByALaterOpen) {
  Rig rig;
  FakeInputSpec s = mic();
  // Two refusals use up both the fixed-size and the default-size attempt, so arming fails. The
  // list is then empty and the next open can succeed.
  s.build_answers = {"Busy", "Busy"};
  rig.host->add(s);
  auto& t = rig.make();
  rig.host->hold_hand_back(true);
  ASSERT_TRUE(t.arm(true));
  EXPECT_EQ(t.input_error(), "The input stream did not return its processor.");
  EXPECT_FALSE(t.processor_at_hand());
  EXPECT_TRUE(t.awaiting_processor()) << "the slow stream's return point was dropped";
  // The hold is lifted before the processor is released, so the open below finds it returned and
  // later streams give it back at once.
  rig.host->hold_hand_back(false);
  rig.host->hand_back();
  t.open();
  EXPECT_TRUE(t.input_open()) << t.input_error().value_or("");
  EXPECT_FALSE(t.input_error().has_value());

  // A stream closed while its layer still holds the processor: the next
  // open waits for it.
  rig.host->hold_hand_back(true);
  t.close();
  EXPECT_FALSE(t.processor_at_hand());
  EXPECT_TRUE(t.awaiting_processor());
  // This open fails because the processor is still out, although the device itself would accept a
  // stream. The same call works after hand_back().
  t.open();
  EXPECT_EQ(t.input_error(), "The input stream did not return its processor.");
  rig.host->hand_back();
  t.open();
  EXPECT_TRUE(t.input_open()) << t.input_error().value_or("");
}

// The input stays open while it is on for the selected audio track or while the looper captures
// from it. The live stream count shows that closing really ends the stream and does not merely
// change a flag.
TEST(AudioTracksInput, ClosingGivesTheProcessorBackAndSettleClosesOnlyWhenNothingNeedsTheInput) {
  Rig rig;
  rig.host->add(mic());
  auto& t = rig.make();
  ASSERT_TRUE(t.arm(true));
  ASSERT_TRUE(t.input_open());
  EXPECT_EQ(rig.host->live_streams(), 1u);
  t.settle();
  EXPECT_TRUE(t.input_open()) << "the input is on for the selected audio track";
  // Selecting a midi track turns the input off and closes it.
  t.follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 1, false);
  EXPECT_FALSE(t.input_on());
  EXPECT_FALSE(t.input_open());
  EXPECT_TRUE(t.processor_at_hand());
  EXPECT_EQ(rig.host->live_streams(), 0u);
  EXPECT_FALSE(t.input_name().has_value());
  // The looper capturing on the selected audio track keeps it open.
  t.follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 0, true);
  t.open();
  t.settle();
  EXPECT_TRUE(t.input_open());
  // Only the capture flag differs from the call above, so its change from true to false is what
  // closes the input.
  t.follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 0, false);
  EXPECT_FALSE(t.input_open());
}

// Two overruns give a count of 2. A changed device and a denied realtime priority neither add to
// that count nor mark the input as failed; only the loss of the device does.
TEST(AudioTracksInput, StreamErrorsCountOverrunsAndFailTheInputOnLoss) {
  Rig rig;
  rig.host->add(mic());
  auto& t = rig.make();
  ASSERT_TRUE(t.arm(true));
  ASSERT_TRUE(t.input_open());
  for (auto kind : {layer::ErrorKind::Xrun, layer::ErrorKind::Xrun, layer::ErrorKind::DeviceChanged,
                    layer::ErrorKind::RealtimeDenied}) {
    rig.host->inject(kind);
  }
  EXPECT_EQ(t.input().overruns.load(), 2u);
  EXPECT_FALSE(t.input().input_failed.load());
  rig.host->inject(layer::ErrorKind::DeviceNotAvailable);
  EXPECT_TRUE(t.input().input_failed.load());
}

// A refused record() returns 0.0, while a started take returns its number. Tracks run from 0 to 5,
// so 6 is refused as invalid even though the output has not run either.
TEST(AudioTracksRecord, BeforeTheOutputRanNoTakeStarts) {
  Rig rig;
  rig.host->add(mic());
  auto& t = rig.make();
  EXPECT_EQ(t.record(0, 1.0), 0.0);
  EXPECT_EQ(t.notice(), (at::Notice{at::Notice::Kind::Message, std::string(at::text::output_not_started), {}}));
  EXPECT_FALSE(t.recording().has_value());
  EXPECT_EQ(t.stop(1.0), vorn_base::Result<>()) << "no take, nothing to stop";
  EXPECT_EQ(t.record(6, 1.0), 0.0);
  EXPECT_EQ(t.notice().text, at::text::invalid_track);
}

// Follows two takes from the choice of number to the stop. The second record() does not wait for
// the first take to finish: it sends the first its stop, moves it to finishing() and schedules the
// channel switch for the second take's start.
TEST(AudioTracksRecord, TakeNumbersSkipFilesInTheFolderAndASecondTakeEndsTheFirstAtItsStart) {
  Rig rig;
  rig.host->add(mic());
  auto& t = rig.make();
  t.follow({true, true, false, false, false, false}, {true, true, true, true, true, true}, 0, true);
  ASSERT_TRUE(t.set_input_pair(1, 2));
  ASSERT_TRUE(t.set_offset(10.0));
  const std::uint64_t heard = rig.output_ran();
  auto folder = t.store();
  ASSERT_TRUE(folder) << folder.error();
  vorn_test::write_file(*folder / "take-1.wav", "x");
  // An unfinished ".partial" file also claims its number. With 1 and 2 both taken, the first take
  // becomes take-3.
  vorn_test::write_file(*folder / "take-2.wav.partial", "x");

  EXPECT_EQ(t.record(0, 1.0), 3.0) << t.notice().text;
  ASSERT_TRUE(t.recording().has_value());
  EXPECT_EQ(t.recording()->take, "take-3");
  EXPECT_EQ(t.next_take_number(), 4u);
  EXPECT_EQ(t.input().channel.load(), 0u);
  // A value of -1 means no channel switch is pending.
  EXPECT_EQ(t.input().next_channel.load(), -1);
  ASSERT_EQ(t.takes().count("take-3"), 1u);
  EXPECT_EQ(t.takes().at("take-3").state, at::Take::State::Recording);
  EXPECT_EQ(t.takes().at("take-3").sample_rate, 48'000u);

  const auto second = t.instant_of(2.0);
  ASSERT_TRUE(second);
  // (2 s × 48,000 + 256 latency frames − frame 0) at 48 kHz after frame 0 is heard.
  EXPECT_NEAR(static_cast<double>(*second - static_cast<at::Instant>(heard)), 2'005'333'333.0, 1.0);
  EXPECT_EQ(t.record(1, 2.0), 4.0) << t.notice().text;
  ASSERT_EQ(t.finishing().size(), 1u);
  EXPECT_EQ(t.finishing()[0].take, "take-3");
  EXPECT_TRUE(t.finishing()[0].stop_sent);
  EXPECT_EQ(t.recording()->take, "take-4");
  // The 10 ms offset set above is added to the instant at which 2.0 s is heard: 10 ms is
  // 10,000,000 ns.
  EXPECT_EQ(t.input().switch_ns.load(), static_cast<std::uint64_t>(*second) + 10'000'000u);
  EXPECT_EQ(t.input().next_channel.load(), 2);
  EXPECT_EQ(t.notice().kind, at::Notice::Kind::None);

  // Changing the input while takes record is refused.
  ASSERT_TRUE(t.set_input_pair(0, 4));
  EXPECT_EQ(t.notice().text, at::text::finish_channels);
  EXPECT_EQ(t.inputs()[0].first_channel, 0u);
  ASSERT_TRUE(t.set_input_pair(1, 2));  // the same pair is no change
  EXPECT_EQ(t.notice().text, at::text::finish_channels);
  ASSERT_TRUE(t.arm(false));
  EXPECT_EQ(t.notice().kind, at::Notice::Kind::Refused);
  EXPECT_EQ(t.notice().text, at::text::finish_off);
  EXPECT_EQ(t.notice().take, "take-4");
  // Also accepted without effect: the buffer stays at 256 while a take records.
  ASSERT_TRUE(t.set_buffer(512));
  EXPECT_EQ(t.buffer(), 256u);

  ASSERT_TRUE(t.stop(3.0));
  EXPECT_TRUE(t.recording()->stop_sent);
  // An unchanged revision shows that the repeated stop altered nothing, even though it named a
  // later time.
  const auto revision = t.revision();
  ASSERT_TRUE(t.stop(3.5));
  EXPECT_EQ(t.revision(), revision) << "a second stop sent another";
}

// The take writer's clock; once held, the writer's next reading of it keeps
// the writer silent for `stall`, then runs `on_wake` on the writer's thread.
class StallingClock final : public vorn_platform::Clock {
 public:
  std::uint64_t now_ns() const noexcept override {
    if (held_.exchange(false)) {
      std::this_thread::sleep_for(stall);
      if (on_wake) on_wake();
    }
    return clk::mono_ns();
  }
  void hold() { held_.store(true); }
  std::chrono::milliseconds stall{700};
  std::function<void()> on_wake;

 private:
  // Mutable because now_ns() is const yet has to clear it.
  mutable std::atomic<bool> held_{false};
};

// With the writer stalled for 700 ms, record() stops waiting and reports the take as recording,
// with no notice. The failure appears only once the writer wakes and the recorder is pumped.
TEST(AudioTracksRecord, AWriterSilentPastTheWaitStillYieldsATakeWhoseLaterFailureArrivesThroughTheTick) {
  Rig rig;
  rig.host->add(mic());
  auto clock = std::make_shared<StallingClock>();
  auto& t = rig.make(true, clock);
  rig.output_ran();
  ASSERT_EQ(t.record(0, 1.0), 1.0) << t.notice().text;
  auto folder = t.store();
  ASSERT_TRUE(folder) << folder.error();
  // Once awake, the writer finds the second take's name taken and fails it.
  clock->on_wake = [path = *folder / "take-2.wav"] { vorn_test::write_file(path, "x"); };
  clock->hold();

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(t.record(0, 2.0), 2.0) << t.notice().text;
  // Shows that record() did wait for the writer before going on without its answer.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(250));
  ASSERT_TRUE(t.recording().has_value());
  EXPECT_EQ(t.recording()->take, "take-2");
  EXPECT_EQ(t.takes().at("take-2").state, at::Take::State::Recording);
  EXPECT_EQ(t.notice().kind, at::Notice::Kind::None);

  ASSERT_TRUE(rig.pump_until([&] { return t.takes().at("take-2").state == at::Take::State::Missing; }));
  EXPECT_FALSE(t.recording().has_value());
  EXPECT_EQ(t.notice().kind, at::Notice::Kind::Message);
  EXPECT_EQ(t.notice().text, "The take could not be recorded: " + (*folder / "take-2.wav").string() + " already exists.");
  // The failure ends only take-2. The take it replaced is still in the finishing list.
  ASSERT_EQ(t.finishing().size(), 1u);
  EXPECT_EQ(t.finishing()[0].take, "take-1");
}

// With no anchor there is nothing to map against, so instant_of() gives no value. A time before
// the anchor works too: at 0.0 s, 256 − 48,000 is −47,744 frames, or about −994.67 ms from 5 s.
TEST(AudioTracksRecord, TheOutputTimeMapsToTheInstantItIsHeard) {
  Rig rig;
  rig.host->add(mic());
  auto& t = rig.make();
  EXPECT_FALSE(t.instant_of(0.0).has_value());
  rig.anchor->store({48'000, 5'000'000'000, 0, 0, 48'000});
  // (t × rate + 256 − 48,000) × 10^9 ÷ rate + 5 s, rounded.
  EXPECT_EQ(*t.instant_of(1.0), static_cast<at::Instant>(5'005'333'333));
  EXPECT_EQ(*t.instant_of(0.0), static_cast<at::Instant>(4'005'333'333));
  // Input that has no usable instant is still given a defined result: NaN becomes 0, and a time
  // too large for the type stops at its maximum.
  EXPECT_EQ(*t.instant_of(std::nan("")), 0);
  EXPECT_EQ(*t.instant_of(1e300), std::numeric_limits<at::Instant>::max());
}

// Limits are inclusive, so ±24 dB and ±250 ms pass while 24.5 and 250.0001 do not. NaN is refused
// as well.
TEST(AudioTracksSettings, RangesAndRefusals) {
  Rig rig;
  rig.host->add(mic());
  auto& t = rig.make(false);
  // The order matters: 0.0 comes last, so the gain checked below is 1.0.
  for (double db : {24.0, -24.0, 0.0}) EXPECT_TRUE(t.set_gain(0, db));
  EXPECT_FLOAT_EQ(t.input().gains[0].load(), 1.0f);
  ASSERT_TRUE(t.set_gain(2, 6.0));
  // Gains are given in dB and stored as factors: 10^(6/20) = 10^0.3, about 1.995.
  EXPECT_FLOAT_EQ(t.input().gains[2].load(), static_cast<float>(std::pow(10.0, 0.3)));
  EXPECT_EQ(t.set_gain(0, 24.5).error(), at::text::gain_range);
  EXPECT_EQ(t.set_gain(0, std::nan("")).error(), at::text::gain_range);
  // Both arguments are wrong here, and the track error is the one reported.
  EXPECT_EQ(t.set_gain(6, 99.0).error(), at::text::invalid_track);
  for (double ms : {250.0, -250.0}) EXPECT_TRUE(t.set_offset(ms));
  for (double ms : std::initializer_list<double>{250.0001, std::nan(""), INFINITY}) EXPECT_EQ(t.set_offset(ms).error(), at::text::trim_range);
  // 300 lies between sizes that are accepted, so the buffer has to be one of a fixed set and not
  // merely within a range.
  for (std::uint32_t f : {64u, 2'048u, 300u, 0u}) EXPECT_EQ(t.set_buffer(f).error(), at::text::buffer_choice);
  const auto revision = t.revision();
  ASSERT_TRUE(t.set_buffer(256));
  EXPECT_EQ(t.revision(), revision);
  ASSERT_TRUE(t.arm(true));
  EXPECT_FALSE(t.input_on());
  EXPECT_EQ(t.notice(), (at::Notice{at::Notice::Kind::Refused, std::string(at::text::choose_track), {}}));
  ASSERT_TRUE(t.set_audio_input(0, vorn_native_audio::audio_input::writer::Stereo{}, true));
  t.forget_track(0);
  EXPECT_EQ(t.inputs()[0], at::TrackAudio{});
  EXPECT_EQ(t.set_audio_input(6, {}, {}).error(), at::text::invalid_track);
  EXPECT_EQ(t.clear_clip(6).error(), at::text::invalid_track);
}

// An existing folder is accepted only if it is a real directory closed to other users. Each case
// removes the previous entry first, so that every refusal comes from its own cause.
TEST(AudioTracksFolder, ThePrivateFolderIsMadeForThisUserAloneAndAnythingPlantedIsRefused) {
  vorn_test::TempFolder runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path.string());
  const fs::path expected = runtime / ("vorn-audio-" + std::to_string(::getpid()));
  auto made = at::private_take_folder();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected);
  struct stat st{};
  // lstat() does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(at::private_take_folder()) << "our own folder is used again";

  fs::remove(expected);
  vorn_test::TempFolder elsewhere;
  fs::create_directory_symlink(elsewhere.path, expected);
  EXPECT_EQ(at::private_take_folder().error(), "Audio take folder: " + expected.string() + " is a link, not a folder.");
  fs::remove(expected);
  ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
  // mkdir() has its mode reduced by the umask, so chmod() is needed to be sure of 0777.
  ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
  EXPECT_EQ(at::private_take_folder().error(),
            "Audio take folder: " + expected.string() + " is open to other users.");
  fs::remove(expected);
  vorn_test::write_file(expected, "x");
  EXPECT_EQ(at::private_take_folder().error(), "Audio take folder: " + expected.string() + " is not a folder.");
  fs::remove(expected);

  // Without XDG_RUNTIME_DIR, TMPDIR.
  vorn_test::TempFolder tmp;
  ScopedEnv no_xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  auto fallback = at::private_take_folder();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->parent_path(), tmp.path);
}

// Covers the file-backed input from opening to failure, including where its first frame lands on
// the output's timeline.
TEST(AudioTracksVirtual, TheTestInputOpensFromTheFileAndIsTheOnlyDevice) {
  Rig rig;
  const fs::path wav = rig.runtime / "in.wav";
  // 16-bit mono 44.1 kHz, 4 frames.
  std::string bytes = "RIFF";
  // Both helpers write the low byte first, as WAV requires, whatever the byte order of the
  // machine.
  const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i))); };
  const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(v >> (8 * i))); };
  // The RIFF size counts what follows it: 36 bytes of headers and 8 bytes of samples.
  u32(36 + 8);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(44'100);
  // Bytes per second: 44,100 frames of one 2-byte sample.
  u32(88'200);
  u16(2);
  u16(16);
  bytes += "data";
  u32(8);
  for (std::uint16_t v : std::initializer_list<std::uint16_t>{1000, 2000, 3000, 4000}) u16(v);
  vorn_test::write_file(wav, bytes);
  rig.file.set(wav.string());
  auto& t = rig.make();
  ASSERT_TRUE(t.virtual_input());
  t.refresh_devices();
  ASSERT_EQ(t.devices().size(), 1u);
  EXPECT_EQ(t.devices()[0], (at::InputDevice{"test-input", "Test input", std::nullopt, true}));
  ASSERT_TRUE(t.arm(true));
  ASSERT_TRUE(t.input_open()) << t.input_error().value_or("");
  EXPECT_EQ(t.input_name(), "Test input");
  EXPECT_EQ(t.input_rate(), 44'100u);
  EXPECT_EQ(t.input().sample_rate.load(), 44'100u);
  EXPECT_FALSE(t.snapshot().input_start_frame) << "a start before the output ran";
  // The output's first buffer: frame 96,000, heard 10 ms before its callback
  // ran (so 480 frames of its time had passed by then).
  const std::uint64_t now = clk::mono_ns();
  // The 50 s shift is in both the second and third values, so only their 10 ms difference counts:
  // 10 ms at 48 kHz is 480 frames, which gives the lower bound of 96,480 below.
  rig.anchor->store({96'000, now + 50'000'000'000 - 10'000'000, now + 50'000'000'000, now, 48'000});
  // The captured count goes well past the file's four frames, so reaching 512 shows that the input
  // is being pulled continuously.
  EXPECT_TRUE(eventually([&] { return t.input().captured.load() >= 512; }));
  // The file's first frame is placed on the output's timeline through the
  // anchor of the input's first pull, less than a second after that buffer.
  const auto start = t.snapshot().input_start_frame;
  ASSERT_TRUE(start);
  EXPECT_GE(*start, 96'480u);
  EXPECT_LT(*start, 96'480u + 48'000u);
  // Later buffers' anchors move it nowhere.
  rig.anchor->store({48'000, 1, 1, clk::mono_ns(), 48'000});
  EXPECT_EQ(t.snapshot().input_start_frame, start);
  t.close();
  EXPECT_FALSE(t.snapshot().input_start_frame) << "a start with the input closed";
  EXPECT_TRUE(t.processor_at_hand());

  // The file setting is read again at each open, so a change takes effect without making a new
  // recorder.
  rig.file.set(std::nullopt);
  t.open();
  EXPECT_EQ(t.input_error(), at::text::no_test_file);
  rig.file.set((rig.runtime / "missing.wav").string());
  t.open();
  ASSERT_TRUE(t.input_error().has_value());
  EXPECT_TRUE(t.input_error()->starts_with("Test input: ")) << *t.input_error();
  EXPECT_TRUE(t.processor_at_hand());
}

}  // namespace
