// The sampled instrument a capture fit makes from the recorded single notes:
// which notes become zones and which keys and velocities each plays, the
// "vorn.instrument/1" definition around them, its description, the phrase
// that replays the recording through it, the pairing of recorded with
// rendered notes, the report lines of each pair, and the late reverberation
// taken out of a zone's sample for a dry instrument. Pure functions on the
// caller's thread; nothing here renders or touches files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/attitude.h"
#include "instrument-lab/src/capture/fit/report.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/phrase.h"

namespace vorn_instrument_lab::capture::fit::instrument {

using fit::num;

struct Loop {
  double start = 0, end = 0, crossfade = 0;  // seconds from the sample start
};

struct Zone {
  std::uint64_t note = 0;
  std::string file;
  std::vector<std::vector<float>> channels;
  std::uint8_t root_key = 60;
  std::uint8_t lowest_key = 0, highest_key = 127;
  std::uint8_t lowest_velocity = 1, highest_velocity = 127;
  double cents = 0;
  double gain_db = 0;
  double velocity = 0;
  double peak_dbfs = 0;
  std::optional<Loop> loop;
};

struct Instrument {
  std::vector<Zone> zones;
  double release = 0.15;
  double level_db = 24.7;
  std::uint32_t rate = 48000;
};

// The floor character's description and words.
struct FloorText {
  std::string description;
  std::vector<std::string> words;
};

struct Match {
  std::optional<std::size_t> zone;
  const notes::Note* recorded = nullptr;
  const notes::Note* rendered = nullptr;
};

std::vector<Zone> layout(const CaptureReport& report, std::vector<std::string>& warnings, std::vector<Issue>& issues);
vorn_base::json::Value definition(const Instrument& instrument, const std::string& id, const std::string& name,
                                  double follow, const std::string& description,
                                  const std::optional<attitude::Floor>& floor,
                                  const std::optional<vorn_base::json::Value>& environment, const FloorText& floor_text);
// The definition the fit replays: the written one with the floor held on, as
// the recording's was. The zones blend with their neighbours as they do when
// the instrument plays, so the corrections measure what is heard.
vorn_base::json::Value replayed(vorn_base::json::Value written);
std::string describe(const CaptureReport& report, const Instrument& instrument);
// The controls and the bus that every fitted and probe definition shares: the
// release shown, with the given attack and release; a gain of 0.1, the suite
// compressor, then the given trim.
vorn_base::json::Value controls(double attack_s, vorn_base::json::Value release);
vorn_base::json::Value bus(vorn_base::json::Value trim);
phrase::Phrase replay(const CaptureReport& report, std::uint32_t rate, bool baked, double tail);
std::vector<Match> matched(const CaptureReport& report, const CaptureReport& render, const std::vector<Zone>& zones);
std::vector<report::Entry> entries(const std::vector<Zone>& zones, const CaptureReport& report,
                                   const CaptureReport& render);

// The frames `dereverb` works in at a rate: size, hop and the delay (in
// frames) of the spectrum the late reverberation is predicted from.
struct DereverbFrames {
  std::size_t size = 0, hop = 0, delay = 0;
};
DereverbFrames dereverb_frames(double rate);

// The channels with their late reverberation suppressed by up to
// `max_suppression_db`, each exactly as long as its input.
std::vector<std::vector<float>> dereverb(const std::vector<std::vector<float>>& channels,
                                         const std::array<double, room::band_count>& band_rt60, double rate,
                                         double max_suppression_db);

// The recording's steady noise (hiss, hum) as the mean power spectrum of
// each channel over the quiet spans (seconds), in the frames `denoise` works
// in at the recording's rate; empty when no whole frame fits in them.
std::vector<std::vector<double>> noise_spectra(const vorn_audio_assets::wav::Audio& recording,
                                               std::span<const std::pair<double, double>> quiet);

// The channels with that steady noise taken out by up to
// `max_suppression_db`, so that a floor laid under the samples is heard
// once; channel i uses spectrum i (the last for more channels). Unchanged
// without spectra or with spectra of other frames; each output channel is
// exactly as long as its input.
std::vector<std::vector<float>> denoise(const std::vector<std::vector<float>>& channels,
                                        const std::vector<std::vector<double>>& noise, double rate,
                                        double max_suppression_db);

}  // namespace vorn_instrument_lab::capture::fit::instrument
