/*
 * Pins down the text and JSON forms of a fit report, along with the number formatting and scoring
 * helpers the fit uses. Reports are filled by hand and compared with literal output, so field
 * order, spacing and rounding are all part of the contract. Missing and non-finite values run
 * through the cases: they become null in JSON and a dash in the summary. The last tests check the
 * rounding rules and how errors and tolerances combine into a score and a convergence verdict.
 */
#include "instrument-lab/src/capture/fit/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fit = vorn_instrument_lab::capture::fit;
namespace json = vorn_base::json;
using fit::report::Entry;
using fit::report::FitReport;

namespace {

// Stands for a value that was not measured; tests compare its printed form, because NaN never
// equals itself.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Keeps the order in which the object yields its members, so comparisons with a literal list also
// check field order.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST(FitReport, EmptyReportIsTheHeaderAlone) {
  // The room is left at its default, which the expected text shows to be "baked".
  FitReport r;
  r.probe = "the fit's probes";
  EXPECT_EQ(r.summary(), "Fit (room baked, probe the fit's probes):\n");
  const auto j = r.to_json();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"format", "version", "room", "probe", "entries", "could_not", "rounds",
                                               "warnings"}));
  EXPECT_EQ(json::dump(j),
            R"({"format":"vorn-capture-fit","version":1,"room":"baked","probe":"the fit's probes","entries":[],"could_not":[],"rounds":[],"warnings":[]})");
}

TEST(FitReport, EntriesRoundInJsonAndAlignInTheSummary) {
  FitReport r;
  r.room = "dry";
  r.probe = "p";
  Entry e;
  e.field = "attitude";
  e.quantity = "hiss_db";
  e.unit = "dBFS";
  // The two outputs round differently: JSON keeps four decimals (-12.3457), the summary three
  // (-12.346).
  e.target = -12.34567;
  e.parameter = "attitude.deck.hiss_db";
  e.error = not_a_number;
  // An infinite tolerance has no JSON number, so it becomes null just like the NaN error above.
  e.tolerance = std::numeric_limits<double>::infinity();
  e.confidence = 0.675;
  e.note = "a note";
  r.entries.push_back(e);
  // Target, parameter and confidence stay unset here, which shows how an entry prints when little
  // is known about it.
  Entry bare;
  bare.field = "environment";
  bare.quantity = "rt60_s";
  bare.unit = "s";
  bare.fitted = 2;
  bare.status = fit::report::Status::default_value;
  r.entries.push_back(bare);
  r.could_not.push_back({"environment.rt60", "why"});
  r.rounds.push_back({"attitude", 0, {{"tape.hiss_db", not_a_number}, {"tape.wow_cents", 1.23456}}});
  r.warnings.push_back("careful");

  // The error and tolerance do not appear in this text, and the parentheses are printed just for
  // the entry that has a note.
  EXPECT_EQ(r.summary(),
            "Fit (room dry, probe p):\n"
            "  attitude    hiss_db                      target   -12.346 fitted         - re-measured         -  "
            "approximate (a note)\n"
            "  environment rt60_s                       target         - fitted     2.000 re-measured         -  "
            "default\n"
            "Not reproduced:\n"
            "  - environment.rt60: why\n"
            "Warnings:\n"
            "  - careful\n");
  // Going through the pretty printer and back shows that its text is valid JSON and that the
  // member order survives.
  const auto j = json::parse(json::dump_pretty(r.to_json()));
  ASSERT_TRUE(j);
  const auto& entry = (*j)["entries"][0];
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"field", "quantity", "unit", "target", "parameter", "fitted",
                                                   "remeasured", "error", "tolerance", "confidence", "status", "note"}));
  EXPECT_EQ(json::dump(entry),
            R"({"field":"attitude","quantity":"hiss_db","unit":"dBFS","target":-12.3457,"parameter":"attitude.deck.hiss_db","fitted":null,"remeasured":null,"error":null,"tolerance":null,"confidence":0.68,"status":"approximate","note":"a note"})");
  // An unset parameter must be null rather than an empty string, so readers can tell that no
  // parameter was fitted.
  EXPECT_TRUE(json::is_null((*j)["entries"][1]["parameter"]));
  EXPECT_EQ(json::dump((*j)["rounds"][0]),
            R"({"stage":"attitude","round":0,"errors":[{"quantity":"tape.hiss_db","error":null},{"quantity":"tape.wow_cents","error":1.2346}]})");
  EXPECT_EQ(json::dump((*j)["could_not"][0]), R"({"what":"environment.rt60","why":"why"})");
}

TEST(FitNumbers, SixDecimalsHalfAwayFromZero) {
  // Rounding these to six decimals would leave a negative zero; the expected text has no minus
  // sign.
  EXPECT_EQ(json::dump(fit::num(-0.0000004)), "0.0");
  EXPECT_EQ(json::dump(fit::num(-0.0000001)), "0.0");
  EXPECT_EQ(json::dump(fit::num(1.0 / 3.0)), "0.333333");
  EXPECT_EQ(json::dump(fit::num(0.1234567)), "0.123457");
  EXPECT_EQ(json::dump(fit::num(10)), "10.0");
  EXPECT_TRUE(json::is_null(fit::num(not_a_number)));
  EXPECT_TRUE(json::is_null(fit::num(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(fit::expression_number(0.5), "0.5");
  // Whole numbers lose their decimal point here, whereas num keeps it: 10 becomes "10.0" above.
  EXPECT_EQ(fit::expression_number(18), "18");
  EXPECT_EQ(fit::expression_number(-120), "-120");
  EXPECT_EQ(fit::expression_number(-0.0000001), "0");
}

TEST(FitScore, SumOfCappedQuotientsAndConvergence) {
  EXPECT_EQ(fit::score({}), 0);
  // An error of -2 against a tolerance of 1 adds 2 by its size. The capped 100 and the NaN
  // together add the other 20, so one wild or missing reading cannot make the score unbounded or
  // NaN.
  EXPECT_DOUBLE_EQ(fit::score({{"a", -2, 1}, {"b", 100, 1}, {"c", not_a_number, 1}}), 22);
  // An error exactly as large as its tolerance still counts as converged, but an unmeasured one
  // does not.
  EXPECT_TRUE(fit::converged({{"a", -1, 1}}));
  EXPECT_FALSE(fit::converged({{"a", not_a_number, 1}}));
}
