/*
 * Keeps a small JSON mark of the client that last connected and the skill it last read. The public
 * entry points find the data folder and pass it to the variants that take one; those wait for the
 * skills lock, read the old mark, replace their own part and write the whole file back atomically.
 * Reading and writing under one lock keeps a connection and a skill read from wiping out each
 * other's part. Callers get no result from recording: a failure becomes one line on standard
 * error.
 */
#include "mcp/src/usage.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/unicode.h"
#include "core/src/skills/editing.h"
#include "core/src/skills/runs.h"
#include "mcp/src/config.h"
#include "platform/src/folders.h"

namespace vorn_mcp::usage {

namespace json = vorn_base::json;
using json::Value;

namespace {

// The lock is shared with the desktop application; a holder that hangs must
// not stall a reply for long.
constexpr std::chrono::milliseconds lock_wait{2000};

// A clock set before 1970 gives 0; casting the negative count would give a huge time instead.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void complain(std::string_view what, const std::filesystem::path& folder, std::string_view error) {
  std::string line = "vorn-mcp: " + std::string(what) + " in " + folder.string() + ": " + std::string(error) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Client names come from the other side of the connection, so they pass through clean(); a
// missing, non-text or blank member gives nothing.
std::optional<std::string> member_text(const Value& params, std::string_view key) {
  const Value* info = json::find_object(params, "clientInfo");
  const auto text = info ? json::find_str(*info, key) : std::nullopt;
  if (!text) return std::nullopt;
  return clean(*text);
}

}  // namespace

std::optional<std::filesystem::path> support_dir() {
  if (const char* data = std::getenv("VORN_DESKTOP_DATA_DIR"); data != nullptr && *data != '\0') {
    return std::filesystem::path(data);
  }
  auto home = config::home(config::process_environment());
  if (!home) return std::nullopt;
  // The desktop app's folder, so both programs read and write the same files.
  return vorn_platform::data_folder(*home);
}

// Counts decoded characters, not bytes, so a multi-byte character is not cut in half. Text that
// stops decoding ends the result there, keeping what came before.
std::string keep_printable(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (kept < count && pos < text.size()) {
    auto scalar = vorn_base::unicode::next_scalar(text, pos);
    if (!scalar) break;
    char32_t c = *scalar;
    // Dropped characters do not use up the count: with a count of 3, "a", tab, "bcd" gives "abc".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    vorn_base::unicode::append_utf8(out, c);
    ++kept;
  }
  return out;
}

// The cut comes before the trim, so leading spaces count: five spaces and then 80 letters leave 75
// letters.
std::optional<std::string> clean(std::string_view text) {
  std::string kept = keep_printable(text, 80);
  std::string_view trimmed = vorn_base::unicode::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A damaged mark reads the same as a missing one, so the next recording simply replaces it.
std::optional<Value> read(const std::filesystem::path& folder) {
  const auto text = vorn_base::read_bounded(folder / mark_file, mark_file_limit);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !json::is_object(*value)) return std::nullopt;
  return std::move(*value);
}

std::expected<void, std::string> write(const std::filesystem::path& folder, const Value& mark) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // The temporary is ".assistant-used.json.<pid>" beside the mark.
  vorn_base::clear_stale_temporaries(folder, mark_temporaries);
  vorn_base::AtomicWriteOptions options;
  // The process id keeps two servers from sharing a temporary, and the name fits the pattern that
  // the stale-file cleanup looks for.
  options.temp = folder / ("." + std::string(mark_file) + "." + std::to_string(::getpid()));
  options.mode = 0666;
  auto written = vorn_base::write_file_atomically(folder / mark_file, json::dump(mark) + "\n", options);
  if (!written) {
    const vorn_base::WriteFailure& failure = written.error();
    if (failure.path == options.temp) return std::unexpected("could not write " + options.temp.string());
    return std::unexpected(failure.description());
  }
  return {};
}

void clear_stale(const std::filesystem::path& folder) {
  vorn_base::clear_stale_temporaries(folder, mark_temporaries);
  vorn_base::clear_stale_temporaries(folder, vorn_core::skills::temporaries_of("skill-runs.json"));
}

// Builds a fresh mark and carries over just the old skill, so nothing of the previous client
// remains. The time is taken before the wait for the lock, so it tells when the request came in.
void note_in(const std::filesystem::path& folder, const Value& params) {
  std::uint64_t at = now_ms();
  auto done = vorn_core::skills::locked_for(folder, lock_wait, [&]() -> std::expected<void, std::string> {
    Value mark = Value::object();
    mark["client"] = member_text(params, "name").value_or("an unnamed assistant");
    if (auto version = member_text(params, "version")) mark["version"] = *version;
    else mark["version"] = nullptr;
    mark["at"] = at;
    if (auto old = read(folder)) {
      if (const Value* skill = json::find(*old, "skill")) mark["skill"] = *skill;
    }
    return write(folder, mark);
  });
  // Two layers of result: the outer error comes from locked_for itself, the inner one from the
  // work done under the lock.
  if (!done) complain("could not record this assistant", folder, done.error());
  else if (!*done) complain("could not record this assistant", folder, done->error());
}

// The reverse of note_in: the old mark is kept and its skill member alone is replaced.
void note_skill_in(const std::filesystem::path& folder, std::string_view name, std::string_view title) {
  std::uint64_t at = now_ms();
  auto done = vorn_core::skills::locked_for(folder, lock_wait, [&]() -> std::expected<void, std::string> {
    // Goes first, so when the run cannot be stored the mark is left as it was.
    if (auto ran = vorn_core::skills::set_run(folder, name, at); !ran) return ran;
    Value mark;
    if (auto old = read(folder)) {
      mark = std::move(*old);
    } else {
      // With no usable mark yet, a placeholder client fills the members that note_in would have
      // written.
      mark = Value::object();
      mark["client"] = "an unnamed assistant";
      mark["version"] = nullptr;
      mark["at"] = at;
    }
    Value skill = Value::object();
    skill["name"] = std::string(name);
    skill["title"] = std::string(title);
    skill["at"] = at;
    mark["skill"] = std::move(skill);
    return write(folder, mark);
  });
  if (!done) complain("could not record the skill's run", folder, done.error());
  else if (!*done) complain("could not record the skill's run", folder, done->error());
}

// Without a data folder nothing is recorded and nothing is printed.
void note(const Value& params) {
  if (auto folder = support_dir()) note_in(*folder, params);
}

void note_skill(std::string_view name, std::string_view title) {
  if (auto folder = support_dir()) note_skill_in(*folder, name, title);
}

}  // namespace vorn_mcp::usage
