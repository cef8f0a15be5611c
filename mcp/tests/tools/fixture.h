// A library root with the instrument layer's own checks, a call context over
// it, and the small definitions and WAV bytes the tool tests write.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mcp/src/config.h"
#include "mcp/src/scratch.h"
#include "mcp/src/tools/tool.h"
#include "mcp/tests/library/fixture.h"
#include "test-support/src/audio_file_bytes.h"

namespace vorn_mcp::tools::test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using vorn_base::json::Value;

// A tenth of a second of a quiet 440 Hz sine, 16-bit mono at 48 kHz.
inline std::string wav(double hz = 440.0) {
  // 4800 frames of two bytes make 9600 bytes of sample data; header and loop share the count, so
  // they agree.
  constexpr std::uint64_t frames = 4800;
  std::string out = vorn_test::wav_header(1, 1, 48000, 16, frames);
  for (std::uint64_t i = 0; i < frames; ++i) {
    // The 0.25 gain puts the peak at 0.25 * 32767 = 8191.75, which rounds to 8192, well inside 16
    // bits.
    const double s = 0.25 * std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(i) / 48000.0);
    // The step through int16_t keeps negative samples in two's complement: -8192 goes out as
    // 57344.
    vorn_test::put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0))), 2);
  }
  return out;
}

// A sampled definition with one zone per file, in key order.
inline std::string sampled(std::string_view id, std::vector<std::string> files) {
  // File names and the id are pasted in unescaped, so they must need no JSON escaping.
  std::string zones;
  // Takes 1 to 128 files. The last zone absorbs the remainder: three files give width 42 and the
  // ranges 0-41, 42-83 and 84-127.
  const std::size_t width = 128 / files.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t low = i * width, high = i + 1 == files.size() ? 127 : (i + 1) * width - 1;
    zones += (i ? ", " : "") + std::string(R"({"file": ")") + files[i] + R"(", "root_key": 60, "keys": {"lowest": )" +
             std::to_string(low) + R"(, "highest": )" + std::to_string(high) + "}}";
  }
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) +
         R"(", "name": "Sampled )" + std::string(id) + R"(", "gm_program": 0, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "samples", "zones": [)" + zones + R"(]}], "chain": [], "envelope": {"level": 0.5},
            "ends": "samples"},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
  "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

// Malformed text fails the test but does not stop it; the caller goes on with a default Value.
inline Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

struct ToolTest : library::test::RealLibraryTest {
  config::Config config;
  // Empty until SetUp has made the folder it lives under, so ctx() must not be called earlier.
  std::optional<scratch::Scratch> area;
  fs::path outside;  // files that are not the library's

  void SetUp() override {
    RealLibraryTest::SetUp();
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer.
    std::string pattern = (fs::temp_directory_path() / "vorn-mcp-outside-XXXXXX").string();
    outside = ::mkdtemp(pattern.data());
    area = scratch::Scratch{outside / "scratch"};
  }
  void TearDown() override {
    // With an error code a failed delete does not throw, and the base TearDown still runs.
    std::error_code ec;
    fs::remove_all(outside, ec);
    RealLibraryTest::TearDown();
  }
  Ctx ctx() const { return Ctx{config, *lib, *area, "2025-11-25", nullptr, {}}; }

  Output ok(Result (*handler)(const Ctx&, const Value&), std::string_view arguments) const {
    auto got = handler(ctx(), parse(arguments));
    EXPECT_TRUE(got) << arguments << ": " << (got ? "" : got.error().message);
    return got ? std::move(*got) : Output{};
  }
  // Arguments come as a Value, not text as in ok(), so cases can be built in code.
  error::ToolError refused(Result (*handler)(const Ctx&, const Value&), const Value& arguments) const {
    auto got = handler(ctx(), arguments);
    EXPECT_FALSE(got) << json::dump(arguments);
    return got ? error::ToolError{} : std::move(got.error());
  }
  std::vector<std::pair<std::string, std::string>> everything() const { return tree(dir); }
};

// An absent `in` or `path` counts as the empty string.
inline void expect_error(const error::ToolError& e, std::string_view in, std::string_view path,
                         std::string_view message) {
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.in.value_or(""), in) << e.message;
  EXPECT_EQ(e.path.value_or(""), path) << e.message;
}

}  // namespace vorn_mcp::tools::test
