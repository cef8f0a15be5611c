// Feeds arbitrary bytes to the WAV walk and decoders and to the AIFF decoder.
// Besides not crashing, a result must be consistent: as many samples as frames
// x channels, all finite and within full scale for integer forms, and the
// in-memory walk agreeing with decoding. Seeds are tiny files of every form,
// written into the corpus folder when the fuzzer starts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio-assets/src/aiff.h"
#include "audio-assets/src/wav.h"
#include "test-support/src/audio_file_bytes.h"

namespace {

namespace aiff = vorn_audio_assets::aiff;
namespace wav = vorn_audio_assets::wav;
namespace t = vorn_test;

// Bounds what one input may allocate; the budget path is exercised too.
constexpr std::uint64_t budget = std::uint64_t{1} << 22;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_decoded(const wav::Wav& wav, bool is_float) {
  check(wav.samples.size() == wav.frames * wav.channels);
  for (float s : wav.samples) check(std::isfinite(s) && (is_float || (s >= -1.0f && s <= 1.0f)));
}

std::vector<std::pair<std::string, std::string>> seeds() {
  const std::string four = t::Bytes{}.le(0x1234, 2).le(0xFEDC, 2).data;
  return {
      {"wav-u8", t::wav_file({1, 1, 8000, 8}, "\x01\x80\xff")},
      {"wav-s16-stereo", t::wav_file({1, 2, 44100, 16}, four + four)},
      {"wav-s24-extensible", t::riff(t::extensible_chunk(2, 24, 1) + t::chunk("data", std::string(12, '\x7f')))},
      {"wav-f32", t::riff(t::fmt_chunk({3, 1, 48000, 32}) + t::chunk("LIST", "odd") + t::chunk("data", four))},
      {"wav-f64-extensible", t::riff(t::extensible_chunk(1, 64, 3) + t::chunk("data", std::string(16, '\x3f')))},
      {"aiff-s16", t::form("AIFF", t::comm_chunk({2, 16, 44100}) + t::ssnd_chunk(four + four))},
      {"aifc-sowt", t::form("AIFC", t::comm_chunk({1, 24, 96000, "sowt"}) + t::ssnd_chunk(std::string(6, '\x10'), 2))},
      {"aifc-fl32", t::form("AIFC", t::comm_chunk({1, 32, 48000, "fl32"}) + t::ssnd_chunk(four))},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    std::error_code ec;
    if (arg.starts_with("-") || !std::filesystem::is_directory(arg, ec)) continue;
    for (const auto& [name, bytes] : seeds()) {
      std::ofstream out(std::filesystem::path(arg) / ("seed-" + name), std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    break;  // the first folder is the one the fuzzer writes to
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  const auto info = wav::info_of(bytes);
  const auto parsed = wav::parse(bytes, budget);
  check(info.has_value() == (parsed.has_value() || parsed.error().too_long));
  if (info) {
    check(info->data_offset + info->data_bytes <= size);
    check(info->channels >= 1 && info->channels <= wav::max_channels);
  }
  if (parsed) {
    check(parsed->frames == info->frames && parsed->channels == info->channels);
    check_decoded(*parsed, info->is_float);
    check(parsed->planes().size() == parsed->channels);
  }
  if (const auto recorded = wav::recording(bytes, budget)) {
    check(recorded->channels <= 2 && recorded->frames > 0);
    check_decoded(*recorded, info->is_float);
  }

  if (const auto form = aiff::parse(bytes, budget)) {
    check(form->channels >= 1 && form->channels <= aiff::max_channels);
    check(form->sample_rate >= 8000 && form->sample_rate <= 384000);
    check(form->samples.size() == form->frames * form->channels);
    for (float s : form->samples) check(std::isfinite(s));
  } else {
    check(!form.error().incomplete);
  }
  return 0;
}
