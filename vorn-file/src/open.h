// Opening a document file of an expected kind: the strict container, then
// "mimetype", "manifest.json" and the document, the agreement between the
// manifest's assets and the archive's entries, and the small JSON assets read
// and checked against their digests. Takes and samples are left to `verify`,
// which streams each through one 64 KiB buffer. The first broken rule, in the
// order of the steps, is the one reported.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/src/json.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/container/read.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/kinds/kit.h"
#include "vorn-file/src/manifest.h"

namespace vorn_file::open {

inline constexpr std::uint64_t json_assets_bytes = 67108864;

struct SongFile {
  container::read::Archive archive;
  manifest::Manifest manifest;
  // The song; for an instrument or a kit, its song-shaped carrier.
  vorn_base::json::Value document;
  std::optional<kinds::kit::Kit> kit;
  // Every ".json" asset's bytes, already held to its digest.
  std::map<std::string, std::string> json_assets;

  // Reads every asset and compares its digest; gives how many were checked.
  Result<std::size_t> verify();
};

Result<SongFile> open_kind(std::unique_ptr<container::io::Source> source, manifest::Kind kind);
// Every asset is used by the document, and every instrument brings its definition.
Result<> check_used(const manifest::Manifest& manifest, const vorn_base::json::Value& document);
// The first element of "instruments" when it is a text.
std::optional<std::string> instrument_id(const vorn_base::json::Value& document);

}  // namespace vorn_file::open
