// The shipped instrument definitions compiled into the program: one entry
// per file of instrument/data/instruments/<group>/<id>.json, generated at
// build time. Plain constant data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace vorn_instrument::shipped::data {

struct Entry {
  std::string_view group;  // "builtin", "suite", "signature" or "kit"
  std::string_view id;
  std::string_view text;
};

std::span<const Entry> entries() noexcept;

}  // namespace vorn_instrument::shipped::data
