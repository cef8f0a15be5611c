// "manifest.json": what kind of file this is, which document it carries in
// which format version, who made it, its title, and every further entry (the
// assets) with its role, owner id, SHA-256 and length. Reading proves the list
// well-formed and every name of the shape its role demands; it never reads an
// asset. One kind table serves the manifest and the opener.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/error.h"

namespace vorn_file::manifest {

enum class Kind : std::uint8_t { Song, Instrument, Kit };

struct KindInfo {
  Kind kind;
  std::string_view word;      // "kind" of the manifest, and the kind word of messages
  std::string_view document;  // the document entry
  std::string_view format;    // the "documentFormat" prefix
  std::uint64_t newest;       // the highest document version read
  std::string_view mimetype;  // the content of "mimetype"
  std::string_view article;   // "a song"
};

std::span<const KindInfo> kinds() noexcept;
const KindInfo& info(Kind kind) noexcept;

enum class Role : std::uint8_t { Take, TakeNotes, Sample, Instrument, Character };
std::string_view role_text(Role role) noexcept;

inline constexpr std::string_view file_format = "vorn.file";
inline constexpr std::uint64_t file_version = 1;
inline constexpr std::size_t title_chars = 200;
inline constexpr std::size_t app_chars = 64;

struct Asset {
  std::string path;
  std::string sha256;
  std::optional<std::string> id;  // absent for samples
  std::uint64_t bytes = 0;
  Role role = Role::Sample;

  // The file inside its instrument folder: the path after "instruments/" id "/".
  std::optional<std::string> instrument_file() const;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct App {
  std::string name;
  std::string version;
  friend bool operator==(const App&, const App&) = default;
};

struct Manifest {
  App app;
  std::string title;
  std::vector<Asset> assets;  // sorted by path
  std::uint64_t version = 0;  // of the document entry
  Kind kind = Kind::Song;

  static Result<Manifest> read(std::string_view bytes);
  // Pretty JSON with one line feed at the end.
  std::string to_json() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

Result<Asset> read_asset(const vorn_base::json::Value& value);
Result<> check_assets(std::span<const Asset> sorted);
// N when `text` is `prefix` "/" N (an optional "+", then ASCII digits).
std::optional<std::uint64_t> version_of(std::string_view text, std::string_view prefix);
// Runs of white space and control characters become single spaces, the ends
// go, and the first 200 characters stay.
std::string clean_title(std::string_view text);
// The stem of a take path for the asset's own SHA-256: "audio/" S ".wav" or
// "audio/" S "-" 1 to 4 digits ".wav".
std::optional<std::string> take_stem(const Asset& asset);

}  // namespace vorn_file::manifest
