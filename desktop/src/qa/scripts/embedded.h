// The QA scripts compiled in from their files in this folder, by name (the
// file name without ".js"), in name order.
#pragma once

#include <span>
#include <string_view>

namespace vorn_desktop::qa::scripts {

struct Entry {
  std::string_view name;
  std::string_view text;
};

std::span<const Entry> all() noexcept;

}  // namespace vorn_desktop::qa::scripts
