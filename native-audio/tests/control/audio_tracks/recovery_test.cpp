/*
 * Recovers takes that a crash left behind, first through the parsing and placing functions alone,
 * then through a whole tracks host on a temporary folder. A take is a partial WAV with a JSON
 * start file beside it. The start file gives track, beat, tempo and song, and a loop document then
 * receives the take as an audio layer. On the host the order matters: the folder is set first, a
 * late pass picks up partials that were too fresh, and settling comes last. File times are set by
 * hand and the recovery clock is stepped, so nothing here sleeps.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "base/src/json.h"
#include "native-audio/tests/control/audio_tracks/rig.h"

namespace {

using namespace vorn_test::audio_tracks;
using vorn_test::TempFolder;
namespace json = vorn_base::json;
namespace wav = vorn_native_audio::audio_input::wav;
namespace lf = vorn_core::loop_format;

// What a crash leaves: a partial take whose header was last patched after
// `frames` frames, and its time set `age` seconds back.
void partial_take(const std::filesystem::path& folder, const std::string& id, std::uint64_t frames, bool aged) {
  {
    // The writer lives only in this block and is gone before the file's time is set below. A write
    // after that point would make the partial look fresh again.
    auto w = wav::WavWriter::create(folder / (id + ".wav.partial"), 48'000, 1);
    // A failed ASSERT returns from this helper alone, which is why it returns void; the calling
    // test carries on.
    ASSERT_TRUE(w) << w.error();
    // With one channel a sample is a frame, so 24,000 of them make 0.5 s at 48 kHz.
    const std::vector<float> samples(frames, 0.5f);
    ASSERT_TRUE(w->write_frames(samples));
    ASSERT_TRUE(w->patch());
  }
  if (aged) {
    // Access and modification time both become 1,000,000,000 s after the epoch, a fixed moment and
    // not an offset from now. The recovered take reports it as 1e12 ms.
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / (id + ".wav.partial")).c_str(), old, 0), 0);
  }
}

// Version 1 needs no song, version 2 needs a non-empty one, and version 3 is refused. The id must
// equal the one asked for, the track must be a whole number that is neither negative nor 6, and
// the tempo must be above zero.
TEST(TakeRecovery, AStartFileIsAcceptedOnlyWhenItSaysWhereTheTakeBelongs) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"version":1,"id":"take-4","track":2,"at":1.5,"bpm":120})", true},
      {R"({"version":1,"id":"take-4","track":2,"at":3,"bpm":90.5})", true},
      {R"({"version":2,"id":"take-4","track":0,"at":0,"bpm":120,"song":"s1"})", true},
      {R"({"version":2,"id":"take-4","track":0,"at":0,"bpm":120,"song":null})", false},
      {R"({"version":2,"id":"take-4","track":0,"at":0,"bpm":120,"song":""})", false},
      {R"({"version":2,"id":"take-4","track":0,"at":0,"bpm":120})", false},
      {R"({"version":3,"id":"take-4","track":0,"at":0,"bpm":120})", false},
      {R"({"version":1,"id":"take-5","track":0,"at":0,"bpm":120})", false},
      {R"({"version":1,"id":"take-4","track":6,"at":0,"bpm":120})", false},
      {R"({"version":1,"id":"take-4","track":-1,"at":0,"bpm":120})", false},
      {R"({"version":1,"id":"take-4","track":1.5,"at":0,"bpm":120})", false},
      {R"({"version":1,"id":"take-4","track":0,"at":null,"bpm":120})", false},
      {R"({"version":1,"id":"take-4","track":0,"at":0,"bpm":0})", false},
      {R"({"version":1,"id":"take-4","track":0,"at":0,"bpm":-60})", false},
      {R"({"version":1,"id":"take-4","track":0,"at":"0","bpm":120})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    // Each text here is valid JSON, even the array, so a refusal below comes from accept_start and
    // not from the parser.
    const auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(at::recovery::accept_start(*parsed, "take-4").has_value(), c.accepted) << c.text;
  }
  // Picked by position: the third row has to stay the accepted version 2 text with song "s1".
  const auto v2 = at::recovery::accept_start(*json::parse(cases[2].text), "take-4");
  EXPECT_EQ(v2, (at::TakeStart{"s1", 0, 0.0, 120.0}));
  TempFolder dir;
  // Text cut off in the middle of an object does not parse. Like the absent file of take-8, it
  // yields no start and no failure of its own.
  write_text(dir.path / "take-4.start.json", "{\"version\":1,");
  EXPECT_FALSE(at::recovery::read_start(dir.path, "take-4")) << "a torn start file was accepted";
  EXPECT_FALSE(at::recovery::read_start(dir.path, "take-8"));
}

// The document is 8 beats long with two MIDI tracks and notes on track 1 alone, so track 0 is free
// to become an audio track.
TEST(TakeRecovery, ATakeIsPlacedAsAnAudioLayerWhereItsStartFileSays) {
  lf::Layer notes;
  notes.track = 1;
  notes.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.8, std::nullopt});
  vorn_core::looper::Document eight;
  eight.length = 8;
  eight.kinds.assign(2, lf::TrackKind::Midi);
  eight.layers.push_back(notes);

  struct Case {
    double seconds;
    // The loop length expected afterwards. 9.2 beats round up to 12, the next multiple of the 4.0
    // passed in; half a millionth of a beat over 8 is forgiven; 5000 is held at 4096; 3 leaves the
    // loop at 8, since a short take does not shrink it.
    double length;
  };
  // At 60 bpm from beat 0 a take of n seconds ends at beat n.
  for (const Case c : {Case{9.2, 12.0}, Case{8.0000005, 8.0}, Case{5000.0, 4096.0}, Case{3.0, 8.0}}) {
    const auto placed = at::recovery::with_part(eight, "take-2", {std::nullopt, 0, 0.0, 60.0}, c.seconds, 4.0);
    ASSERT_TRUE(placed) << c.seconds;
    // All cases start from the same `eight`. Had a call changed it, the first case's 12 would
    // still be there when the second expects 8.
    EXPECT_EQ(placed->length, c.length) << "a take of " << c.seconds << " s";
    ASSERT_EQ(placed->kinds.size(), 6u);
    EXPECT_EQ(placed->kinds[0], lf::TrackKind::Audio);
    const lf::Layer& layer = placed->layers.back();
    EXPECT_EQ(layer.audio, (lf::AudioClip{"take-2", 0.0}));
    EXPECT_EQ(layer.track, 0.0);
    // The span keeps the take's full extent even when the loop is capped: 5000 beats of take in a
    // loop of 4096.
    EXPECT_EQ(layer.span, (lf::Span{0.0, c.seconds}));
  }
  EXPECT_FALSE(at::recovery::with_part(eight, "take-2", {std::nullopt, 1, 0.0, 60.0}, 2.0, 4.0))
      << "placed onto a track holding notes";
  // At 60 bpm, 1/65 s is 1/65 beat, about 0.0154, just under the limit of 1/64, about 0.0156.
  EXPECT_FALSE(at::recovery::with_part(eight, "take-2", {std::nullopt, 0, 0.0, 60.0}, 1.0 / 65.0, 4.0))
      << "a take shorter than 1/64 beat was placed";
  // With no document yet, one is made. One second at 120 bpm is 2 beats, so a start at beat -1
  // ends at beat 1; the beat before 0 is cut off and the loop gets the shortest length, 4.
  const auto fresh = at::recovery::with_part(std::nullopt, "take-3", {std::nullopt, 3, -1.0, 120.0}, 1.0, 4.0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->kinds[3], lf::TrackKind::Audio);
  EXPECT_EQ(fresh->layers.back().span, (lf::Span{0.0, 1.0})) << "a start before the loop begins at 0";
  EXPECT_EQ(fresh->length, 4.0);
}

TEST(TakeRecovery, PartialTakesComeBackWithTheirStartFilesAndStaleStartFilesGo) {
  Rig rig;
  auto& t = rig.make();
  TempFolder dir;
  // Three situations in one folder: take-3 is an old partial and comes back at once, take-5 was
  // written just now and may still be in use, and take-9 has a start file but no audio.
  partial_take(dir.path, "take-3", 24'000, true);
  write_text(dir.path / "take-3.start.json", R"({"version":1,"id":"take-3","track":2,"at":4,"bpm":120})");
  partial_take(dir.path, "take-5", 4'800, false);
  write_text(dir.path / "take-5.start.json", R"({"version":1,"id":"take-5","track":1,"at":0,"bpm":120})");
  write_text(dir.path / "take-9.start.json", R"({"version":1,"id":"take-9","track":1,"at":0,"bpm":120})");

  ASSERT_TRUE(t.set_directory(dir.path));
  ASSERT_EQ(t.recovered().size(), 1u) << "a partial touched just now was not left for the later pass";
  // This reference is read only before the late pass adds a second take, which may move the list's
  // elements.
  const at::RecoveredTake& three = t.recovered()[0];
  EXPECT_EQ(three.id, "take-3");
  EXPECT_DOUBLE_EQ(three.seconds, 0.5);
  EXPECT_EQ(three.start, (at::TakeStart{std::nullopt, 2, 4.0, 120.0}));
  EXPECT_EQ(three.recorded_ms, 1e12);
  EXPECT_FALSE(three.settled);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "take-3.start.json")) << "an unsettled take lost its start file";
  EXPECT_TRUE(std::filesystem::exists(dir.path / "take-5.start.json")) << "a partial's start file went";
  EXPECT_FALSE(std::filesystem::exists(dir.path / "take-9.start.json")) << "a stale start file stayed";
  // Take-5 counts although it is not recovered yet; otherwise a new recording could be given the
  // name of a partial still on disk.
  EXPECT_GE(t.next_take_number(), 6u);

  // The later pass, 4 s on the recovery clock after the folder was set.
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // Without an old time the late pass could again take the file for one being written.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path / "take-5.wav.partial").c_str(), old, 0), 0);
  // One nanosecond short of 4 s gives nothing, and the next one does, so the wait ends at exactly
  // 4 s.
  rig.recovery_clock->advance(3'999'999'999);
  t.recover_late();
  EXPECT_EQ(t.recovered().size(), 1u) << "the late pass came early";
  rig.recovery_clock->advance(1);
  t.recover_late();
  ASSERT_EQ(t.recovered().size(), 2u);
  EXPECT_EQ(t.recovered()[1].id, "take-5");
  // A further call must not list the same takes twice.
  t.recover_late();
  EXPECT_EQ(t.recovered().size(), 2u);

  // Settled on a track, a take's start file goes; given up, it stays.
  t.settle_recovered("take-3", 2);
  t.settle_recovered("take-5", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "take-3.start.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "take-5.start.json"));
  const auto shown = t.snapshot().recovered;
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].track, 2u);
  EXPECT_FALSE(shown[1].track);
}

TEST(TakeRecovery, TheStartFileNotesTheTakesPlaceAndSong) {
  Rig rig;
  auto& t = rig.make();
  TempFolder dir;
  ASSERT_TRUE(t.set_directory(dir.path));
  // Without a song source the file is version 1. JSON has no NaN, so the tempo is written as null,
  // which the reader then refuses.
  t.note_start(4, 12.0, 1.5, NAN);
  EXPECT_EQ(vorn_test::read_file(dir.path / "take-12.start.json"),
            R"({"version":1,"id":"take-12","track":4,"at":1.5,"bpm":null})");
  EXPECT_FALSE(at::recovery::read_start(dir.path, "take-12")) << "a tempo that is not a number was accepted";
  t.set_song_source([] { return std::optional<std::string>("song-7"); });
  EXPECT_EQ(t.recording_song(), "song-7");
  // Written and read back, the song survives, so a start with a song meets the reader's version 2
  // rule.
  t.note_start(0, 13.0, 0.0, 120.0);
  EXPECT_EQ(at::recovery::read_start(dir.path, "take-13"), (at::TakeStart{"song-7", 0, 0.0, 120.0}));
  // A source that answers with no song is written as an explicit null, unlike having no source,
  // where the field is left out.
  t.set_song_source([] { return std::optional<std::string>(); });
  t.note_start(0, 14.0, 0.0, 120.0);
  EXPECT_NE(vorn_test::read_file(dir.path / "take-14.start.json").find(R"("song":null)"), std::string::npos);
}

}  // namespace
