// Helpers of the library tests: a temporary folder, files, hand-built WAV
// and AIFF bytes, and the shell tools that make fixtures.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "audio-assets/src/wav.h"
#include "test-support/src/audio_file_bytes.h"
#include "test-support/src/temp_folder.h"

namespace vorn_instrument::library::test {

namespace fs = std::filesystem;

using vorn_test::aiff_chunk;
using vorn_test::Bytes;
using vorn_test::chunk;
using vorn_test::Comm;
using vorn_test::comm_chunk;
using vorn_test::extended;
using vorn_test::extensible_chunk;
using vorn_test::Fmt;
using vorn_test::fmt_chunk;
using vorn_test::form;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::riff;
using vorn_test::shell;
using vorn_test::sox_floats;
using vorn_test::ssnd_chunk;
using vorn_test::TempFolder;
using vorn_test::wav_file;
using vorn_test::write_file;

inline std::span<const std::uint8_t> bytes(const std::string& s) { return vorn_audio_assets::wav::bytes_of(s); }

}  // namespace vorn_instrument::library::test
