// How a made instrument is named after its recording: the readable name the
// maker shows, the instrument id made from it, and the steps past ids and
// names already taken. Pure text rules apart from `id_taken`, which reads
// file metadata; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "native-window/src/view/library.h"

namespace vorn_desktop::make {

inline constexpr std::size_t name_characters = 40;
inline constexpr std::size_t id_characters = 48;
inline constexpr std::string_view fallback_name = "My instrument";
inline constexpr std::string_view fallback_id = "my-instrument";

// The recording's file name as a readable name: at most 40 characters,
// never empty.
std::string display_name(const std::filesystem::path& path);

// Lower-case ASCII letters, digits and single hyphens, starting with a
// letter, at most 48 characters.
std::string id_for(std::string_view name);

// `id` when `taken` says it is free, else the first free "{id}-{n}" from 2 up.
std::string unused_id(std::string_view id, const std::function<bool(std::string_view)>& taken);

// `name` when no entry of the snapshot holds it (or there is no snapshot),
// else the first free "{name} {n}" from 2 up, cut to 40 characters.
std::string unused_name(std::string_view name, const vorn_native_window::view::library::State* snapshot);

// Whether `candidate` is taken: a built-in id, anything in the instruments
// folder under that name, an entry of the running library, or a character
// file of either kind that the id would write.
bool id_taken(const std::filesystem::path& instruments, const std::filesystem::path& characters,
              const vorn_native_window::view::library::State* snapshot, std::string_view candidate);

}  // namespace vorn_desktop::make
