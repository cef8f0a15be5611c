// The attitude a fitted instrument carries: the treatment the sound went
// through on its way into the recording, modelled by at most six blocks in a
// fixed order (input EQ, drive, tape deck, glue compressor, noise floor,
// playback EQ). Reads a capture report into a measure, names what the
// attitude leaves out, makes the first guess (solving the tape's loss and the
// drive against their blocks' measured laws), writes the chain with every
// strength tied to the character's axes, steps the parameters once per round
// and writes the report lines. Pure functions on the caller's thread; the
// edge measures prepare and run a one-block chain of their own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/report.h"
#include "instrument-lab/src/capture/mod.h"

namespace vorn_instrument_lab::capture::fit::attitude {

using fit::num;

struct Peak {
  double frequency = 0;
  double gain_db = 0;
};

struct Drive {
  std::string curve = "tape";  // tape, tube
  double drive_db = 0;
  double bias = 0;
};

struct Deck {
  double wow = 0, wow_rate = 0.55, flutter = 0, flutter_rate = 7;
  double bump_db = 0, bump_hz = 85, hf_loss = 22000, hiss_db = -120;
};

struct Glue {
  double threshold_db = 0, ratio = 1, attack = 0.01, release = 0.2;
};

// A recorded noise floor; also the `floor` group.
struct Floor {
  double hiss_db = -120, hiss_tone = 12000, hum_db = -120, hum_hz = 60, hum_harmonics = 0.3, crackle = 0,
         crackle_db = -30;
};

struct Params {
  std::optional<double> highpass;  // the input EQ's band 0 when present
  std::optional<Peak> peak;        // the input EQ's band 0 when present (never beside the high-pass)
  std::optional<Drive> drive;
  std::optional<Deck> deck;
  std::optional<Glue> glue;
  std::optional<Floor> floor;
  std::optional<double> playback;  // low-pass Hz
};

struct Bump {
  double hz = 0, gain_db = 0;
};
struct Wobble {
  double rate_hz = 0, depth_cents = 0, confidence = 0;
};
struct SaturationMeasure {
  std::optional<std::string> character;
  double h3_db = 0, peak = 0, confidence = 0;
};
struct Hum {
  double level_dbfs = 0, mains_hz = 0, second_ratio = 0.3;
};
struct Crackle {
  double per_second = 0, level_dbfs = 0;
};
struct Compression {
  bool release_known = false;
  double release_s = 0, threshold_db = 0, ratio = 1, confidence = 0;
};

struct Measure {
  std::optional<double> hiss_dbfs, hiss_edge_hz, top_edge_hz, low_edge_hz;
  std::optional<Bump> head_bump;
  std::optional<Wobble> wow, flutter;
  std::optional<SaturationMeasure> saturation;
  std::optional<Hum> hum;
  std::optional<Crackle> crackle;
  std::optional<Compression> compression;
  double hiss_weight = 0, tone_weight = 0, bump_weight = 0, hum_weight = 0, crackle_weight = 0;
};

Measure measure(const CaptureReport& report);
void limits(const CaptureReport& report, std::vector<Issue>& issues);
Params initial(const Measure& target, std::vector<Issue>& issues);

vorn_base::json::Value chain(const Params& params, double x0, double y0);
std::vector<Correction> update(Params& params, const Measure& target, const Measure& probe);
std::vector<report::Entry> entries(const Params& params, const Measure& target, const std::optional<Measure>& probe,
                                   const std::string& probe_text);

// Edge measures over (centre Hz, level dB) bands, and of the blocks' laws.
std::optional<double> noise_edge(const std::vector<std::pair<double, double>>& bands);
std::optional<double> noise_low_edge(const std::vector<std::pair<double, double>>& bands);
std::optional<double> tape_edge(double hf_loss);
std::optional<double> saturation_h3_db(const std::string& curve, double bias, double drive_db, double peak);

}  // namespace vorn_instrument_lab::capture::fit::attitude
