// Saving document files where the user picks, beside the plain tools, paired
// in each iteration so both see the same machine load:
// - write_replacing of 64 MiB over a bare write, fsync and rename of the same
//   bytes (bound 1.25: the part file, the buffer and the folder flush);
// - saving a song of a 10,000-note loop and four instruments with samples
//   through write_replacing over pack_song into memory followed by that bare
//   write (bound 1.3: packing straight into the part file must not cost more
//   than packing first and writing after).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"
#include "desktop/src/song_file/save.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/pack.h"
#include "vorn-file/src/store/data_dir.h"

namespace {

namespace fs = std::filesystem;
namespace io = vorn_file::container::io;
namespace lf = vorn_core::loop_format;
namespace save = vorn_desktop::song_file::save;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The parent folders are made first because an ofstream creates the file but not its directory.
// The stream closes, and so flushes, when the function returns.
void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a plain program saving a file does.
void bare_write(const fs::path& target, const std::string& bytes) {
  // The temp file sits in the target's own folder, so the rename stays within one file system and
  // replaces the target in one step.
  const fs::path temp = target.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // One write call has to take all the bytes. A short count is treated like an error and aborts
  // the run, because a partly written file would make the peer's time look too good.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
}

// A mono 16-bit WAV of `data_bytes` bytes of noise.
std::string wav(std::size_t data_bytes, std::uint64_t seed);

// The same seed gives the same bytes on each run. The 64-bit multiply and add wrap on overflow,
// and the top byte is kept because the low bits of such a generator repeat after short periods.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<char>(seed >> 56);
  }
  return out;
}

std::string wav(std::size_t data_bytes, std::uint64_t seed) {
  std::string out;
  // WAV numbers are little-endian, so the lowest byte goes out first: 48000 is 0xBB80 and is
  // written as 80 BB 00 00.
  const auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk with its
  // header, 8 of the data chunk's header, then the samples. That gives the 36.
  u32(static_cast<std::uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  u32(16);
  // The format fields in order: PCM, one channel, 48000 frames a second, 96000 bytes a second
  // (48000 × 2), 2 bytes a frame and 16 bits a sample.
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  out += "data";
  u32(static_cast<std::uint32_t>(data_bytes));
  out += noise(data_bytes, seed);
  return out;
}

void BM_WriteReplacing64MiB(benchmark::State& state) {
  vorn_test::TempFolder f;
  const std::string bytes = noise(std::size_t{64} << 20, 7);
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto written = save::write_replacing(f.path / "ours.vornsong", [&](io::Sink& out) -> vorn_base::Result<void> {
      // The buffer goes to the sink in 64 KiB pieces, 1024 of them for 64 MiB. A refused piece
      // ends the callback with an error, which the check after the timing turns into an abort.
      for (std::size_t at = 0; at < bytes.size(); at += 65536) {
        if (!out.write(std::string_view(bytes).substr(at, 65536))) return std::unexpected(std::string("write"));
      }
      return {};
    });
    // The clock is read before the result is checked, so the check is not part of the measured
    // time.
    const double t = since(start);
    if (!written) std::abort();
    start = Clock::now();
    bare_write(f.path / "bare.vornsong", bytes);
    theirs += since(start);
    mine += t;
    // Only our save is reported as the benchmark's time. The bare write shows up solely through
    // the counter below.
    state.SetIterationTime(t);
  }
  // This is a ratio of summed times over the iterations, so 1.25 means our saves took a quarter
  // longer in total.
  state.counters["vs_write_fsync_rename"] = mine / theirs;
}
BENCHMARK(BM_WriteReplacing64MiB)->Name("song_file/write_replacing/64MiB")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Four library instruments, each a definition and 8 MiB of samples, and a
// loop of 10,000 notes across their tracks.
vorn_base::json::Value song_in(const fs::path& data) {
  lf::LoopData loop;
  // Six tracks are laid out, and each per-track list needs six entries. Tracks 0 to 3 get an
  // instrument and a layer in the loop below, while 4 and 5 stay without either.
  loop.version = 8;
  loop.length = 2500;
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "sampled-" + std::to_string(i);
    put(data / "instruments" / id / "definition.json",
        R"({"format": "vorn.instrument/1", "id": ")" + id +
            R"(", "name": "Sampled", "gm_program": 0, "license": "CC0-1.0",
    "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
              "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
    "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}})");
    // A different seed for each instrument keeps the four sample files from holding the same
    // bytes.
    put(data / "instruments" / id / "samples" / "a.wav", wav(std::size_t{8} << 20, 100 + i));
    loop.instruments[static_cast<std::size_t>(i)] = id;
    lf::Layer layer;
    layer.track = i;
    for (int n = 0; n < 2500; ++n) {
      // The first value runs from 1 to 10,000 with no repeat across layers: layer 3 ends at 3 ×
      // 2500 + 2499 + 1. The second stays between 0 and 2499, inside the loop's length of 2500.
      layer.notes.push_back(lf::LoopNote{static_cast<double>(i * 2500 + n + 1), static_cast<double>(n), 0.5,
                                         static_cast<double>(40 + n % 40), 0.8, std::nullopt});
    }
    loop.layers.push_back(std::move(layer));
  }
  return lf::to_value(loop);
}

void BM_SongSave(benchmark::State& state) {
  vorn_test::TempFolder f;
  // The instruments are written to disk here, before the store is made over the same folder.
  const vorn_base::json::Value song = song_in(f.path / "data");
  vorn_file::store::data_dir::DataDir store(f.path / "data");
  const vorn_file::pack::About about{"Bench", "0.9.21"};
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::size_t left_out = 0;
    auto written = save::write_replacing(f.path / "ours.vornsong", [&](io::Sink& out) -> vorn_file::Result<> {
      VORN_TRY(packed, vorn_file::pack::pack_song(song, store, about, out));
      // Packing can succeed and still leave items out, so their count is carried out of the
      // callback and checked once the clock has stopped.
      left_out = packed.left_out.size() + packed.missing.size();
      for (const auto& key : packed.left_out) std::fprintf(stderr, "left out %s\n", key.c_str());
      for (const auto& key : packed.missing) std::fprintf(stderr, "missing %s\n", key.c_str());
      return {};
    });
    const double t = since(start);
    // A song that lost its samples would be far smaller and quicker to save, so the run aborts
    // instead of reporting a time for it.
    if (!written || left_out != 0) {
      std::fprintf(stderr, "the song did not save whole: %s\n", written ? "items left out" : written.error().c_str());
      std::abort();
    }
    start = Clock::now();
    // The string starts empty inside the timed part, so growing it while packing counts towards
    // the peer's time.
    std::string bytes;
    io::MemorySink memory(bytes);
    if (!vorn_file::pack::pack_song(song, store, about, memory)) std::abort();
    bare_write(f.path / "bare.vornsong", bytes);
    theirs += since(start);
    mine += t;
    state.SetIterationTime(t);
  }
  state.counters["vs_pack_then_write"] = mine / theirs;
}
// Five iterations are fixed, and each one saves the song both ways, so both sums behind the ratio
// cover the same number of saves.
BENCHMARK(BM_SongSave)->Name("song_file/save/10k_notes_4_instruments")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
