// What the tool server's fuzz targets share: a private library and scratch
// folder in a fresh temporary folder, removed at exit, and a call context
// over them; and the check that stops a run on a broken promise.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/src/config.h"
#include "mcp/src/library/library.h"
#include "mcp/src/scratch.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct LibraryWorld {
  std::filesystem::path root;
  config::Config config;
  std::optional<library::Library> library;
  std::optional<scratch::Scratch> scratch;

  explicit LibraryWorld(std::string_view label) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vorn-fuzz-" + std::string(label) + "-XXXXXX")).string();
    root = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root / "library");
    library.emplace(library::Library::make(root / "library"));
    scratch = scratch::Scratch{root / "scratch"};
  }
  ~LibraryWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  LibraryWorld(const LibraryWorld&) = delete;
  LibraryWorld& operator=(const LibraryWorld&) = delete;
  tools::Ctx ctx() const { return tools::Ctx{config, *library, *scratch, "2025-11-25", nullptr, {}}; }
};

}  // namespace vorn_mcp::fuzz
