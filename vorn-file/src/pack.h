// Writing a whole document file from the data folder: list what the document
// refers to, find those files through the store, check the instruments and
// characters, measure every file that travels (SHA-256, CRC-32, length) as a
// stream, then stream each again into the container writer, which refuses
// one that changed in between. Nothing is held whole but JSON documents,
// characters and the files an instrument's check reads. Packing never
// changes the data folder; the sink is the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/kinds/kit.h"
#include "vorn-file/src/manifest.h"
#include "vorn-file/src/store/store.h"

namespace vorn_file::pack {

inline constexpr std::uint64_t instrument_file_bytes = 536870912;
inline constexpr std::uint64_t character_bytes = 4194304;
inline constexpr std::size_t piece_bytes = 65536;

struct About {
  std::string title;
  std::string app_version;
};

struct Measurement {
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
};

struct GatheredAsset {
  manifest::Asset asset;
  store::Place place;
  std::uint32_t crc = 0;
};

struct Gathered {
  // Keys of files that are there but failed their check.
  std::vector<std::string> left_out;
  // Keys of referenced takes, samples, user instruments and characters the
  // data folder lacks (or that no file can have), in the order met.
  std::vector<std::string> missing;
  std::map<std::string, GatheredAsset> assets;  // by entry path

  void add(const std::string& path, manifest::Role role, std::optional<std::string> id, const store::Place& place,
           const Measurement& measurement);
};

struct Packed {
  manifest::Manifest manifest;
  std::vector<std::string> left_out;
  std::vector<std::string> missing;
  std::uint64_t written = 0;
};

Result<Gathered> gather(const vorn_base::json::Value& document, store::Store& store);
Result<std::optional<Measurement>> measure(store::Store& store, const store::Place& place);

Result<Packed> pack_song(const vorn_base::json::Value& song, store::Store& store, const About& about,
                         container::io::Sink& out);
Result<Packed> pack_kit(std::string_view name, const kinds::kit::Kit& kit, store::Store& store, const About& about,
                        container::io::Sink& out);
Result<Packed> pack_instrument(std::string_view id, store::Store& store, const About& about, container::io::Sink& out);

}  // namespace vorn_file::pack
