// Holds a recording (the record) against built-in instruments playing the
// same notes: each render is profiled exactly as the record is, the built-in
// whose octave-band shape lies nearest is named, and plain words say how the
// record differs from it, so that a dark record can be told from a dark
// instrument. Runs on the caller's thread; the renders run one after another.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/phrase.h"
#include "mcp/src/tone/tone.h"

namespace vorn_mcp::yardstick {

using vorn_base::json::Value;

// In this order, which also settles ties.
inline constexpr std::array<std::string_view, 5> builtins = {"rhodes", "wurlitzer", "vorn-piano", "vibraphone",
                                                             "organ"};

inline constexpr std::string_view found_notes = "the notes the analysis found in the record";
inline constexpr std::string_view plain_chords = "three plain chords (the analysis found no clear notes)";

struct Notes {
  vorn_instrument_lab::phrase::Phrase phrase;
  std::string basis;
};

// The record's own notes (the first 40 starting before 30 s), or three plain
// chords when fewer than two are usable.
Notes phrase(const vorn_instrument_lab::capture::CaptureReport& report);

// Spectral tilt over the 250 Hz-4 kHz bands, dB per octave.
std::optional<double> tilt(const tone::Profile& profile);

struct Rendered {
  std::string id;
  tone::Profile profile;
};

// The answer object, null when nothing rendered; the summary is absent
// exactly when the object is null.
struct Reading {
  Value json;
  std::optional<std::string> summary;
};

// The reading of profiles already made, built-ins in list order.
Reading read(std::string_view basis, const tone::Profile& record, std::span<const Rendered> rendered);

Reading measure(const vorn_audio_assets::wav::Audio& audio, const vorn_instrument_lab::capture::CaptureReport& report,
                const std::filesystem::path& samples, std::span<const std::string_view> list = builtins);

}  // namespace vorn_mcp::yardstick
