#include "core/src/skills/runs.h"

#include "base/src/bounded_read.h"
#include "base/src/json.h"
#include "base/src/unicode.h"
#include "core/src/skills/editing.h"

namespace vorn_core::skills {

namespace fs = std::filesystem;

Runs runs(const fs::path& root) {
  Runs out;
  // A FIFO, a device, a link or an over-size file is a read failure like any
  // other, so the lock a caller holds is never kept waiting on it.
  const auto read = vorn_base::read_bounded(root / "skill-runs.json", runs_file_limit);
  if (!read) return out;
  const std::string& text = *read;
  if (!vorn_base::unicode::is_valid_utf8(text)) return out;
  // nlohmann's own reader, not the JSON layer's: a name written twice keeps
  // its last value here instead of refusing the file.
  const auto value = vorn_base::json::Value::parse(text, nullptr, false);
  if (!vorn_base::json::is_object(value)) return out;
  for (const auto& [name, time] : value.items()) {
    // "-0" reads as a signed zero.
    if (const auto t = vorn_base::json::as_u64(time)) out[name] = *t;
  }
  return out;
}

std::expected<void, std::string> set_run(const fs::path& root, std::string_view name,
                                         std::optional<std::uint64_t> time) {
  Runs records = runs(root);
  if (time) {
    records[std::string(name)] = *time;
  } else if (records.erase(std::string(name)) == 0) {
    return {};
  }
  vorn_base::json::Value object = vorn_base::json::Value::object();
  for (const auto& [skill, ms] : records) object[skill] = ms;
  std::string bytes;
  try {
    bytes = vorn_base::json::dump(object);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not encode the skill runs: ") + e.what());
  }
  bytes += '\n';
  auto written = write_atomic(root, "skill-runs.json", bytes);
  if (!written) return std::unexpected(written.error().sentence());
  return {};
}

fs::path runs_lock_file(const fs::path& root) { return root / "skill-runs.lock"; }

std::expected<void, std::string> make_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("could not create " + root.string() + ": " + ec.message());
  return {};
}

}  // namespace vorn_core::skills
