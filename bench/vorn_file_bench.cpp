// Document files beside the tools that do the same job, paired in each
// iteration so both see the same machine load:
// - SHA-256 of a 1 GiB file, ours (64 KiB reads into nettle) over sha256sum;
// - saving a song with a streamed take through write_file, then open_kind and
//   verify, over `zip -0` and `unzip -t` of the same take; "rss_growth_kib" is
//   how far the process's peak resident size rose during the 1 GiB run after
//   the 64 MiB one (the take is streamed, so it should stay flat);
// - open_kind of a file of 4096 entries (half of a 100 ms response is 50 ms).
// The files live in a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/container/write.h"
#include "vorn-file/src/hash.h"
#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/src/manifest.h"
#include "vorn-file/src/open.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace io = vorn_file::container::io;
namespace write = vorn_file::container::write;
namespace manifest = vorn_file::manifest;
using Clock = std::chrono::steady_clock;

using Folder = vorn_test::TempFolder;

Folder& folder() {
  static Folder f;
  return f;
}

// A file of `bytes` pseudo-random bytes, made once.
fs::path sized_file(std::uint64_t bytes) {
  const fs::path file = folder().path / ("data-" + std::to_string(bytes));
  if (fs::exists(file)) return file;
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) v = x = x * 6364136223846793005u + 1442695040888963407u;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(bytes - done, block.size() * 8)));
  }
  return file;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// Ours then the peer in each iteration; ours is the iteration's time and
// `counter` carries our total over the peer's.
template <class Ours>
void paired(benchmark::State& state, Ours&& ours, const std::string& peer, const char* counter) {
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ours();
    const double t = since(start);
    mine += t;
    start = Clock::now();
    run(peer);
    theirs += since(start);
    state.SetIterationTime(t);
  }
  state.counters[counter] = mine / theirs;
}

std::string sha256_of_file(const fs::path& file) {
  auto reader = io::FdReader::open(file);
  std::vector<char> buffer(write::copy_buffer_bytes);
  vorn_file::hash::Sha256 hasher;
  while (true) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
  }
  return std::move(hasher).finish();
}

void BM_Sha256File(benchmark::State& state) {
  const fs::path file = sized_file(std::uint64_t{1} << 30);
  const std::string peer = "sha256sum '" + file.string() + "' > /dev/null";
  paired(state, [&] { benchmark::DoNotOptimize(sha256_of_file(file)); }, peer, "vs_sha256sum");
}
BENCHMARK(BM_Sha256File)->Name("vorn_file/sha256/1GiB")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

std::vector<write::Item> song_with_take(const fs::path& take) {
  auto stream = write::file_stream(take);
  const std::string sha = sha256_of_file(take);
  const std::string path = "audio/" + sha + ".wav";
  const std::string song =
      R"({"version": 8, "length": 4, "kinds": ["audio"], "layers": [{"track": 0, "notes": [], "span": [0, 4], "audio": {"id": "t1", "at": 0}}]})";
  manifest::Manifest m;
  m.kind = manifest::Kind::Song;
  m.version = 8;
  m.assets.push_back({path, sha, "t1", stream->size, manifest::Role::Take});
  std::vector<write::Item> items;
  items.push_back({"mimetype", std::string(manifest::info(manifest::Kind::Song).mimetype)});
  items.push_back({"manifest.json", m.to_json()});
  items.push_back({"song.json", song});
  items.push_back({path, *stream});
  return items;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_SaveOpenVerify(benchmark::State& state) {
  const fs::path take = sized_file(static_cast<std::uint64_t>(state.range(0)) << 20);
  const auto items = song_with_take(take);
  const fs::path song = folder().path / "song.vornsong";
  const fs::path peer_zip = folder().path / "peer.zip";
  const std::string peer = "cd '" + take.parent_path().string() + "' && rm -f peer.zip && zip -q -0 -X peer.zip '" +
                           take.filename().string() + "' && unzip -tq peer.zip > /dev/null";
  const long rss_before = peak_rss_kib();
  paired(
      state,
      [&] {
        if (!write::write_file(song, items)) std::abort();
        auto source = io::FdSource::open(song);
        auto file = vorn_file::open::open_kind(std::move(*source), manifest::Kind::Song);
        if (!file || !file->verify()) std::abort();
      },
      peer, "vs_zip_unzip");
  state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
  fs::remove(song);
  fs::remove(peer_zip);
}
BENCHMARK(BM_SaveOpenVerify)->Name("vorn_file/save_open_verify")->Arg(64)->Arg(1024)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Open4096(benchmark::State& state) {
  std::vector<write::Item> items;
  manifest::Manifest m;
  m.kind = manifest::Kind::Instrument;
  m.version = 1;
  std::vector<write::Item> assets;
  auto add = [&](std::string path, std::string bytes) {
    m.assets.push_back({path, vorn_file::hash::sha256(bytes), "keys", bytes.size(), manifest::Role::Instrument});
    assets.push_back({std::move(path), std::move(bytes)});
  };
  add("instruments/keys/definition.json", "{}");
  for (int i = 0; i < 4092; ++i) add("instruments/keys/samples/s" + std::to_string(i) + ".wav", "RIFF");
  std::sort(m.assets.begin(), m.assets.end(), [](auto& a, auto& b) { return a.path < b.path; });
  items.push_back({"mimetype", std::string(manifest::info(manifest::Kind::Instrument).mimetype)});
  items.push_back({"manifest.json", m.to_json()});
  items.push_back({"instrument.json", vorn_base::json::dump(vorn_file::kinds::instrument::document("keys"))});
  for (auto& a : assets) items.push_back(std::move(a));
  const fs::path file = folder().path / "many.vorninstrument";
  if (!write::write_file(file, items)) std::abort();
  for (auto _ : state) {
    auto source = io::FdSource::open(file);
    auto opened = vorn_file::open::open_kind(std::move(*source), manifest::Kind::Instrument);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->manifest.assets.size());
  }
  state.counters["entries"] = static_cast<double>(items.size());
}
BENCHMARK(BM_Open4096)->Name("vorn_file/open_kind/4096_entries")->Unit(benchmark::kMillisecond);

}  // namespace
