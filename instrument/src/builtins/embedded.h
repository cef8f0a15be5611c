// The shipped documents compiled into the program, generated at build time
// by instrument/data/embed.cmake: one entry per file, its text the file's
// bytes. Plain constant data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace vorn_instrument::shipped::data {

struct Entry {
  std::string_view group;  // "builtin", "suite", "signature", "kit", or empty
  std::string_view id;
  std::string_view text;
};

// instrument/data/instruments/<group>/<id>.json
std::span<const Entry> instruments() noexcept;
// instrument/data/characters/<id>.json, group empty
std::span<const Entry> characters() noexcept;
// instrument/data/schema/vorn.instrument-1.schema.json, the one entry
std::span<const Entry> schema() noexcept;

}  // namespace vorn_instrument::shipped::data
