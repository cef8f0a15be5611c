// Reading an audio file into the lab's decoded recording. WAV, AIFF/AIFF-C
// and FLAC are told apart by their first four bytes, never by the name; when
// a file on disk is none of them, ffmpeg (if it is on PATH) converts it to a
// temporary float WAV that is removed before the call returns.
//
// The file is mapped, not copied, and its length in frames is checked against
// the caller's budget (seconds) from the headers before samples are
// allocated. Non-finite samples refuse the file unless the caller asks to
// hear them as silence (`NonFinite`). Any thread; never real-time code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "audio-assets/src/wav.h"

namespace vorn_instrument_lab::audio_file {

vorn_audio_assets::wav::Result<vorn_audio_assets::wav::Audio> read(const std::filesystem::path& path, double max_seconds = vorn_audio_assets::wav::no_seconds_budget,
    vorn_audio_assets::wav::NonFinite non_finite = vorn_audio_assets::wav::NonFinite::refuse);

vorn_audio_assets::wav::Result<vorn_audio_assets::wav::Audio> decode(std::span<const std::uint8_t> bytes, double max_seconds = vorn_audio_assets::wav::no_seconds_budget,
    vorn_audio_assets::wav::NonFinite non_finite = vorn_audio_assets::wav::NonFinite::refuse);

vorn_audio_assets::wav::Result<vorn_audio_assets::wav::Audio> decode_aiff(std::span<const std::uint8_t> bytes, double max_seconds = vorn_audio_assets::wav::no_seconds_budget,
    vorn_audio_assets::wav::NonFinite non_finite = vorn_audio_assets::wav::NonFinite::refuse);

vorn_audio_assets::wav::Result<vorn_audio_assets::wav::Audio> decode_flac(std::span<const std::uint8_t> bytes, double max_seconds = vorn_audio_assets::wav::no_seconds_budget,
    vorn_audio_assets::wav::NonFinite non_finite = vorn_audio_assets::wav::NonFinite::refuse);

}  // namespace vorn_instrument_lab::audio_file
