// The names a document file may hold and the largest size of each. The
// writer, the reader and the manifest all ask here; the rules work on bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_file::limits {

inline constexpr std::size_t name_bytes = 255;
inline constexpr std::size_t name_parts = 6;
inline constexpr std::uint64_t max_entries = 4096;
inline constexpr std::uint64_t zip_max = 0xFFFFFFFFu;  // one entry, and the whole file
inline constexpr std::uint64_t document_cap = 4194304;  // manifest, kit, instrument, notes, characters
inline constexpr std::uint64_t song_cap = 16777216;
inline constexpr std::uint64_t mimetype_cap = 64;
inline constexpr std::uint64_t sample_cap = 536870912;

// At most 255 bytes and 6 parts between "/"; each part non-empty, not
// starting with ".", of ASCII letters, digits, ".", "-" and "_".
bool plain_name(std::string_view name) noexcept;
// The largest size an entry of that name may have; nothing for a name a
// document file never holds.
std::optional<std::uint64_t> cap(std::string_view name) noexcept;
// Ends in ".wav" in any ASCII case.
bool is_wav(std::string_view name) noexcept;

// The ASCII letters A to Z lowered, other bytes kept: the form in which two
// names are the same entry.
std::string lower_ascii(std::string_view name);


}  // namespace vorn_file::limits
