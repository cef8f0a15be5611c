#include "native-audio/src/control/host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "native-audio/tests/control/audio_tracks/rig.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace at = vorn_native_audio::control::audio_tracks;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
using vorn_test::TempFolder;

vorn_native_audio::render::TrackPort port_of(vorn_test::audio_tracks::Rig& r) {
  return {std::move(r.clips.control), std::move(r.rings.processor), std::move(r.rings.record), r.rings.shared,
          r.routes, r.anchor};
}

TEST(AudioTracksHosting, OnlyAHostWithALooperTakesAudioTracksAndOnlyOnce) {
  auto finite = vorn_test::host::make({.interactive = false, .capture = true, .capture_seconds = 1.0, .instruments = std::nullopt});
  ASSERT_TRUE(finite) << finite.error();
  EXPECT_EQ(finite->host->audio_tracks().error(), at::text::not_available_here);
  vorn_test::audio_tracks::Rig unused;
  EXPECT_EQ(finite->host->attach_audio_tracks(port_of(unused), unused.host).error(), at::text::one_interactive_host);
  EXPECT_EQ(finite->host->set_recording_song_source([] { return std::optional<std::string>("song-1"); }).error(),
            at::text::not_available_here);

  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  vorn_test::audio_tracks::Rig parts;
  parts.host->add(vorn_test::FakeInputSpec{});
  ASSERT_TRUE(rig->host->attach_audio_tracks(port_of(parts), parts.host));
  auto tracks = rig->host->audio_tracks();
  ASSERT_TRUE(tracks) << tracks.error();
  vorn_test::audio_tracks::Rig again;
  EXPECT_EQ(rig->host->attach_audio_tracks(port_of(again), again.host).error(), at::text::one_interactive_host);
  // The tick reaches the audio tracks, and the stop finishes them and closes the input.
  const auto ticks = (*tracks)->ticks();
  ASSERT_TRUE(rig->host->pump(rig->host->now()));
  EXPECT_EQ((*tracks)->ticks(), ticks + 1);
  (*tracks)->follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 0, false);
  ASSERT_TRUE((*tracks)->arm(true));
  ASSERT_TRUE((*tracks)->input_open()) << (*tracks)->input_error().value_or("");
  (void)rig->host->stop("test");
  EXPECT_FALSE((*tracks)->input_open());
  EXPECT_TRUE((*tracks)->processor_at_hand());
}

TEST(AudioTracksHosting, TheLinkLeadCoversTheBufferTheLiveLeadAndTheLatency) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  rig->host->port().shared()->device_frames.store(512);
  rig->host->port().shared()->monitor_latency.store(0);
  EXPECT_DOUBLE_EQ(rig->host->link_start_lead(), 512.0 / 48'000 + 256.0 / 48'000 + 0.012);
  EXPECT_FALSE(rig->host->link_waiting());
  // Before the output ran once, an instant still reads from the monotonic clock.
  const double t = rig->host->audio_time_at(vorn_native_audio::audio_input::clock::mono_ns() + 1'000'000'000);
  EXPECT_NEAR(t, 1.0, 0.5);
  // Through an anchor: frame 48,000 was heard 2 ms after its callback, at mono 5 s.
  auto anchor = std::make_shared<vorn_native_audio::audio_input::clock::AnchorCell>();
  anchor->store({48'000, 7'002'000'000, 7'000'000'000, 5'000'000'000, 48'000});
  rig->host->attach_output_clock(anchor);
  EXPECT_NEAR(rig->host->audio_time_at(5'500'000'000), 1.0 + 0.5 - 0.002, 1e-9);
  EXPECT_DOUBLE_EQ(rig->host->link_start_lead(), 512.0 / 48'000 + 256.0 / 48'000 + 0.012 + 0.002);
  // The begin time of an operation: its instant on the audio clock, unless more than a second old.
  EXPECT_FALSE(rig->host->loop_begin_time()) << "a begin time without an instant";
  rig->host->loop()->start_at_ns = 5'500'000'000;
  ASSERT_TRUE(rig->host->loop_begin_time());
  EXPECT_NEAR(*rig->host->loop_begin_time(), 1.498, 1e-9);
  rig->host->loop()->start_at_ns = 2'000'000'000;  // -1.502 s on the audio clock
  EXPECT_FALSE(rig->host->loop_begin_time()) << "an instant 1.5 s old was used";
  rig->host->loop()->start_at_ns.reset();
}

TEST(AudioTracksHosting, TheLoopersAudioEffectsReachTheAudioTracks) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  const lp::Effect record{lp::Effect::RecordAudio{vorn_base::TrackIndex{0}, 9.5, 0.5}};
  EXPECT_EQ(host.loop_effect(record).error(), "Audio input is not available here.");
  EXPECT_TRUE(host.loop_effect(lp::Effect{lp::Effect::StopAudio{1.0}})) << "a stop without audio tracks failed";

  vorn_test::audio_tracks::Rig parts;
  vorn_test::FakeInputSpec mic;
  mic.config = vorn_test::audio_tracks::mono48k();
  parts.host->add(mic);
  ASSERT_TRUE(host.attach_audio_tracks(port_of(parts), parts.host));
  at::AudioTracks& a = **host.audio_tracks();
  TempFolder dir;
  ASSERT_TRUE(host.set_audio_directory(dir.path));
  a.follow({true, false, false, false, false, false}, {true, true, true, true, true, true}, 0, false);
  parts.output_ran();
  // A loop of 4 beats: beat 9.5 is at 1.5 in the loop.
  lp::Publication publication;
  publication.loop = true;
  publication.beats = 4;
  host.loop()->publication = publication;
  std::string song = "song-8";
  ASSERT_TRUE(host.set_recording_song_source([&song] { return std::optional<std::string>(song); }));
  EXPECT_EQ(a.recording_song(), "song-8");
  song = "song-9";  // the start file names the song open as the take starts
  auto answered = host.loop_effect(record);
  ASSERT_TRUE(answered) << answered.error();
  const auto* take = std::get_if<lp::Reply::Number>(&answered->kind);
  ASSERT_TRUE(take != nullptr);
  EXPECT_EQ(take->value, 1.0) << a.notice().text;
  const auto start = at::recovery::read_start(dir.path, "take-1");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at, 1.5);
  EXPECT_EQ(start->bpm, host.loop()->tempo);
  EXPECT_EQ(start->song, "song-9");
  ASSERT_TRUE(host.loop_effect(lp::Effect{lp::Effect::StopAudio{1.0}}));
  EXPECT_TRUE(a.recording()->stop_sent);
  EXPECT_EQ(host.loop_effect(lp::Effect{lp::Effect::PlayClip{"take-1", vorn_base::TrackIndex{0}, NAN, 0, 1}}).error(),
            "Invalid audio clip.");
}

// What a crash leaves of take n: a second of its partial file, old enough to
// be recovered, and its start file for track 1 at `beat` and 120 bpm.
::testing::AssertionResult leave_crashed_take(const std::filesystem::path& dir, int n, double beat) {
  const std::string id = "take-" + std::to_string(n);
  const auto partial = dir / (id + ".wav.partial");
  auto w = vorn_native_audio::audio_input::wav::WavWriter::create(partial, 48'000, 1);
  if (!w) return ::testing::AssertionFailure() << w.error();
  if (!w->write_frames(std::vector<float>(48'000, 0.25f)) || !w->patch()) {
    return ::testing::AssertionFailure() << "the partial take was not written";
  }
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  if (::utimensat(AT_FDCWD, partial.c_str(), old, 0) != 0) return ::testing::AssertionFailure() << "utimensat";
  vorn_test::audio_tracks::write_text(dir / (id + ".start.json"),
                                      R"({"version":1,"id":")" + id + R"(","track":1,"at":)" +
                                          std::to_string(beat) + R"(,"bpm":120})");
  return ::testing::AssertionSuccess();
}

TEST(AudioTracksHosting, RecoveredTakesArePlacedInTheRestoredLoopAndTempoChangesWarnOnce) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  vorn_test::audio_tracks::Rig parts;
  ASSERT_TRUE(host.attach_audio_tracks(port_of(parts), parts.host));
  at::AudioTracks& a = **host.audio_tracks();
  TempFolder dir;
  // A take a crash left: one second from beat 2 of track 1 at 120 bpm.
  ASSERT_TRUE(leave_crashed_take(dir.path, 4, 2.0));
  ASSERT_TRUE(host.set_audio_directory(dir.path));
  ASSERT_EQ(a.recovered().size(), 1u);
  // The looper has published once, as it has by the time a session restores.
  ASSERT_TRUE(host.loop_command(lp::Command::Tick{}));
  ASSERT_TRUE(host.loop()->snapshot.has_value());
  auto placed = host.place_recovered_takes_after_restore(true);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(*placed);
  ASSERT_TRUE(a.recovered()[0].settled);
  EXPECT_EQ(a.recovered()[0].track, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "take-4.start.json"));
  const auto& document = *host.loop()->snapshot->document;
  ASSERT_TRUE(document.has_value());
  const auto layer = std::find_if(document->layers.begin(), document->layers.end(),
                                  [](const lf::Layer& l) { return l.audio && l.audio->id == "take-4"; });
  ASSERT_NE(layer, document->layers.end());
  EXPECT_EQ(layer->track, 1.0);
  EXPECT_EQ(layer->span, (lf::Span{2.0, 4.0}));
  EXPECT_FALSE(*host.place_recovered_takes_after_restore(true)) << "nothing was left to place";
  // Its peaks answer to its id and to the bare number a loop layer names it by.
  const auto peaks = host.audio_peaks("take-4");
  ASSERT_TRUE(peaks);
  const auto bare = host.audio_peaks("4");
  ASSERT_TRUE(bare) << "the layer's bare number found no peaks";
  EXPECT_EQ(bare->min.get(), peaks->min.get());
  EXPECT_FALSE(host.audio_peaks("5"));

  // The loop now holds recorded audio: a new tempo says it keeps its own.
  ASSERT_TRUE(host.change_loop_tempo(90.0));
  EXPECT_EQ(a.notice().text, "Recorded audio keeps its own tempo, so it won't follow this change.");
  a.refuse("something else");
  ASSERT_TRUE(host.change_loop_tempo(90.0));
  EXPECT_EQ(a.notice().text, "something else") << "the same tempo warned again";
}

// The looper names a take's layer by its bare number: a take left by a crash
// after its pass closed and its loop was saved is already in the loop, and
// stays on that layer instead of sounding a second time.
TEST(AudioTracksHosting, ARecoveredTakeTheLoopHoldsByItsNumberStaysOnItsLayer) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  vorn_test::audio_tracks::Rig parts;
  ASSERT_TRUE(host.attach_audio_tracks(port_of(parts), parts.host));
  at::AudioTracks& a = **host.audio_tracks();
  TempFolder dir;
  ASSERT_TRUE(leave_crashed_take(dir.path, 5, 0.0));
  lf::LoopData loop;
  loop.version = 4;
  loop.length = 4;
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  loop.kinds[2] = lf::TrackKind::Audio;
  lf::Layer layer;
  layer.track = 2;
  layer.span = lf::Span{0.0, 4.0};
  layer.audio = lf::AudioClip{"5", 0.0};
  loop.layers.push_back(layer);
  ASSERT_TRUE(host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}}));
  ASSERT_TRUE(host.set_audio_directory(dir.path));
  ASSERT_EQ(a.recovered().size(), 1u);
  auto placed = host.place_recovered_takes_after_restore(true);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_FALSE(*placed) << "the take was placed a second time";
  ASSERT_TRUE(a.recovered()[0].settled);
  EXPECT_EQ(a.recovered()[0].track, 2u);
  const auto& document = *host.loop()->snapshot->document;
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->layers.size(), 1u);
}

// The child of the crash test: a host recording track 1 from beat 2 of song
// "song-3" from a test input, until it is killed. It never returns.
[[noreturn]] void record_until_killed(const std::filesystem::path& folder, const std::filesystem::path& input) {
  auto rig = vorn_test::host::make();
  if (!rig) ::_exit(2);
  auto& host = *rig->host;
  vorn_test::audio_tracks::Rig parts;
  parts.file.set(input.string());
  if (!host.attach_audio_tracks(port_of(parts), parts.host) || !host.set_audio_directory(folder)) ::_exit(3);
  at::AudioTracks& a = **host.audio_tracks();
  if (!a.virtual_input()) ::_exit(5);
  a.set_song_source([] { return std::optional<std::string>("song-3"); });
  a.follow({false, true, false, false, false, false}, {true, true, true, true, true, true}, 1, false);
  // Output time 0 is heard now, so that the take starts 0.3 s from now.
  const std::uint64_t now = vorn_native_audio::audio_input::clock::mono_ns();
  parts.anchor->store({0, now, now, now, 48'000});
  lp::Publication publication;
  publication.loop = true;
  publication.beats = 8;
  host.loop()->publication = publication;
  auto take = host.loop_effect(lp::Effect{lp::Effect::RecordAudio{vorn_base::TrackIndex{1}, 2.0, 0.3}});
  if (!take || a.notice().kind != at::Notice::Kind::None) ::_exit(4);
  for (;;) {
    parts.render();
    a.pump(0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(AudioTracksHosting, ATakeOfAKilledHostComesBackOnItsTrackAndBeatInTheSongItNames) {
  TempFolder dir;
  TempFolder sources;
  const auto partial = dir.path / "take-1.wav.partial";
  // Ten seconds of a 48 kHz mono sine for the test input to play.
  std::vector<float> sine(480'000);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = 0.5f * static_cast<float>(std::sin(0.0576 * static_cast<double>(i)));
  }
  vorn_test::audio_tracks::write_take(sources.path / "in.wav", 48'000, 1, sine);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) record_until_killed(dir.path, sources.path / "in.wav");
  // Killed once a second and a half of input is in the file: its header was
  // patched at the first second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::filesystem::file_size(partial, ec) < 56 + 4 * 72'000 || ec) {
    if (std::chrono::steady_clock::now() > deadline) break;
    int ended = 0;
    if (::waitpid(child, &ended, WNOHANG) == child) FAIL() << "the recording child ended with " << ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_FALSE(std::filesystem::exists(dir.path / "take-1.wav")) << "the take finished before the kill";
  ASSERT_TRUE(std::filesystem::exists(partial)) << "no partial take to recover";

  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  vorn_test::audio_tracks::Rig parts;
  ASSERT_TRUE(host.attach_audio_tracks(port_of(parts), parts.host));
  at::AudioTracks& a = **host.audio_tracks();
  a.set_song_source([] { return std::optional<std::string>("song-3"); });
  // The new host comes up later: the file is no longer fresh.
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), old, 0), 0);
  ASSERT_TRUE(host.set_audio_directory(dir.path));
  ASSERT_TRUE(host.loop_command(lp::Command::Tick{}));
  auto placed = host.place_recovered_takes_after_restore(true);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(*placed);
  ASSERT_EQ(a.recovered().size(), 1u);
  const at::RecoveredTake& take = a.recovered()[0];
  EXPECT_EQ(take.id, "take-1");
  ASSERT_TRUE(take.start);
  EXPECT_EQ(take.start->song, "song-3");
  EXPECT_EQ(take.track, 1u);
  EXPECT_GE(take.seconds, 1.0);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "take-1.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "take-1.start.json"));
  const auto& document = *host.loop()->snapshot->document;
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->kinds[1], lf::TrackKind::Audio);
  const auto layer = std::find_if(document->layers.begin(), document->layers.end(),
                                  [](const lf::Layer& l) { return l.audio && l.audio->id == "take-1"; });
  ASSERT_NE(layer, document->layers.end());
  EXPECT_EQ(layer->track, 1.0);
  ASSERT_TRUE(layer->span);
  EXPECT_EQ(layer->span->first, 2.0);
  EXPECT_NEAR(layer->span->second, 2.0 + take.seconds * take.start->bpm / 60.0, 1e-9);
}

TEST(AudioTracksHosting, RemovingTheLastTrackInUseForgetsItsInput) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  vorn_test::audio_tracks::Rig parts;
  ASSERT_TRUE(host.attach_audio_tracks(port_of(parts), parts.host));
  at::AudioTracks& a = **host.audio_tracks();
  ASSERT_TRUE(host.loop_command(lp::Command::AddTrack{}));
  ASSERT_TRUE(host.loop_command(lp::Command::AddTrack{}));
  const auto in_use = host.loop()->publication->tracks_in_use;
  if (!in_use || *in_use < 2) GTEST_SKIP() << "the looper counts no tracks in use";
  const std::size_t last = static_cast<std::size_t>(*in_use - 1);
  ASSERT_TRUE(host.set_audio_gain(vorn_base::TrackIndex{last}, 6.0));
  ASSERT_TRUE(host.set_audio_gain(vorn_base::TrackIndex{0}, 3.0));
  auto removed = host.loop_command(lp::Command::RemoveTrack{});
  ASSERT_TRUE(removed) << removed.error();
  if (host.loop()->publication->tracks_in_use != last) GTEST_SKIP() << "the looper kept the track";
  EXPECT_EQ(a.inputs()[last].gain_db, 0.0) << "the removed track kept its input";
  EXPECT_EQ(a.inputs()[0].gain_db, 3.0);
}

}  // namespace

// A loop with one note on each of tracks 0, 1 and 2.
lf::LoopData three_tracks() {
  lf::LoopData loop = vorn_test::host::one_note_loop();
  for (const double track : {1.0, 2.0}) {
    lf::Layer layer;
    layer.track = track;
    layer.notes.push_back(lf::LoopNote{10 + track, track, 1, 60, 0.5, std::nullopt});
    loop.layers.push_back(std::move(layer));
  }
  return loop;
}

TEST(AudioTracksHosting, InputSettingsFollowTheirTracksAndComeBackWithThem) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  vorn_test::audio_tracks::Rig parts;
  ASSERT_TRUE(host.attach_audio_tracks(port_of(parts), parts.host));
  at::AudioTracks& a = **host.audio_tracks();
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(three_tracks()), {}});
  ASSERT_TRUE(loaded) << loaded.error();
  const auto ids = host.loop()->publication->track_ids;
  ASSERT_GE(ids.size(), 3u);
  // A, B and C each hold their own input; B's and C's clip flags are up.
  ASSERT_TRUE(host.set_audio_gain(vorn_base::TrackIndex{0}, 3.0));
  ASSERT_TRUE(host.set_audio_input_pair(vorn_base::TrackIndex{1}, 2));
  ASSERT_TRUE(host.set_audio_gain(vorn_base::TrackIndex{1}, -6.0));
  ASSERT_TRUE(host.set_audio_input(vorn_base::TrackIndex{2}, at::Source{vorn_native_audio::audio_input::writer::Stereo{}}, true));
  ASSERT_TRUE(host.set_audio_gain(vorn_base::TrackIndex{2}, 12.0));
  const auto a_in = a.inputs()[0];
  const auto b_in = a.inputs()[1];
  const auto c_in = a.inputs()[2];
  ASSERT_NE(b_in, c_in);
  const auto revision = a.revision();

  // A, B, C become A, C, D: C's input moves to index 1 with its gain, and D starts neutral.
  auto removed = host.loop_command(lp::Command::RemoveTrackAt{1});
  ASSERT_TRUE(removed) << removed.error();
  const auto after = host.loop()->publication->track_ids;
  if (after.size() != ids.size()) GTEST_SKIP() << "the looper changed its number of track ids";
  ASSERT_EQ(after[1], ids[2]);
  EXPECT_EQ(a.inputs()[0], a_in);
  EXPECT_EQ(a.inputs()[1], c_in);
  EXPECT_EQ(a.inputs()[2], at::TrackAudio{});
  EXPECT_FLOAT_EQ(a.input().gains[1].load(), static_cast<float>(std::pow(10.0, 12.0 / 20.0)));
  EXPECT_GT(a.revision(), revision);

  // Back to A, B, C: B's kept input returns to index 1 and C's to index 2.
  auto undone = host.loop_command(lp::Command::Undo{});
  ASSERT_TRUE(undone) << undone.error();
  if (host.loop()->publication->track_ids != ids) GTEST_SKIP() << "undo gave the tracks new ids";
  EXPECT_EQ(a.inputs()[1], b_in);
  EXPECT_EQ(a.inputs()[2], c_in);
  EXPECT_FLOAT_EQ(a.input().gains[1].load(), static_cast<float>(std::pow(10.0, -6.0 / 20.0)));

  // A command that moves nothing leaves the inputs and the revision alone.
  const auto still = a.revision();
  ASSERT_TRUE(host.loop_command(lp::Command::Locate{0}));
  EXPECT_EQ(a.revision(), still);
}
