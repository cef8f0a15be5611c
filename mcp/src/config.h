// The tool server's settings: the command line and the environment, read once
// at start and only read afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_mcp::config {

// Whole seconds plus nanoseconds (0 to 999,999,999).
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// The duration in seconds, as near as a double holds it: 1.5 s as 1.5.
inline double as_seconds(Duration d) {
  // One rounding (a quotient of two exact values) while the count fits 2^53.
  if (d.seconds < 9'007'199) return static_cast<double>(d.seconds * 1'000'000'000 + d.nanos) / 1e9;
  return static_cast<double>(d.seconds) + d.nanos / 1e9;
}

struct Config {
  std::filesystem::path library;
  std::filesystem::path samples;
  std::filesystem::path scratch;
  std::uint64_t max_message_bytes = 16'777'216;
  std::uint64_t max_input_bytes = 536'870'912;
  double max_input_seconds = 600.0;
  double max_render_seconds = 60.0;
  std::uint64_t max_document_bytes = 4'194'304;
  std::uint64_t max_file_bytes = 536'870'912;
  std::uint64_t max_inline_wav_bytes = 2'097'152;
  std::uint64_t scratch_cap_bytes = 1'073'741'824;
  Duration scratch_max_age{86'400, 0};
  Duration render_timeout{90, 0};
  Duration analysis_timeout{90, 0};
  Duration fit_timeout{300, 0};
};

extern const std::string_view help_text;
inline constexpr std::string_view version_line = "vorn-mcp 0.1.0\n";

// Where the environment comes from; the program passes getenv, tests a table.
using Getenv = std::optional<std::string> (*)(const char* name, void* context);

struct Environment {
  Getenv get = nullptr;
  void* context = nullptr;
  std::uint32_t uid = 0;
  // The user database's home folder, used when HOME is unset or relative.
  std::optional<std::string> passwd_home;
};

Environment process_environment();

// The absolute home folder: HOME when it is absolute, else the user database's.
std::optional<std::filesystem::path> home(const Environment& env);

// Every argument after the program name. The error is the message without the
// leading "vorn-mcp: " and without a final newline.
std::expected<Config, std::string> parse(std::span<const std::string> args, const Environment& env);
std::expected<Config, std::string> parse(std::span<const std::string> args);

}  // namespace vorn_mcp::config
