/*
 * Checks how an export picks its rate and format, what its receipt says, and what a render leaves
 * on disk. The first tests call the pure functions with tables of values. The others use a
 * fixture: begin an export to get a guard, build a job that shares the guard's stop flag and
 * progress, run it on the runtime and look at the ending, the files and the last export. Stops are
 * made by raising the shared flag, either before the render starts or from a thread that watches
 * it.
 */
#include "desktop/src/export/render.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "native-window/src/export/render_source.h"
#include "native-window/src/view/loop.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace export_render_test {

namespace fs = std::filesystem;
namespace ex = vorn_desktop::exports;
namespace px = vorn_desktop::exports::progress;
namespace nb = vorn_native_window::exports::render::bounce_song;
namespace songs = vorn_test::songs;
using vorn_desktop_protocol::exports::ExportKind;

// A requested rate must be 44100, 48000 or 96000. MP3, M4A and video bring a request for 96000
// down to 48000, while the other kinds listed at 96000 keep it. A device rate used without a
// request is not held to that list: 88200 passes for WAV and 96000 for MP3, but video still comes
// down to 48000.
TEST(ExportRender, RatesByKind) {
  struct Case {
    std::optional<std::uint32_t> requested;
    std::uint32_t device;
    ExportKind kind;
    std::optional<std::uint32_t> rate;  // none: refused
  };
  const Case cases[] = {
      {96000, 44100, ExportKind::Mp3, 48000},   {96000, 44100, ExportKind::M4a, 48000},
      {96000, 44100, ExportKind::Video, 48000}, {96000, 44100, ExportKind::Wav, 96000},
      {96000, 44100, ExportKind::Aiff, 96000},  {96000, 44100, ExportKind::Flac, 96000},
      {96000, 44100, ExportKind::Dawproject, 96000}, {44100, 48000, ExportKind::Mp3, 44100},
      {44100, 48000, ExportKind::Video, 44100}, {48000, 44100, ExportKind::Stems, 48000},
      {22050, 48000, ExportKind::Wav, std::nullopt}, {0, 48000, ExportKind::Wav, std::nullopt},
      // Without a request: the device's rate, whatever it is; a film's sound
      // is 44100 or 48000.
      {std::nullopt, 88200, ExportKind::Wav, 88200}, {std::nullopt, 96000, ExportKind::Mp3, 96000},
      {std::nullopt, 44100, ExportKind::Video, 44100}, {std::nullopt, 96000, ExportKind::Video, 48000},
  };
  for (const Case& c : cases) {
    const auto rate = ex::render_rate(c.requested, c.device, c.kind);
    if (c.rate) {
      ASSERT_TRUE(rate) << rate.error();
      EXPECT_EQ(*rate, *c.rate) << vorn_desktop_protocol::exports::text(c.kind) << " " << c.requested.value_or(0);
    } else {
      ASSERT_FALSE(rate);
      EXPECT_EQ(rate.error(), "Choose 44.1, 48 or 96 kHz, or the device's rate.");
    }
  }
}

// The flag picks float over 24-bit for WAV and makes no difference to AIFF. The casts pin the
// numbers behind three codes, so reordering the enum fails here.
TEST(ExportRender, FormatCodes) {
  using F = vorn_native_window::exports::render::AudioFormat;
  EXPECT_EQ(ex::format_code(ExportKind::Wav, false), F::Wav24);
  EXPECT_EQ(ex::format_code(ExportKind::Wav, true), F::WavFloat);
  EXPECT_EQ(ex::format_code(ExportKind::Aiff, true), F::Aiff);
  EXPECT_EQ(static_cast<int>(*ex::format_code(ExportKind::Flac, false)), 3);
  EXPECT_EQ(static_cast<int>(*ex::format_code(ExportKind::M4a, false)), 4);
  EXPECT_EQ(static_cast<int>(*ex::format_code(ExportKind::Mp3, false)), 5);
  // These kinds are not a single audio file, so they have no code even with the flag set.
  for (ExportKind k : {ExportKind::Midi, ExportKind::Stems, ExportKind::Dawproject, ExportKind::Video})
    EXPECT_EQ(ex::format_code(k, true), std::nullopt);
}

// The folder is just the last name of the parent directory. It is empty both for a file at the
// root and for a bare filename. A count of zero missing takes becomes an absent value, which the
// JSON writer then leaves out.
TEST(ExportRender, TheReceiptNamesTheFolderAndLeavesOutNoMissingTakes) {
  const auto root = ex::receipt(ExportKind::Wav, "/Song.wav", 4.0, 0);
  EXPECT_EQ(root.folder, "");
  EXPECT_EQ(root.path, "/Song.wav");
  EXPECT_EQ(root.missing_takes, std::nullopt);
  std::string text;
  vorn_base::json::TextWriter out(text);
  vorn_desktop_protocol::exports::put(out, root);
  EXPECT_EQ(text.find("missingTakes"), std::string::npos) << text;
  // The byte 0xff cannot occur in UTF-8, so the folder name carries the replacement character
  // U+FFFD, bytes EF BF BD, in its place.
  const auto nested = ex::receipt(ExportKind::Flac, std::string("/home/u/Mus\xff") + "ic/Song.flac", 1.5, 2);
  EXPECT_EQ(nested.folder, "Mus\xEF\xBF\xBDic");
  EXPECT_EQ(nested.missing_takes, 2u);
  EXPECT_EQ(ex::receipt(ExportKind::Midi, "Song.mid", 0, 0).folder, "");
}

// Builds a song with one synth layer, its notes running up to the last beat. At 120 BPM a beat
// lasts half a second, so 8 beats make 4 seconds and 240 beats make two minutes.
nb::Song song(double beats) {
  vorn_core::loop_format::LoopData loop = songs::blank(beats);
  loop.instruments[0] = songs::synth_instrument;
  loop.layers.push_back(songs::notes(0, 48, static_cast<int>(beats) - 1));
  for (auto& n : loop.layers.back().notes) n.midi = 48 + static_cast<int>(n.beat) % 12;
  auto made = nb::Song::from_saved(songs::saved(loop, 120), {}, {},
                                   *nb::Choice::from_id(songs::synth_instrument));
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

// Members are destroyed in reverse order, so the runtime goes before the exports and the folder
// that its jobs use.
struct Fixture {
  vorn_test::TempFolder folder;
  px::Exports exports;
  vorn_platform::tasks::Runtime runtime{2};

  // The job takes its stop flag and progress from the guard, so raising the flag through the guard
  // reaches a render already under way.
  ex::RenderJob job(ExportKind kind, const fs::path& destination, px::Exporting& guard, double beats = 8,
                    std::uint32_t rate = 48000) {
    nb::Setup setup;
    setup.sample_rate = rate;
    return ex::RenderJob{.song = vorn_native_window::exports::render::holding(song(beats), std::move(setup)),
                         .name = "Song",
                         .destination = destination,
                         .stop = guard.stop(),
                         .progress = guard.progress(),
                         .format = ex::format_code(kind, false),
                         .kind = kind};
  }
  px::Ending render(ex::RenderJob job) { return runtime.wait(ex::render(runtime, std::move(job), exports)); }
};

// Gives one line per stream, such as "flac,44100,2" for codec, rate and channels. The `p=0` option
// drops the section name that would otherwise lead the line.
std::string probe(const fs::path& file) {
  return vorn_test::output_of("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                              vorn_test::quoted(file));
}

TEST(ExportRender, FilesAreWrittenAtTheirRateAndBecomeTheLastExport) {
  Fixture f;
  struct Case {
    ExportKind kind;
    std::uint32_t rate;
    const char* name;
    const char* probed;
  };
  const Case cases[] = {
      {ExportKind::Wav, 96000, "Song.wav", "pcm_s24le,96000,2\n"},
      {ExportKind::Flac, 44100, "Song.flac", "flac,44100,2\n"},
      {ExportKind::M4a, *ex::render_rate(96000, 44100, ExportKind::M4a), "Song.m4a", "aac,48000,2\n"},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass of the loop, so it is gone before the next export begins.
    auto guard = f.exports.begin(c.kind, "Song");
    guard->choosing();
    const fs::path at = f.folder / c.name;
    const auto ended = f.render(f.job(c.kind, at, *guard, 8, c.rate));
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(*ended);
    EXPECT_EQ((*ended)->path, at.string());
    EXPECT_EQ((*ended)->folder, f.folder.path.filename().string());
    // 8 beats at 120 BPM are 4 seconds; the margin of one second lets the length differ a little
    // between formats.
    EXPECT_NEAR((*ended)->seconds, 4.0, 1.0) << c.name;
    EXPECT_EQ((*ended)->missing_takes, std::nullopt);
    EXPECT_EQ(probe(at), c.probed) << c.name;
    EXPECT_EQ(f.exports.last(), at);
  }
}

TEST(ExportRender, AStopLeavesNothingAndKeepsAnExistingFile) {
  Fixture f;
  const fs::path fresh = f.folder / "Fresh.wav";
  const fs::path kept = f.folder / "Kept.wav";
  vorn_test::write_file(kept, "what was there\n");
  for (const fs::path& at : {fresh, kept}) {
    auto guard = f.exports.begin(ExportKind::Wav, "Song");
    guard->choosing();
    // The flag is up before the render starts, so the outcome does not depend on timing.
    guard->stop()->store(true);
    const auto ended = f.render(f.job(ExportKind::Wav, at, *guard));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Stopped. Nothing was saved.");
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(vorn_test::read_file(kept), "what was there\n");
  EXPECT_TRUE(vorn_test::hidden_names(f.folder.path).empty());
  // A stopped export must not count as the last one, even though a file exists at one of the two
  // destinations.
  EXPECT_EQ(f.exports.last(), std::nullopt);
}

// The same early stop that ends a WAV render has no effect here: the MIDI file is written, and
// "MThd" at its start marks a standard MIDI header.
TEST(ExportRender, AStopDoesNotTouchAMidiExport) {
  Fixture f;
  auto guard = f.exports.begin(ExportKind::Midi, "Song");
  guard->choosing();
  guard->stop()->store(true);
  const fs::path at = f.folder / "Song.mid";
  const auto ended = f.render(f.job(ExportKind::Midi, at, *guard));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(vorn_test::read_file(at).substr(0, 4), "MThd");
  // The MIDI length at 120 BPM.
  EXPECT_DOUBLE_EQ((*ended)->seconds, song(8).midi_beats() * 60.0 / 120.0);
}

// A watcher thread looks through this process's threads in /proc for the render thread by name,
// reads its nice value and then stops the render. This works on Linux only.
TEST(ExportRender, TheRenderThreadIsNamedAndRunsAtTheUtilityClass) {
  Fixture f;
  auto guard = f.exports.begin(ExportKind::Wav, "Song");
  guard->choosing();
  std::atomic<bool> seen{false};
  // Nice values run from -20 to 19, so -100 means the thread was never seen and fails the final
  // check.
  int nice_seen = -100;
  std::thread watcher([&] {
    // The deadline keeps the watcher from looping forever if no thread with that name appears.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < until) {
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "vorn-export") continue;
        std::ifstream stat(task.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        // Field 19 of stat is the nice value; the name in brackets may hold spaces.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        // The first word after the bracket is field 3, so counting starts there. Once field 19 is
        // read the counter ends the loop before another read, leaving the nice value in `field`.
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        nice_seen = std::stoi(field);
        seen = true;
        // The value has been read, so the rest of the long render is not needed.
        guard->stop()->store(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Long enough to be seen: two minutes of song.
  const auto ended = f.render(f.job(ExportKind::Wav, f.folder / "Long.wav", *guard, 240));
  // Ends the watcher if the render finished unseen. `nice_seen` is a plain int, so it is read only
  // after the join.
  seen = true;
  watcher.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Stopped. Nothing was saved.");
  EXPECT_EQ(nice_seen, 5);
}

}  // namespace export_render_test
