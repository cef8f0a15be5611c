// Relative paths inside an instrument folder, and the names written beside an
// instrument. Definitions name their zone and impulse files by plain relative
// paths: a plain path cannot climb out of its folder and is at most four parts
// deep, as deep as a folder walk reaches. All functions are pure or read file
// metadata only; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "dsp/chain/src/kinds.h"

namespace vorn_instrument::library {

// The library root's folders, the same for the application and the tool server.
inline constexpr std::string_view instruments_folder = "instruments";
inline constexpr std::string_view characters_folder = "characters";
inline constexpr std::string_view chains_folder = "chains";

inline constexpr std::size_t plain_path_bytes = 200;
inline constexpr std::size_t plain_path_parts = 4;

// What a plain path is, as the messages say it.
inline constexpr std::string_view plain_path_rule =
    "a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' (not starting "
    "with '.') joined by '/', at most 4 parts and 200 characters";
inline constexpr std::string_view symbolic_link_message =
    "is a symbolic link; files inside an instrument folder must be real files (link the whole instrument folder "
    "instead)";

// At most 200 bytes and 4 parts split at "/"; every part non-empty, not
// starting with ".", of a-z, A-Z, 0-9, ".", "_" and "-" only.
bool plain_path(std::string_view relative);
// A plain path that ends with ".wav" in any letter case.
bool plain_wav_path(std::string_view relative);

// "is not {rule}" for a path that is not plain.
std::string not_plain_message();

// The full path of `relative` inside `folder`, refusing a symbolic link at any
// part of it. A part that does not exist is not an error here. The error is a
// sentence without the file's name (callers put the relative path in front).
// Links swapped in after this check are not seen: code that then reads the
// file opens it with `open_under` (open.h) instead.
std::expected<std::filesystem::path, std::string> folder_file(const std::filesystem::path& folder,
                                                              std::string_view relative);

// "{first 52 characters of the id}-attitude" or "-environment".
std::string character_id(std::string_view instrument_id, vorn_dsp::chain::Field field);
// Both, for a caller that writes or looks for the pair.
struct CharacterIds {
  std::string attitude;
  std::string environment;
};
CharacterIds character_ids(std::string_view instrument_id);

}  // namespace vorn_instrument::library
