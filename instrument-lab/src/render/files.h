// The audio files an offline render reads: recordings of an instrument's own
// sample zones and its impulse responses from the instrument's folder, and
// the reference bank of the legacy sampled piano (FLAC files named by a
// manifest.json). Every file is opened inside its folder without following
// links. Blocking file I/O on the render's thread, never real-time code.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "audio-assets/src/wav.h"

namespace vorn_instrument_lab::render {

// 512 MiB: the largest recording file a render reads.
inline constexpr std::uint64_t max_recording_bytes = 536'870'912;
// The FLAC decoder takes no larger file.
inline constexpr std::uint64_t max_bank_file_bytes = 16'777'216;

// (MIDI key, layer) → file name in the bank folder.
using Manifest = std::map<std::pair<std::uint8_t, std::uint8_t>, std::string>;

// The reference bank's folder from VORN_PIANO_ASSETS; empty when unset.
std::filesystem::path default_samples();

// A WAV or AIFF recording (mono or stereo) named relative to `folder`.
std::expected<vorn_audio_assets::wav::Wav, std::string> library_recording(const std::filesystem::path& folder,
                                                                                 std::string_view name);

// The bank's manifest.json text: entries with non-negative integer `midi` and
// `layer` (their low 8 bits) and a text `file`; others are skipped, a later
// entry for the same key and layer wins.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// Reads manifest.json from the bank folder.
std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& samples);

// The bytes of one bank file, named as the manifest names it.
std::expected<std::string, std::string> bank_file(const std::filesystem::path& samples, std::string_view name);

}  // namespace vorn_instrument_lab::render
