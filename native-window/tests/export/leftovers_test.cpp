// A killed export leaves nothing for good: the next start's sweep removes
// every hidden temporary a dead exporter left beside its destination and
// its take-link folders, and never a live process's.
#include "native-window/src/export/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "native-window/src/export/render.h"
#include "native-window/src/export/render_source.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_window::exports::leftovers {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
namespace rd = vorn_native_window::exports::render;
namespace nb = vorn_native_audio::bounce;
namespace lf = vorn_core::loop_format;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Kills for each kind of export: with the six rows below that is 48 children under a sanitizer and
// 120 without.
constexpr int rounds = 8;
#else
constexpr int rounds = 20;
#endif

// A data folder, a song folder with its take, a library and a private
// runtime folder (where the bounce makes its take links) for one test.
struct Place {
  vorn_test::TempFolder data, out, audio, library, runtime;
  // Empty when the variable was not set at all, so the destructor unsets it instead of leaving an
  // empty value.
  std::optional<std::string> saved_runtime;
  nb::song::Setup setup;
  Place() {
    // Copied into a string before `setenv`, which may invalidate the pointer `getenv` gave.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = v;
    // Mode 0700, as the XDG rules ask of a runtime folder.
    fs::permissions(runtime.path, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    for (const char* sub : {"instruments", "characters", "chains"}) fs::create_directories(library / sub);
    setup.sample_rate = 48000;
    setup.audio = audio.path;
    setup.library = vorn_native_audio::library::Paths{library.path, library / "instruments", library / "characters",
                                                      library / "chains"};
    // EXPECT, since a fatal gtest assertion returns from its function and cannot be used in a
    // constructor.
    EXPECT_TRUE(songs::write_take(audio.path));
  }
  // The environment belongs to the whole process, so it is put back for the tests that follow.
  ~Place() {
    if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  // A copy would restore the environment a second time when it ended.
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Drums, a synth line and a take.
  rd::Song song() const {
    lf::LoopData loop = songs::take_with_drums();
    loop.instruments[0] = songs::synth_instrument;
    loop.layers.push_back(songs::notes(0, 60, 4));
    vorn_native_audio::control::loop_host::LoopSnapshot live;
    live.tempo = 100.0;
    auto made = nb::song::Song::from_saved(songs::saved(loop, 120.0), live, {},
                                          *nb::song::Choice::from_id(songs::synth_instrument));
    EXPECT_TRUE(made) << made.error();
    return rd::holding(std::move(*made), setup);
  }
};

// What an entry's name says of its writer: the pid after the export's or the
// bounce's prefix, none for a name of neither.
std::optional<pid_t> writer_of(const std::string& name) {
  // No prefix here begins another, so their order does not matter.
  for (const std::string_view prefix :
       {".vorn-export-", ".vorn-stems-", ".vorn-midi-", "vorn-bounce-takes-", ".export-folders.vorn-"}) {
    if (!name.starts_with(prefix)) continue;
    // `stol` stops at the first character that is no digit: `.vorn-export-812-3.tmp` gives 812. A
    // prefix must be followed by a number, or it throws.
    return static_cast<pid_t>(std::stol(name.substr(prefix.size())));
  }
  return std::nullopt;
}

// The entries of `folders` that name one of `pids` as their writer.
std::vector<std::string> left_by(const std::vector<fs::path>& folders, const std::vector<pid_t>& pids) {
  std::vector<std::string> out;
  for (const fs::path& folder : folders) {
    // Not recursive: a stems folder counts as one entry, whatever it holds.
    for (const auto& e : fs::directory_iterator(folder)) {
      const auto writer = writer_of(e.path().filename().string());
      if (writer && std::find(pids.begin(), pids.end(), *writer) != pids.end()) out.push_back(e.path().string());
    }
  }
  return out;
}

// Runs `job` in a child killed after `kill_after_us`; gives its pid, reaped.
pid_t killed_after(const std::function<void()>& job, long kill_after_us) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A child that finishes before its kill leaves by `_exit`, so it neither returns into the test
    // body nor runs the parent's exit handlers.
    job();
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
  ::kill(child, SIGKILL);
  // Until it is waited for, a dead child keeps its pid as a zombie. So the kill above cannot hit a
  // stranger, and after the wait the pid no longer looks alive.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// One kind of export, run to its end by `run`: once in the test itself to time it, then in each
// child to be killed.
struct Row {
  const char* name;
  std::function<void(Place&, const fs::path& out)> run;
};

rd::Stages no_stages() { return {.rendering = [](double) {}, .finishing = [] {}}; }

TEST(ExportLeftovers, AfterTheNextStartNoTemporaryOfAKilledExportRemains) {
  // Each row builds its song inside `run`, so the timed run and the killed ones cover the same
  // work.
  const std::vector<Row> rows = {
      {"wav", [](Place& p, const fs::path& out) {
         (void)rd::write_audio(p.song(), rd::AudioFormat::Wav24, out / "song.wav", nullptr, no_stages());
       }},
      {"flac", [](Place& p, const fs::path& out) {
         (void)rd::write_audio(p.song(), rd::AudioFormat::Flac, out / "song.flac", nullptr, no_stages());
       }},
      {"m4a", [](Place& p, const fs::path& out) {
         (void)rd::write_audio(p.song(), rd::AudioFormat::M4a, out / "song.m4a", nullptr, no_stages());
       }},
      {"stems", [](Place& p, const fs::path& out) {
         (void)rd::write_stems(p.song(), false, "song", out, nullptr, [](std::uint64_t, std::uint64_t) {});
       }},
      {"dawproject", [](Place& p, const fs::path& out) {
         (void)rd::write_dawproject(p.song(), "song", out / "song.dawproject", nullptr,
                                    [](std::uint64_t, std::uint64_t) {});
       }},
      {"midi", [](Place& p, const fs::path& out) { (void)rd::write_midi(p.song(), "song", out / "song.mid"); }},
  };
  // Summed over all rows, since the kills of a single row may all fall where there is nothing to
  // leave.
  std::size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Place place;
    const auto started = std::chrono::steady_clock::now();
    row.run(place, place.out.path);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Clears the timed run's finished output, so the children start from an empty folder as it
    // did.
    fs::remove_all(place.out.path);
    fs::create_directories(place.out.path);

    std::mt19937 moments(0x564F524E);
    // Both ends are included: a run of 200 ms gives delays from 0 to 200000 microseconds. The seed
    // is fixed but the range is measured, so the moments still differ between runs.
    std::uniform_int_distribution<long> delay(0, took.count());
    std::vector<pid_t> killed;
    for (int round = 0; round < rounds; ++round) {
      killed.push_back(killed_after(
          [&] {
            // Noted before the export starts, so the folder is on record before any temporary can
            // be in it.
            if (!note(place.data.path, place.out.path)) ::_exit(3);
            row.run(place, place.out.path);
          },
          delay(moments)));
    }
    // The record's own temporary too, of a child killed while it noted its folder.
    const std::vector<fs::path> written = {place.out.path, place.runtime.path, place.data.path};
    // Counted before the sweep, which has to report exactly this many removed.
    const std::size_t left = left_by(written, killed).size();
    seen += left;
    const std::size_t removed = sweep(place.data.path);
    EXPECT_EQ(removed, left);
    EXPECT_EQ(left_by(written, killed), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(place.data / record_name)) << "a folder left clean leaves the record";
  }
  // Without this the test would pass even if every kill came too early or too late to matter.
  EXPECT_GT(seen, 0u) << "no kill left anything to sweep";
}

TEST(ExportLeftovers, ALiveProcesssTemporariesAreKeptAndItsFolderStaysRecorded) {
  Place place;
  // The child only lends a living pid; the parent makes the entries in its name.
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string id = std::to_string(live);
  vorn_test::write_file(place.out / (".vorn-export-" + id + "-3.tmp"), "partial");
  // Holds a folder of its own, so the sweep must remove a whole tree and still count it as one.
  fs::create_directories(place.out / (".vorn-stems-" + id + "-0.tmp") / "inner");
  fs::create_directories(place.runtime / ("vorn-bounce-takes-" + id + "-1-aB3dE9"));
  // Only the destination is noted; the take-link folder in the runtime folder has to be found
  // without a record.
  ASSERT_TRUE(note(place.data.path, place.out.path));

  // All three entries carry the pid of a running process, so none may go.
  EXPECT_EQ(sweep(place.data.path), 0u);
  EXPECT_EQ(left_by({place.out.path, place.runtime.path}, {live}).size(), 3u);
  EXPECT_TRUE(fs::exists(place.data / record_name)) << "the live export's folder is swept again next time";

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  // The same three entries now belong to a dead, reaped pid: the file, the stems folder and the
  // take-link folder.
  EXPECT_EQ(sweep(place.data.path), 3u);
  EXPECT_TRUE(left_by({place.out.path, place.runtime.path}, {live}).empty());
  EXPECT_FALSE(fs::exists(place.data / record_name));
}

}  // namespace
}  // namespace vorn_native_window::exports::leftovers
