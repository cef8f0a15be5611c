/*
 * Drives the take recorder end to end: commands go in through send, audio goes in through the
 * capture processor, and events and files on disk come out to be checked. The rig steps the
 * recorder's clock by hand, so timed behaviour waits on the test and not on real seconds. The
 * recorder works on its own thread, so tests wait for events with a deadline before they look at
 * files or shared flags. The disk-full test runs its own binary again in a private mount
 * namespace, to get a volume small enough to fill.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/writer.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace capture = vorn_native_audio::audio_input::capture;
namespace writer = vorn_native_audio::audio_input::writer;
namespace wav = vorn_native_audio::audio_input::wav;
namespace fs = std::filesystem;
using writer::RecorderEvent;

constexpr std::uint64_t c0 = 50'000'000'000;  // capture instant of the first buffer

// Members are destroyed in reverse order, so the recorder goes first and can still finish its take
// files while dir, the clock and the rings exist. Keep dir first and recorder after the members it
// uses.
struct Rig {
  vorn_test::TempFolder dir;
  capture::InputRings rings = capture::input_rings();
  capture::InputShared& shared = *rings.shared;
  std::shared_ptr<vorn_platform::SteppedClock> clock = std::make_shared<vorn_platform::SteppedClock>();
  std::optional<writer::Recorder> recorder;
  std::uint64_t fed = 0;  // frames fed so far

  explicit Rig(std::uint32_t rate = 48'000) {
    shared.sample_rate = rate;
    rings.processor.serve(rate, 0);
    // Only the record end of the rings moves to the writer; the processor stays here so that feed
    // can push audio in from the other side.
    auto r = writer::Recorder::spawn(std::move(rings.record), rings.shared, clock);
    EXPECT_TRUE(r.has_value());
    recorder.emplace(std::move(*r));
  }

  writer::TakeSpec spec(const std::string& id, std::size_t track = 0,
                        writer::Source source = writer::Stereo{}) {
    return {c0, id, dir / (id + ".wav"), 0, track, source};
  }
  void start(writer::TakeSpec s) {
    // Raised before the command goes out, so the count of handled starts cannot overtake the count
    // of requested ones.
    shared.starts_requested.fetch_add(1);
    ASSERT_TRUE(recorder->send(writer::command::Start{std::move(s)}).has_value());
  }
  // Stereo frames of constant `value`, captured right after the ones before.
  void feed(std::size_t frames, float value = 1.0f) {
    const std::uint32_t rate = shared.sample_rate;
    const std::vector<float> buf(2 * frames, value);
    // The instant follows from the frames fed before, which makes consecutive feeds gapless: at 48
    // kHz, 480 earlier frames put the next buffer 10 ms after c0.
    rings.processor.process_at(std::span<const float>(buf), 2, c0 + fed * 1'000'000'000ULL / rate, 0);
    fed += frames;
  }
  // The next event of type E, skipping others; none after a few seconds.
  template <class E>
  std::optional<E> next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The short wait lets the loop look at the deadline about every 50 ms even when no event
      // comes.
      auto e = recorder->event_for(std::chrono::milliseconds(50));
      if (!e) continue;
      // An event of another type is consumed and lost on the way, so a test has to ask for events
      // in the order they arrive.
      if (auto* hit = std::get_if<E>(&*e)) return std::move(*hit);
    }
    return std::nullopt;
  }
};

// Three of the four starts are refused, each for its own reason: the id is already recording, the
// finished file exists, the partial file exists. All four must be counted, and the first take must
// go on recording.
TEST(Recorder, RefusedStartsStillCountAsHandled) {
  Rig rig;
  rig.start(rig.spec("take-1"));
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  rig.start(rig.spec("take-1"));
  auto failed = rig.next<writer::event::Failed>();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "That take is already recording.");

  vorn_test::write_file(rig.dir / "take-2.wav", "");
  rig.start(rig.spec("take-2"));
  failed = rig.next<writer::event::Failed>();
  EXPECT_EQ(failed->message, (rig.dir / "take-2.wav").string() + " already exists.");
  // The refusal has to come before the partial file is created, or a stray leftover would stay
  // behind.
  EXPECT_FALSE(fs::exists(rig.dir / "take-2.wav.partial"));

  vorn_test::write_file(rig.dir / "take-3.wav.partial", "");
  rig.start(rig.spec("take-3"));
  failed = rig.next<writer::event::Failed>();
  // Error 17 is EEXIST: the partial file is created exclusively, so a leftover from an earlier
  // take is refused and not overwritten.
  EXPECT_EQ(failed->message, "Create " + (rig.dir / "take-3.wav.partial").string() + ": File exists (os error 17)");
  // The writer counts a start after it answers it, so the last count may trail the event.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rig.shared.starts_handled.load() < 4U && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.shared.starts_handled.load(), 4U);
  EXPECT_TRUE(rig.shared.recording.load());
}

TEST(Recorder, AStopEndsTheLatestTakeAndAQuietOneFinishesASecondLater) {
  Rig rig;
  ASSERT_TRUE(rig.recorder->send(writer::command::Stop{c0}).has_value());  // no take: nothing
  rig.start(rig.spec("take-1"));
  rig.start(rig.spec("take-2"));
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  ASSERT_TRUE(rig.recorder->send(writer::command::Stop{c0 + 1'000'000'000}).has_value());
  // No block arrives: the stopped take waits a second of the clock, then finishes.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The real 30 ms give the writer thread a chance to finish the take too early. The stepped clock
  // has not moved, so the finished file must not be there yet.
  EXPECT_FALSE(fs::exists(rig.dir / "take-2.wav"));
  // One nanosecond more than the second, so the wait is over whether the limit itself counts or
  // not.
  rig.clock->advance(1'000'000'001);
  auto finished = rig.next<writer::event::Finished>();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->report.id, "take-2");
  EXPECT_EQ(finished->report.frames, 0U);
  // No block reached this take, so its rate stays 0 although the shared sample rate is 48,000.
  EXPECT_EQ(finished->report.rate, 0U);
  // 56 bytes is the header alone; a stereo frame would add 8 bytes.
  EXPECT_EQ(fs::file_size(rig.dir / "take-2.wav"), 56U);
  EXPECT_TRUE(fs::exists(rig.dir / "take-1.wav.partial"));
  EXPECT_TRUE(rig.shared.recording.load());
}

TEST(Recorder, AGainChangeGlidesOverTwentyMilliseconds) {
  struct Case {
    std::uint32_t rate;
    std::size_t track;
    std::size_t ramp;  // 0: no change reaches the take
  };
  // The ramp is the rate divided by 50: 48,000 gives 960 frames and 44,100 gives 882. The take on
  // track 6 keeps its level although every shared gain changes.
  for (const Case& c : {Case{48'000, 0, 960}, Case{44'100, 2, 882}, Case{48'000, 6, 0}}) {
    Rig rig(c.rate);
    rig.start(rig.spec("take-1", c.track));
    ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
    // Set only after Started, so the take begins at gain 1.0 and has a change to glide over.
    for (auto& g : rig.shared.gains) g = 0.5f;
    rig.feed(2'000);
    // At 48 kHz the 2,000 frames last 41,666,666 ns, rounded down. The audio fed so far reaches
    // the stop instant, so the take finishes without the clock being stepped.
    ASSERT_TRUE(rig.recorder->send(writer::command::Stop{c0 + 2'000ULL * 1'000'000'000 / c.rate}).has_value());
    auto finished = rig.next<writer::event::Finished>();
    ASSERT_TRUE(finished.has_value());
    const auto back = wav::read_wav(rig.dir / "take-1.wav");
    ASSERT_TRUE(back.has_value());
    ASSERT_GE(back->frames, 1'500U);
    const auto left = [&](std::size_t frame) { return back->samples[2 * frame]; };
    if (c.ramp == 0) {
      EXPECT_EQ(left(0), 1.0f);
      EXPECT_EQ(left(1'499), 1.0f);
      continue;
    }
    // The glide already acts on frame 0 and lands exactly on the target at frame ramp - 1. In a
    // linear glide over 960 frames, frame 0 would be 1 - 0.5/960, about 0.9995, which lies inside
    // these bounds.
    EXPECT_LT(left(0), 1.0f);
    EXPECT_GT(left(0), 0.999f);
    EXPECT_GT(left(c.ramp - 2), 0.5f) << c.rate;
    EXPECT_EQ(left(c.ramp - 1), 0.5f) << c.rate;
    EXPECT_EQ(left(1'499), 0.5f);
  }
}

TEST(Recorder, AFailedInputDisconnectsEveryTake) {
  Rig rig;
  rig.start(rig.spec("take-1"));
  rig.start(rig.spec("take-2", 1, writer::Mono{1}));
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  rig.feed(1'000);
  // No stop is sent: the flag alone must end both takes and keep the 1,000 frames already fed.
  rig.shared.input_failed = true;
  for (int i = 0; i < 2; ++i) {
    auto finished = rig.next<writer::event::Finished>();
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->report.disconnected);
    EXPECT_EQ(finished->report.frames, 1'000U);
    // Relies on the takes finishing in the order they started, stereo first and mono second.
    EXPECT_EQ(finished->report.channels, i == 0 ? 2U : 1U);
  }
  EXPECT_FALSE(rig.shared.recording.load());
}

TEST(Recorder, DroppingTheRecorderFinishesEveryTake) {
  Rig rig;
  rig.start(rig.spec("take-1"));
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  rig.feed(3'000, 0.25f);
  // The destructor must return only once the take is finished, because the file is read right
  // below without waiting for an event.
  rig.recorder.reset();
  const auto back = wav::read_wav(rig.dir / "take-1.wav");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->frames, 3'000U);
  EXPECT_EQ(back->samples.back(), 0.25f);
  EXPECT_FALSE(fs::exists(rig.dir / "take-1.wav.partial"));
  EXPECT_FALSE(rig.shared.recording.load());
}

TEST(Recorder, SendingAfterTheThreadEndedFails) {
  Rig rig;
  ASSERT_TRUE(rig.recorder->send(writer::command::Shutdown{}).has_value());
  // The thread closes its channel as it ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  vorn_base::Result<void> sent;
  // Sends made before the channel closes still succeed, and with no take running such a stop does
  // nothing. The loop ends at the first refusal or at the deadline.
  do {
    sent = rig.recorder->send(writer::command::Stop{0});
  } while (sent && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "The take writer has stopped.");
}

TEST(Recorder, ProgressComesAtMostEveryQuarterSecondOfTheClock) {
  Rig rig;
  rig.start(rig.spec("take-1"));
  ASSERT_TRUE(rig.next<writer::event::Started>().has_value());
  rig.feed(480);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(rig.recorder->try_event().has_value());
  // Exactly a quarter second must be enough for the next progress event; before this step the
  // clock stood still and none was allowed.
  rig.clock->advance(250'000'000);
  const auto progress = rig.next<writer::event::Progress>();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->frames, 480U);
}

TEST(FreeBytes, AsksTheFileSystemOrTheTestsHook) {
  EXPECT_GT(writer::free_bytes("/tmp").value_or(0), 0U);
  EXPECT_FALSE(writer::free_bytes("/no/such/folder").has_value());
  // The explicit length keeps the null byte inside the path. Cut at that byte it would name /tmp
  // and succeed, so the call must refuse it.
  EXPECT_FALSE(writer::free_bytes(std::string("/tmp\0x", 6)).has_value());
  writer::set_free_bytes_hook([](const fs::path&) -> std::optional<std::uint64_t> { return 42; });
  EXPECT_EQ(writer::free_bytes("/tmp"), 42U);
  // The hook is global to the process; left in place it would answer 42 to every later test.
  writer::set_free_bytes_hook(nullptr);
}

}  // namespace

namespace {

// Runs inside a private mount namespace holding a 1 MiB tmpfs at the folder
// VORN_TAKES_TMPFS names (see the test below, which starts it).
void record_until_full(const fs::path& folder) {
  capture::InputRings rings = capture::input_rings();
  rings.processor.serve(48'000, 0);
  auto recorder = writer::Recorder::spawn(std::move(rings.record), rings.shared);
  ASSERT_TRUE(recorder.has_value());
  // Skips progress events, whose number depends on timing. A skipped event uses up one of the 200
  // tries, so the wait is 10 seconds at most.
  const auto next = [&]() -> std::optional<RecorderEvent> {
    for (int i = 0; i < 200; ++i) {
      if (auto e = recorder->event_for(std::chrono::milliseconds(50))) {
        if (!std::holds_alternative<writer::event::Progress>(*e)) return e;
      }
    }
    return std::nullopt;
  };
  const auto record = [&](const std::string& id) {
    rings.shared->starts_requested.fetch_add(1);
    ASSERT_TRUE(recorder->send(writer::command::Start{{0, id, folder / (id + ".wav"), 0, 0, writer::Stereo{}}}));
    const auto started = next();
    ASSERT_TRUE(started && std::holds_alternative<writer::event::Started>(*started));
    const std::vector<float> buf(2 * 150'000, 0.5f);  // 1.2 MB of samples
    // The buffer's instant 0 equals the take's start instant, so the take keeps the buffer from
    // its first frame.
    rings.processor.process_at(std::span<const float>(buf), 2, 0, 0);
  };

  record("take-1");
  auto e = next();
  ASSERT_TRUE(e.has_value());
  auto* finished = std::get_if<writer::event::Finished>(&*e);
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(finished->report.truncated);
  const std::string partial = (folder / "take-1.wav.partial").string();
  EXPECT_EQ(finished->report.error, "Write " + partial + ": No space left on device (os error 28)");
  // 1 MiB less the header holds at most 131,065 frames of 8 bytes, so the 150,000 fed cannot fit,
  // and more than 100,000 shows that most of what fitted was kept.
  EXPECT_GT(finished->report.frames, 100'000U);
  // The size must match the frame count exactly: a frame cut in half by the failed write may not
  // stay at the end.
  EXPECT_EQ(fs::file_size(folder / "take-1.wav"), 56 + finished->report.frames * 8);
  EXPECT_EQ(wav::read_wav(folder / "take-1.wav")->frames, finished->report.frames);

  // With the volume full nothing of a second take can be kept.
  record("take-2");
  // Creating the second file still works, so Started arrives as usual and the failure shows only
  // at the write.
  e = next();
  ASSERT_TRUE(e.has_value());
  auto* failed = std::get_if<writer::event::Failed>(&*e);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("Write " + (folder / "take-2.wav.partial").string() +
                                          ": No space left on device (os error 28)"))
      << failed->message;
  EXPECT_FALSE(fs::exists(folder / "take-2.wav"));
}

TEST(Recorder, ADiskFullSalvagesWhatReachedTheFile) {
  // The variable marks the inner run; without this branch the test would start itself again and
  // again.
  if (const char* inner = std::getenv("VORN_TAKES_TMPFS")) {
    record_until_full(inner);
    return;
  }
  vorn_test::TempFolder dir;
  const fs::path mount = dir / "volume";
  fs::create_directories(mount);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this machine refuses a private mount namespace (unshare -rm), so no small tmpfs can be mounted";
  }
  // The mount needs the root mapping (-r) and the private mount namespace (-m), and it vanishes
  // with the inner process. The filter limits the inner run to this test, whose outcome comes back
  // through the command's result.
  const std::string command = "unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs " + mount.string() +
                              " && VORN_TAKES_TMPFS=" + mount.string() + " exec " + self +
                              " --gtest_filter=Recorder.ADiskFullSalvagesWhatReachedTheFile'";
  EXPECT_TRUE(vorn_test::shell(command));
}

}  // namespace
