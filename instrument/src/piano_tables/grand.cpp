// The one table set the system knows, "vorn-grand", built once per process.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/src/unicode.h"
#include "instrument/src/piano_tables/packed.h"
#include "instrument/src/piano_tables/tables.h"

#ifndef NDEBUG
#include <cstdio>
#endif

namespace vorn_instrument::piano_tables {

namespace data {
// Generated at build time from the committed document: its bytes, and its
// keys as read by `from_json` and packed.
extern const unsigned char grand[];
extern const std::size_t grand_size;
extern const std::uint32_t grand_keys[];
extern const std::size_t grand_keys_size;
}  // namespace data

namespace {

// The process-wide "vorn-grand" cell: filled once, then read without locks.
struct Cell {
  std::once_flag once;
  std::atomic<bool> filled{false};
  std::optional<Tables> tables;
  std::string error;
};

Cell GRAND;

std::string load_grand() {
  const char* lab = std::getenv(lab_variable.data());
  if (lab == nullptr || !vorn_base::unicode::is_valid_utf8(lab)) {
    // The build read the bundled document already; only its keys are left to check and derive.
    auto tables = unpack(bundled_keys());
    if (!tables) return std::move(tables.error());
    GRAND.tables.emplace(std::move(*tables));
    return {};
  }
  const std::string path = lab;
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": " + std::strerror(errno);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return path + ": " + std::strerror(errno);
  auto parsed = vorn_base::json::parse(bytes.str());
  if (!parsed) return path + ": " + parsed.error();
  auto tables = from_json(*parsed);
  if (!tables) return std::move(tables.error());
  GRAND.tables.emplace(std::move(*tables));
  return {};
}

}  // namespace

std::span<const unsigned char> bundled() noexcept { return {data::grand, data::grand_size}; }
std::span<const std::uint32_t> bundled_keys() noexcept { return {data::grand_keys, data::grand_keys_size}; }

Read<const Tables*> prepare(std::string_view id) {
  if (id != grand_id) return std::unexpected("unknown piano tables '" + std::string(id) + "' (tables: " +
                                             std::string(grand_id) + ")");
  std::call_once(GRAND.once, [] {
    GRAND.error = load_grand();
#ifndef NDEBUG
    if (!GRAND.error.empty()) std::fprintf(stderr, "vorn-grand: %s\n", GRAND.error.c_str());
#endif
    GRAND.filled.store(true, std::memory_order_release);
  });
  if (!GRAND.tables) return std::unexpected(GRAND.error);
  return &*GRAND.tables;
}

const Tables* get(std::string_view id) noexcept {
  if (id != grand_id || !GRAND.filled.load(std::memory_order_acquire)) return nullptr;
  return GRAND.tables ? &*GRAND.tables : nullptr;
}

}  // namespace vorn_instrument::piano_tables
