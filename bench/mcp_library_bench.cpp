// The library tools' two heavy paths beside their floors, interleaved in one
// run: patching a 4 MiB definition with 100 operations beside one parse of
// its text, and putting an instrument of 64 one-MiB samples beside writing
// the same files with the bare atomic write (the ratio is of the counters;
// the benchmark's own time also holds the untimed syncs between sides).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/atomic_write.h"
#include "base/src/json.h"
#include "mcp/src/config.h"
#include "mcp/src/library/library.h"
#include "mcp/src/scratch.h"
#include "mcp/src/tools/instruments.h"
#include "mcp/src/tools/patch.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using Clock = std::chrono::steady_clock;

// Owns a fresh temporary directory for one benchmark; the destructor removes it with all that was
// written below it.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-tools-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    dir = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
};

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// A definition whose pretty text is just under 4 MiB: a sampled voice of many zones.
Value big_definition() {
  // Takes the zones by value: the size check below passes a copy and goes on adding to its own
  // array, while the final return moves the array in.
  const auto around = [](Value zones) {
    Value d = Value::object();
    d["format"] = "vorn.instrument/1";
    d["id"] = "big";
    d["name"] = "Big";
    d["voice"] = Value{{"sources", Value::array({Value{{"type", "samples"}, {"zones", std::move(zones)}}})}};
    return d;
  };
  Value zones = Value::array();
  for (int i = 0;; ++i) {
    Value zone = Value::object();
    zone["file"] = "samples/zone-" + std::to_string(i) + ".wav";
    zone["root_key"] = 60;
    zone["keys"] = Value{{"lowest", 0}, {"highest", 127}};
    zone["velocities"] = Value{{"lowest", 1}, {"highest", 127}};
    zone["gain_db"] = -1.5;
    zones.push_back(std::move(zone));
    // The loop ends only here. Printing the whole document is costly, so its size is checked once
    // in 500 zones. The 4,000,000 limit leaves 194,304 bytes below 4 MiB for the overshoot, enough
    // while a zone prints to less than about 388 bytes.
    if (i % 500 == 0 && json::dump_pretty(around(zones)).size() > 4000000) return around(std::move(zones));
  }
}

// Replaces, adds, tests, moves and removes spread over the document.
Value hundred_operations(std::size_t zones) {
  // Twenty groups of five operations make the 100 that the benchmark checks for. Groups are zones
  // / 20 apart: with 10,001 zones the stride is 500 and the last group works on zone 9,500.
  Value ops = Value::array();
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string zone = "/voice/sources/0/zones/" + std::to_string(i * (zones / 20));
    ops.push_back(Value{{"op", "replace"}, {"path", zone + "/gain_db"}, {"value", -3.0}});
    ops.push_back(Value{{"op", "add"}, {"path", zone + "/cents"}, {"value", 5}});
    // Matches the root key that `big_definition` gives each zone; the two must change together, or
    // the test operation fails the patch.
    ops.push_back(Value{{"op", "test"}, {"path", zone + "/root_key"}, {"value", 60}});
    // Order matters within a group: "cents" must have been added before it can move to "tuning",
    // and "tuning" exists for the remove only after the move. What remains of a group is the new
    // gain.
    ops.push_back(Value{{"op", "move"}, {"from", zone + "/cents"}, {"path", zone + "/tuning"}});
    ops.push_back(Value{{"op", "remove"}, {"path", zone + "/tuning"}});
  }
  return ops;
}

void BM_PatchBesideParse(benchmark::State& state) {
  const Value document = big_definition();
  const std::string text = json::dump_pretty(document) + "\n";
  const Value ops = hundred_operations(document["voice"]["sources"][0]["zones"].size());
  double patch_seconds = 0, parse_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Patching changes its target, so each round starts from an untouched copy, made while the
    // benchmark's timer is paused.
    Value target = document;
    state.ResumeTiming();
    const auto a = Clock::now();
    auto parsed = json::parse(text);
    // One reading ends the parse and starts the patch. The results are checked only after the
    // third reading, so the checks fall in neither counter.
    const auto b = Clock::now();
    auto changed = vorn_mcp::tools::patch::apply(target, ops);
    const auto c = Clock::now();
    if (!parsed || !changed || *changed != 100) state.SkipWithError("the patch or the parse failed");
    benchmark::DoNotOptimize(parsed);
    parse_seconds += seconds(a, b);
    patch_seconds += seconds(b, c);
  }
  state.counters["text_mib"] = static_cast<double>(text.size()) / 1048576.0;
  state.counters["patch_ms"] = patch_seconds / static_cast<double>(state.iterations()) * 1e3;
  state.counters["parse_ms"] = parse_seconds / static_cast<double>(state.iterations()) * 1e3;
  state.counters["patch_vs_parse"] = parse_seconds > 0 ? patch_seconds / parse_seconds : 0;
}
BENCHMARK(BM_PatchBesideParse)->Name("mcp/patch/100_ops_4mib")->Unit(benchmark::kMillisecond)->Iterations(10);

// Builds a 16-bit mono WAV in memory. 524,266 frames of 2 bytes are 1,048,532 bytes, and the 44
// header bytes bring that to exactly 1,048,576.
std::string one_mib_wav(int n) {
  constexpr std::uint32_t frames = 524288 - 22;  // 1 MiB with its header
  std::string out;
  // Appends the low `bytes` bytes of a number, lowest first: 48000 (0xBB80) in 4 bytes becomes 80
  // BB 00 00.
  const auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 header bytes plus the samples.
  le(36 + frames * 2, 4);
  out += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(48000, 4);
  le(96000, 4);
  le(2, 2);
  le(16, 2);
  out += "data";
  le(frames * 2, 4);
  // Each file is a quarter tone above the one before, 110 Hz for 0 and 220 Hz for 24, so the 64
  // samples differ in content.
  const double hz = 110.0 * std::pow(2.0, n / 24.0);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The 16-bit casts turn a negative sample into its two's complement pattern, so -1 is written
    // as FF FF. The peak of 6000 fits a 16-bit sample with room to spare.
    le(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(6000.0 * std::sin(6.283185307179586 * hz * i / 48000.0)))), 2);
  }
  return out;
}

// Zone i covers the two keys 2i and 2i + 1, with the lower as its root: zone 5 has keys 10 and 11.
// 64 zones fill keys 0 to 127 exactly; more would run past the MIDI range.
std::string sampled_definition(int zones) {
  std::string list;
  for (int i = 0; i < zones; ++i) {
    list += (i ? ", " : "") + std::string(R"({"file": "samples/)") + std::to_string(i) + R"(.wav", "root_key": )" +
            std::to_string(i * 2) + R"(, "keys": {"lowest": )" + std::to_string(i * 2) + R"(, "highest": )" +
            std::to_string(i * 2 + 1) + "}}";
  }
  return R"({"format": "vorn.instrument/1", "id": "bench-keys", "name": "Bench keys", "gm_program": 0, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "samples", "zones": [)" + list + R"(]}], "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
  "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

void BM_PutBesideAtomicWrites(benchmark::State& state) {
  constexpr int samples = 64;
  Scratch scratch;
  const fs::path sources = scratch.dir / "sources", floor = scratch.dir / "floor";
  std::vector<std::string> bytes;
  Value entries = Value::array();
  for (int i = 0; i < samples; ++i) {
    // The bytes stay in memory for the floor to write, while the put is given paths to the same
    // content on disk.
    bytes.push_back(one_mib_wav(i));
    const fs::path file = sources / (std::to_string(i) + ".wav");
    fs::create_directories(sources);
    std::ofstream(file, std::ios::binary).write(bytes.back().data(), static_cast<std::streamsize>(bytes.back().size()));
    // "file" must equal the name that `sampled_definition` writes for the same index; "from" is
    // where the put finds that sample.
    entries.push_back(Value{{"file", "samples/" + std::to_string(i) + ".wav"}, {"from", file.string()}});
  }
  Value arguments = Value::object();
  arguments["definition"] = *json::parse(sampled_definition(samples));
  arguments["samples"] = std::move(entries);
  const vorn_mcp::config::Config config;
  const auto library = vorn_mcp::library::Library::make(scratch.dir / "library");
  const vorn_mcp::scratch::Scratch area{scratch.dir / "scratch"};
  const vorn_mcp::tools::Ctx ctx{config, library, area, "2025-11-25", nullptr, {}};
  // The file system's pending work (the last round's removals, the other
  // side's writes) is flushed before each timed side, so neither side's
  // syncs pay for it; the sides take turns at going first.
  const auto settle = [&] {
    // The descriptor only tells syncfs which file system to flush. If the directory cannot be
    // opened, the flush is skipped and the timing goes on.
    const int fd = ::open(scratch.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  };
  const auto timed_put = [&] {
    settle();
    const auto a = Clock::now();
    auto put = vorn_mcp::tools::instruments::put_instrument(ctx, arguments);
    // The time is taken before the result is checked or destroyed, so neither counts towards the
    // put.
    const double took = seconds(a, Clock::now());
    if (!put) state.SkipWithError(put.error().message.c_str());
    return took;
  };
  const auto timed_floor = [&] {
    settle();
    const auto a = Clock::now();
    vorn_base::AtomicWriteOptions options;
    options.data_sync = true;
    for (int i = 0; i < samples; ++i) {
      if (!vorn_base::write_file_atomically(floor / "samples" / (std::to_string(i) + ".wav"), bytes[i], options)) {
        state.SkipWithError("the floor's write failed");
      }
    }
    return seconds(a, Clock::now());
  };
  double put_seconds = 0, floor_seconds = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // Both targets are cleared outside the timed parts, so each put starts without the instrument
    // of the round before, and the floor writes new files rather than replacing old ones.
    fs::remove_all(library.instruments());
    fs::remove_all(floor);
    fs::create_directories(floor / "samples");
    // Even rounds time the put first, odd rounds the floor. The registered 6 iterations give each
    // side three first turns; an odd count would favour one.
    if (round++ % 2 == 0) {
      put_seconds += timed_put();
      floor_seconds += timed_floor();
    } else {
      floor_seconds += timed_floor();
      put_seconds += timed_put();
    }
  }
  state.counters["put_ms"] = put_seconds / static_cast<double>(state.iterations()) * 1e3;
  state.counters["write_atomic_ms"] = floor_seconds / static_cast<double>(state.iterations()) * 1e3;
  // A ratio of the summed times, so a slow round weighs by its length, unlike in a mean of
  // per-round ratios.
  state.counters["put_vs_write_atomic"] = floor_seconds > 0 ? put_seconds / floor_seconds : 0;
}
BENCHMARK(BM_PutBesideAtomicWrites)->Name("mcp/put_instrument/64x1mib")->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
