// The data-folder side of document files beside the plain tools, paired in
// each iteration so both see the same machine load:
// - apply_import of a song bringing 500 small takes into an empty data folder
//   over a bare loop that writes, syncs and renames 500 files (bound 1.5);
// - pack_song of 1 GiB of takes (four of 256 MiB) into a file over `zip -0`
//   of the same files (bound 1.0); "rss_growth_kib" is how far the peak
//   resident size rose during our run, which streams and should stay flat;
// - planning the re-import of a song whose 256 MiB of takes are already
//   stored over `sha256sum` of those stored takes (bound 1.0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/import/apply.h"
#include "vorn-file/src/import/plan.h"
#include "vorn-file/src/open.h"
#include "vorn-file/src/pack.h"
#include "vorn-file/src/store/data_dir.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace io = vorn_file::container::io;
namespace json = vorn_base::json;
using Clock = std::chrono::steady_clock;
using vorn_file::store::data_dir::DataDir;

using Folder = vorn_test::TempFolder;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A failed command ends the whole run, so a peer that did no work never enters a ratio.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// The kernel's high-water mark for this process, in KiB on Linux: it never falls, and child
// processes such as the peers are not counted.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// `count` takes of `bytes` pseudo-random bytes each, t0.wav, t1.wav, ... in
// data/audio, and the song that plays them.
json::Value takes_in(const fs::path& data, int count, std::uint64_t bytes) {
  fs::create_directories(data / "audio");
  json::Value song = json::parse(R"({"version": 8, "length": 4, "kinds": ["audio"]})").value();
  json::Value layers = json::Value::array();
  // 8192 words of 8 bytes, so takes are written in blocks of 64 KiB.
  std::vector<std::uint64_t> block(8192);
  for (int i = 0; i < count; ++i) {
    const std::string id = "t" + std::to_string(i);
    std::ofstream out(data / "audio" / (id + ".wav"), std::ios::binary);
    // The seed differs for each take, so no two takes have the same contents, and the same bytes
    // come out on every run.
    std::uint64_t x = 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(i);
    // `done` advances by whole blocks and the write is clipped to what remains: a 4096-byte take
    // makes one pass and writes 4096 of the 65536 bytes generated.
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& v : block) v = x = x * 6364136223846793005u + 1442695040888963407u;
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(bytes - done, block.size() * 8)));
    }
    // The layer's audio id is the file's name without its extension, which ties the song to the
    // take written above.
    layers.push_back(json::parse(R"({"track": 0, "notes": [], "span": [0, 4], "audio": {"id": ")" + id + R"(", "at": 0}})").value());
  }
  song["layers"] = layers;
  return song;
}

// Packs `song`, with its takes drawn from the data folder `data`, into `file`. An existing file is
// truncated, so a benchmark can pack to the same path each round.
fs::path packed(const fs::path& data, const json::Value& song, const fs::path& file) {
  DataDir store(data);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  io::FdSink sink(fd);
  if (!vorn_file::pack::pack_song(song, store, {"Bench", "1"}, sink)) std::abort();
  ::close(fd);
  return file;
}

vorn_file::open::SongFile opened(const fs::path& file) {
  auto f = vorn_file::open::open_kind(std::move(*io::FdSource::open(file)), vorn_file::manifest::Kind::Song);
  if (!f) std::abort();
  return std::move(*f);
}

// Writes, syncs and renames each file, as a plain program saving them would.
void bare_writes(const fs::path& folder, const std::vector<std::string>& contents) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path target = folder / ("f" + std::to_string(i) + ".wav");
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system and only swaps the name. Syncing comes before it, so the final name is not given to
    // data still waiting to be written.
    const fs::path temp = folder / ("f" + std::to_string(i) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, contents[i].data(), contents[i].size()) != static_cast<ssize_t>(contents[i].size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}

void BM_ApplyImport500(benchmark::State& state) {
  Folder f;
  const json::Value song = takes_in(f.path / "source", 500, 4096);
  const fs::path file = packed(f.path / "source", song, f.path / "song.vornsong");
  // The contents are read into memory before the loop, so the bare side is timed for writing only.
  std::vector<std::string> contents;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(f.path / "source/audio" / ("t" + std::to_string(i) + ".wav"), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Both sides must start without their folders. Takes left from the previous round would
    // already be stored, and the check for 500 installed files would fail.
    fs::remove_all(f.path / "into");
    fs::remove_all(f.path / "bare");
    auto song_file = opened(file);
    DataDir store(f.path / "into");
    // Applying consumes the plan, so each round makes a new one, outside the measured span.
    auto plan = vorn_file::import::plan::plan_import(song_file, store);
    if (!plan) std::abort();
    state.ResumeTiming();
    auto start = Clock::now();
    auto applied = vorn_file::import::apply::apply_import(song_file, std::move(*plan), store);
    const double t = since(start);
    // The clock was read before this check, which makes sure that the time covers all 500 files.
    if (!applied || applied->installed != 500) std::abort();
    start = Clock::now();
    bare_writes(f.path / "bare", contents);
    theirs += since(start);
    mine += t;
    state.SetIterationTime(t);
  }
  // A ratio of the summed times, not a mean of per-round ratios, so longer rounds weigh more: 3.0
  // s against 2.0 s in total gives 1.5.
  state.counters["vs_write_fsync_rename"] = mine / theirs;
}
BENCHMARK(BM_ApplyImport500)->Name("vorn_file/apply_import/500_files")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PackSong1GiB(benchmark::State& state) {
  Folder f;
  // 256 << 20 is 268435456 bytes a take, and four of them make 1 GiB.
  const json::Value song = takes_in(f.path / "data", 4, std::uint64_t{256} << 20);
  // The old archive is removed first because zip would otherwise update it rather than start
  // afresh. Changing folder first lets the takes be named without a path.
  const std::string peer = "cd '" + (f.path / "data/audio").string() +
                           "' && rm -f ../peer.zip && zip -q -0 -X ../peer.zip t0.wav t1.wav t2.wav t3.wav";
  double mine = 0, theirs = 0;
  long growth = 0;
  for (auto _ : state) {
    const long before = peak_rss_kib();
    auto start = Clock::now();
    packed(f.path / "data", song, f.path / "ours.vornsong");
    const double t = since(start);
    // Since the peak never falls, a round shows growth only where it passes every earlier peak in
    // the process. If the first round adds 300 KiB and the next none, the maximum keeps the 300.
    growth = std::max(growth, peak_rss_kib() - before);
    start = Clock::now();
    run(peer);
    theirs += since(start);
    mine += t;
    state.SetIterationTime(t);
  }
  state.counters["vs_zip0"] = mine / theirs;
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_PackSong1GiB)->Name("vorn_file/pack_song/1GiB")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PlanReimport(benchmark::State& state) {
  Folder f;
  const json::Value song = takes_in(f.path / "source", 4, std::uint64_t{64} << 20);
  const fs::path file = packed(f.path / "source", song, f.path / "song.vornsong");
  auto song_file = opened(file);
  DataDir store(f.path / "into");
  auto first = vorn_file::import::plan::plan_import(song_file, store);
  // This first import stores the takes, so that the plans in the loop find them in place. Those
  // plans are never applied, so every round meets the same store.
  if (!first || !vorn_file::import::apply::apply_import(song_file, std::move(*first), store)) std::abort();
  // The wildcard stands outside the quotes so that the shell expands it, while the folder's path
  // stays quoted.
  const std::string peer = "sha256sum '" + (f.path / "into/audio").string() + "'/*.wav > /dev/null";
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto plan = vorn_file::import::plan::plan_import(song_file, store);
    const double t = since(start);
    // An empty write list shows that the plan recognised every take as stored; otherwise the time
    // would belong to a different case.
    if (!plan || !plan->writes.empty()) std::abort();
    start = Clock::now();
    run(peer);
    theirs += since(start);
    mine += t;
    state.SetIterationTime(t);
  }
  state.counters["vs_sha256sum"] = mine / theirs;
}
// With manual time the reported figure is what `SetIterationTime` was given, so the peer's run
// inside the loop does not enter it.
BENCHMARK(BM_PlanReimport)->Name("vorn_file/plan_reimport/256MiB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
