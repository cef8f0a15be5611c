// The fit report every stage of a capture fit appends to: one entry per
// fitted quantity (its target, the value given and what the render measured
// again), what could not be reproduced, the rounds of the closed loops and
// the instrument fit's advice; written as the "vorn-capture-fit" document
// and as plain text. Also the numbers every fitted document is written with:
// six decimals, half away from zero. Plain values; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::fit {

// One corrected quantity of a fit round.
struct Correction {
  std::string name;
  double error = 0;
  double tolerance = 0;
};

// A round's score: the sum of min(|error| / tolerance, 10), a term that is
// not a number counting 10.
double score(const std::vector<Correction>& corrections);
// Every error within its tolerance (an error that is not a number never is).
bool converged(const std::vector<Correction>& corrections);

// Rounded to six decimals half away from zero, -0 as 0.
double round6(double value);
// That value as a JSON decimal, null when not finite.
vorn_base::json::Value num(double value);
// That value as expression text: "0.5", "18", "-120".
std::string expression_number(double value);

}  // namespace vorn_instrument_lab::capture::fit

namespace vorn_instrument_lab::capture::fit::report {

enum class Status { reproduced, approximate, default_value, not_reproduced };
const char* status_word(Status status);

struct Entry {
  const char* field = "";  // attitude, environment, instrument
  std::string quantity;
  const char* unit = "";
  std::optional<double> target;
  std::optional<std::string> parameter;
  std::optional<double> fitted;
  std::optional<double> remeasured;
  std::optional<double> error;
  std::optional<double> tolerance;
  double confidence = 0;
  Status status = Status::approximate;
  std::string note;
};

struct Round {
  const char* stage = "";
  std::uint64_t round = 0;
  std::vector<std::pair<std::string, double>> errors;
};

struct FitReport {
  std::vector<Entry> entries;
  std::vector<Issue> could_not;
  std::vector<Round> rounds;
  std::vector<std::string> warnings;
  std::string probe;
  const char* room = "baked";  // baked, dry, song, none

  vorn_base::json::Value to_json() const;
  std::string summary() const;
};

// null when absent or not finite, else rounded half away from zero.
vorn_base::json::Value opt(std::optional<double> value, int decimals);

}  // namespace vorn_instrument_lab::capture::fit::report
