/*
 * Turns the command line and the environment into one Config, or into a message saying why it
 * cannot. An option wins over its environment variable, and the variable over the built-in
 * default. The environment is reached only through the Environment handed to parse, so the same
 * code runs against the real process or a table; the parse overload without one fills it from
 * process_environment. The two number readers accept a text only as a whole, and parse stops at
 * the first argument it refuses. parse itself neither creates nor checks a folder.
 */
#include "mcp/src/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "base/src/saturate.h"
#include "platform/src/folders.h"

namespace vorn_mcp::config {

const std::string_view help_text =
    "vorn-mcp: VORN's local MCP server (stdio). Edit drums in the open song, analyze\n"
    "reference audio, and build, measure or capture instruments in the desktop library.\n"
    "\n"
    "usage: vorn-mcp [--library <dir>] [--samples <dir>] [--scratch <dir>]\n"
    "                [--scratch-cap-mib <n>] [--timeout <seconds>]\n"
    "                [--max-message-bytes <n>]\n"
    "\n"
    "  --library <dir>   the library root holding instruments/ and characters/\n"
    "                    (default $VORN_LIBRARY_DIR, else\n"
    "                    ~/.local/share/VORN)\n"
    "  --samples <dir>   optional external bank for legacy sampled instruments (or $VORN_PIANO_ASSETS)\n"
    "  --scratch <dir>   where renders go (default $VORN_MCP_SCRATCH_DIR, else\n"
    "                    $TMPDIR/vorn-mcp-<uid>); capped and cleaned of old renders\n"
    "  --timeout <s>     one time limit for every long call (renders, analysis,\n"
    "                    fits); by default 90 s for renders and analysis, 300 s\n"
    "                    for fits\n"
    "  --version         print the version\n";

namespace {

// Unset and set-but-empty stay apart here; nonempty merges them where the difference does not
// matter. The text is copied because getenv's pointer can go stale when the environment changes.
std::optional<std::string> real_getenv(const char* name, void*) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Set and not empty.
std::optional<std::string> nonempty(const Environment& env, const char* name) {
  auto value = env.get(name, env.context);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// ASCII digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // from_chars knows no plus sign, so one is taken off here and "++5" is still refused. A minus
  // fails by itself, since the target is unsigned.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first non-digit and still reports success, so "12x" is caught only by
  // comparing the end.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits a decimal number into whole seconds and nanoseconds: "1.5" becomes {1, 500000000} and
// "1e2" becomes {100, 0}. A text that is no number gets one message, a number outside the usable
// range the other.
std::expected<Duration, std::string> seconds(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes no sign of its own beyond "-", so a "+-" stays refused.
  if (!text.empty() && text.front() == '+' && !digits.empty() && digits.front() == '-') digits = {};
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Kept apart from a malformed text: the digits were read to the end, only the value does not fit
  // a double.
  bool out_of_range = ec == std::errc::result_out_of_range;
  if (digits.empty() || (ec != std::errc{} && !out_of_range) || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("--timeout takes seconds"));
  }
  const std::string refused = "--timeout takes a positive number of seconds";
  // A tiny value underflows to zero; a huge one overflows.
  if (out_of_range) return std::unexpected(refused);
  // 2^64 seconds and more do not fit the duration.
  if (!std::isfinite(value) || !(value > 0.0) || value >= 18446744073709551616.0) return std::unexpected(refused);
  // The range check above has to come first: it also stops the "inf" and "nan" that from_chars
  // accepts, which no integer can hold.
  double whole = std::floor(value);
  std::uint64_t secs = vorn_base::to_u64(whole);
  std::uint64_t nanos = vorn_base::to_u64(std::nearbyint((value - whole) * 1e9));
  // Rounding can fill the second: 0.9999999999 leaves 1,000,000,000 nanoseconds, which becomes {1,
  // 0} and keeps nanos below its limit.
  if (nanos >= 1'000'000'000) {
    secs = vorn_base::sat_add(secs, 1);
    nanos = 0;
  }
  // Below half a nanosecond nothing is left to wait for.
  if (secs == 0 && nanos == 0) return std::unexpected(refused);
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

Environment process_environment() {
  Environment env;
  env.get = real_getenv;
  env.uid = static_cast<std::uint32_t>(::getuid());
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    // Copied, since getpwuid's record may be overwritten by a later call. Without an entry
    // passwd_home stays unset.
    env.passwd_home = std::string(entry->pw_dir);
  }
  return env;
}

std::optional<std::filesystem::path> home(const Environment& env) {
  // A relative HOME is passed over, as it would tie the library to the working directory. nonempty
  // guarantees the character that front() reads.
  if (auto value = nonempty(env, "HOME"); value && value->front() == '/') return std::filesystem::path(*value);
  if (env.passwd_home && !env.passwd_home->empty() && env.passwd_home->front() == '/') {
    return std::filesystem::path(*env.passwd_home);
  }
  return std::nullopt;
}

std::expected<Config, std::string> parse(std::span<const std::string> args, const Environment& env) {
  Config config;
  std::optional<std::filesystem::path> library;
  std::optional<std::filesystem::path> samples;
  std::optional<std::filesystem::path> scratch;
  if (auto value = nonempty(env, "VORN_LIBRARY_DIR")) library = *value;
  if (auto value = nonempty(env, "VORN_MCP_SCRATCH_DIR")) scratch = *value;

  // Options come in pairs of name and value, so the step is two. The value is taken whatever it
  // looks like, and a repeated option keeps its last one.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    bool known = option == "--library" || option == "--samples" || option == "--scratch" ||
                 option == "--scratch-cap-mib" || option == "--timeout" || option == "--max-message-bytes";
    if (!known) return std::unexpected("unknown argument '" + option + "'\n\n" + std::string(help_text));
    if (i + 1 >= args.size()) return std::unexpected(option + " needs a value\n\n" + std::string(help_text));
    const std::string& value = args[i + 1];
    if (option == "--library") {
      library = value;
    } else if (option == "--samples") {
      samples = value;
    } else if (option == "--scratch") {
      scratch = value;
    } else if (option == "--scratch-cap-mib") {
      auto mib = whole_number(value);
      if (!mib) return std::unexpected("--scratch-cap-mib takes a whole number");
      // A cap past 64 bits saturates: it can never be reached anyway.
      std::uint64_t count = *mib == 0 ? 1 : *mib;
      // MiB to bytes is a shift by 20, tested before it can overflow: 1024 gives 1,073,741,824.
      // Zero was raised to 1 MiB above.
      config.scratch_cap_bytes = count > (UINT64_MAX >> 20) ? UINT64_MAX : count << 20;
    } else if (option == "--timeout") {
      auto limit = seconds(value);
      if (!limit) return std::unexpected(limit.error());
      config.render_timeout = config.analysis_timeout = config.fit_timeout = *limit;
    } else {
      auto bytes = whole_number(value);
      if (!bytes) return std::unexpected("--max-message-bytes takes a whole number");
      config.max_message_bytes = *bytes;
    }
  }

  if (!library) {
    // The home folder is looked up only when neither the option nor the variable names a library,
    // so a process without a home still starts with --library.
    auto folder = home(env);
    if (!folder) {
      return std::unexpected(
          "no home folder: HOME is unset or not an absolute path and the user database names none; "
          "give --library");
    }
    library = vorn_platform::data_home(*folder, nonempty(env, "XDG_DATA_HOME")) / "VORN";
  }
  if (!samples) {
    if (auto value = env.get("VORN_PIANO_ASSETS", env.context)) samples = *value;
  }
  if (!scratch) {
    std::filesystem::path temp = "/tmp";
    if (auto value = nonempty(env, "TMPDIR")) temp = *value;
    // The user id keeps users who share one temp folder apart: uid 501 without TMPDIR gets
    // /tmp/vorn-mcp-501.
    scratch = temp / ("vorn-mcp-" + std::to_string(env.uid));
  }
  config.library = std::move(*library);
  config.samples = samples.value_or(std::filesystem::path());
  config.scratch = std::move(*scratch);
  return config;
}

std::expected<Config, std::string> parse(std::span<const std::string> args) {
  return parse(args, process_environment());
}

}  // namespace vorn_mcp::config
