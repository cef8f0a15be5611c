// Two judgements about song files, both only reading and neither failing:
// whether two files hold the same song (saves of unchanged music differ in
// their "savedAt" alone), and when a song's first take was probably recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn_native_window::songs {

// False when either file cannot be read within the song limit, does not
// parse or is not an object: such a file is set aside, never deleted.
bool same_song(const std::filesystem::path& a, const std::filesystem::path& b);

// The earliest of the song file's time and its takes' times (audio/<id>.wav
// under `data`), or none when neither can be read.
std::optional<std::uint64_t> first_take_guess(const std::filesystem::path& data, const std::filesystem::path& file);

}  // namespace vorn_native_window::songs
