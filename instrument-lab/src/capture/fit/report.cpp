/*
 * Scores and rounds the numbers a capture fit works with, and writes the finished report as JSON
 * or as text. score and converged judge the same corrections: the rounds are ranked by the first
 * and stopped by the second. to_json passes the measured values through opt, so a value that is
 * absent or not finite becomes null and the document stays valid JSON. summary reads the same
 * report but pads its values into columns for a reader. Neither changes the report, so the stages
 * must have filled it beforehand.
 */
#include "instrument-lab/src/capture/fit/report.h"

#include <cmath>
#include <cstdio>

#include "base/src/decimal_text.h"

namespace vorn_instrument_lab::capture::fit {

namespace json = vorn_base::json;

// Errors of 3 at tolerance 1.5 and 40 at tolerance 1 give 2 + 10 = 12. The cap keeps one wild
// quantity from drowning the others when rounds are compared; an empty list scores 0.
double score(const std::vector<Correction>& corrections) {
  double sum = 0;
  for (const auto& c : corrections) {
    const double q = std::abs(c.error) / c.tolerance;
    // The test for NaN comes first because std::min would pass a NaN through. One such term would
    // make the sum NaN, and no comparison between rounds would then hold.
    sum += std::isnan(q) ? 10.0 : std::min(q, 10.0);
  }
  return sum;
}

// The comparison is written as a negated <= so that NaN fails it. An error exactly at its
// tolerance passes, and an empty list counts as converged.
bool converged(const std::vector<Correction>& corrections) {
  for (const auto& c : corrections)
    if (!(std::abs(c.error) <= c.tolerance)) return false;
  return true;
}

double round6(double value) {
  const double r = std::round(value * 1e6) / 1e6;
  // A tiny negative such as -0.0000001 rounds to -0, which compares equal to 0 and is replaced, so
  // no "-0" reaches a document.
  return r == 0 ? 0.0 : r;
}

json::Value num(double value) {
  if (!std::isfinite(value)) return nullptr;
  const double r = round6(value);
  // The second test is needed because rounding multiplies by 1e6: a finite 1e303 overflows to
  // infinity there.
  return std::isfinite(r) ? json::Value(r) : json::Value(nullptr);
}

std::string expression_number(double value) { return vorn_base::format_decimal(round6(value)); }

}  // namespace vorn_instrument_lab::capture::fit

namespace vorn_instrument_lab::capture::fit::report {

namespace json = vorn_base::json;

const char* status_word(Status status) {
  switch (status) {
    case Status::reproduced: return "reproduced";
    case Status::approximate: return "approximate";
    case Status::default_value: return "default";
    case Status::not_reproduced: return "not_reproduced";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status is not handled.
  return "approximate";
}

// At four decimals 1.23456 becomes 1.2346. The result is tested again because the scaling can
// overflow a finite value.
json::Value opt(std::optional<double> value, int decimals) {
  if (!value || !std::isfinite(*value)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  const double r = std::round(*value * scale) / scale;
  if (!std::isfinite(r)) return nullptr;
  return r == 0 ? 0.0 : r;
}

json::Value FitReport::to_json() const {
  json::Value out = json::Value::object();
  out["format"] = "vorn-capture-fit";
  out["version"] = 1u;
  out["room"] = room;
  out["probe"] = probe;
  json::Value list = json::Value::array();
  for (const auto& e : entries) {
    json::Value one = json::Value::object();
    one["field"] = e.field;
    one["quantity"] = e.quantity;
    one["unit"] = e.unit;
    one["target"] = opt(e.target, 4);
    one["parameter"] = e.parameter ? json::Value(*e.parameter) : json::Value(nullptr);
    one["fitted"] = opt(e.fitted, 4);
    one["remeasured"] = opt(e.remeasured, 4);
    one["error"] = opt(e.error, 4);
    one["tolerance"] = opt(e.tolerance, 4);
    one["confidence"] = opt(e.confidence, 2);
    one["status"] = status_word(e.status);
    one["note"] = e.note;
    list.push_back(std::move(one));
  }
  out["entries"] = std::move(list);
  json::Value issues = json::Value::array();
  for (const auto& i : could_not) {
    json::Value one = json::Value::object();
    one["what"] = i.what;
    one["why"] = i.why;
    issues.push_back(std::move(one));
  }
  out["could_not"] = std::move(issues);
  json::Value rs = json::Value::array();
  for (const auto& r : rounds) {
    json::Value one = json::Value::object();
    one["stage"] = r.stage;
    one["round"] = r.round;
    json::Value errors = json::Value::array();
    for (const auto& [name, error] : r.errors) {
      json::Value e = json::Value::object();
      e["quantity"] = name;
      // An error that is not a number is written as null, so the quantity keeps its row in the
      // round.
      e["error"] = opt(error, 4);
      errors.push_back(std::move(e));
    }
    one["errors"] = std::move(errors);
    rs.push_back(std::move(one));
  }
  out["rounds"] = std::move(rs);
  json::Value ws = json::Value::array();
  for (const auto& w : warnings) ws.push_back(w);
  out["warnings"] = std::move(ws);
  return out;
}

namespace {

// left puts the text first and the spaces after it. Text longer than the width is returned uncut,
// so a long name shifts its row instead of losing characters.
std::string padded(const std::string& text, std::size_t width, bool left) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return left ? text + fill : fill + text;
}

// An absent value prints as "-" in the same nine columns, which keeps the rows aligned.
std::string value_text(const std::optional<double>& v) {
  if (!v) return padded("-", 9, false);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", *v);
  return padded(text, 9, false);
}

}  // namespace

// Error, tolerance, confidence and the rounds appear only in the JSON. The last two sections are
// left out when their lists are empty.
std::string FitReport::summary() const {
  std::string out = "Fit (room " + std::string(room) + ", probe " + probe + "):\n";
  for (const auto& e : entries) {
    out += "  " + padded(e.field, 11, true) + " " + padded(e.quantity, 28, true) + " target " + value_text(e.target) +
           " fitted " + value_text(e.fitted) + " re-measured " + value_text(e.remeasured) + "  " +
           status_word(e.status);
    if (!e.note.empty()) out += " (" + e.note + ")";
    out += "\n";
  }
  if (!could_not.empty()) {
    out += "Not reproduced:\n";
    for (const auto& i : could_not) out += "  - " + i.what + ": " + i.why + "\n";
  }
  if (!warnings.empty()) {
    out += "Warnings:\n";
    for (const auto& w : warnings) out += "  - " + w + "\n";
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture::fit::report
