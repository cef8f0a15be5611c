/*
 * Pins the JSON that a render report turns into, by comparing exact text. One test checks the
 * rounding helper alone; the others fill report structs by hand, without rendering audio, and dump
 * the result of to_json. The analysis and report tests start from the same sample analysis.
 * Because whole dumps are compared, renaming or reordering a key, or changing its number of
 * decimals, fails here.
 */
#include "instrument-lab/src/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lab = vorn_instrument_lab;
using vorn_base::json::dump;
using vorn_base::json::Value;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Missing, infinite and NaN values become null. So does 1e307 at two decimals, since scaling it by
// 100 passes the largest double.
TEST(ReportJson, OptRoundsHalvesAwayFromZero) {
  struct Case {
    std::optional<double> value;
    int decimals;
    const char* json;
  };
  // 0.125 and 2.5 are exact in binary, so they are true ties: rounding half to even would give
  // 0.12 and 2.0. Decimals are an upper limit, not padding, so 2.0 at three decimals stays "2.0".
  const Case cases[] = {
      {std::nullopt, 2, "null"}, {0.125, 2, "0.13"},  {-0.125, 2, "-0.13"}, {2.5, 0, "3.0"},
      {-2.5, 0, "-3.0"},         {inf, 1, "null"},    {NAN, 1, "null"},     {1e307, 2, "null"},
      {2.0, 3, "2.0"},           {0.12345649, 6, "0.123456"}, {0.9999996, 6, "1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(lab::opt(c.value, c.decimals)), c.json) << c.json;
}

lab::Analysis sample_analysis() {
  lab::Analysis a;
  a.rate = 48000;
  a.duration = 2.0;
  a.integrated_lufs = std::nullopt;
  a.sample_peak = -3.14159;
  a.true_peak = -2.999;
  // Levels have a floor of -120: -150 and NaN both land on it, while infinity becomes null.
  // -119.96 rounds to -120.0 and -119.94 to -119.9.
  a.level_series = {-150.0, NAN, -119.96, -119.94, inf};
  a.centroid_series = {1234.5, std::nullopt, 99.4};
  return a;
}

TEST(ReportJson, AnalysisKeysAndRoundings) {
  lab::Analysis a = sample_analysis();
  EXPECT_EQ(dump(a.to_json()),
            R"({"rate":48000,"seconds":2.0,"loudness":{"integrated_lufs":null,"sample_peak_dbfs":-3.14,)"
            R"("true_peak_dbtp":-3.0},"rms_db":{"hop_seconds":0.05,"values":[-120.0,-120.0,-120.0,-119.9,null]},)"
            R"("centroid_hz":{"hop_seconds":0.05,"values":[1235.0,null,99.0]},"notes":[]})");

  vorn_instrument_lab::analysis::NoteAnalysis measured;
  // 1.25 ms is an exact tie at one decimal and gives 1.3.
  measured.onset = vorn_instrument_lab::analysis::Onset{1.25, 3.04, 10.0, -6.006};
  measured.decay.drop_20db_ms = 100.5;
  measured.decay.t60_ms = 2000.4;
  measured.partials = {{261.6256, 1.00001234, -6.04, 0.0}, {523.25, 2.0, -20.06, -14.02}};
  // Only the first note carries measurements; the empty ones show that a missing onset becomes
  // null. Key 60.5 checks that nominal pitch follows fractional keys: 440 * 2^((60.5 - 69) / 12) =
  // 269.29 Hz.
  a.notes = {{{60, 0.8, 0, 1}, measured}, {{69, 1, 0.5, 0.25}, {}}, {{60.5, 1, 0, 1}, {}}};
  const Value json = a.to_json();
  EXPECT_EQ(dump(json["notes"][0]),
            R"({"key":60.0,"velocity":0.8,"start":0.0,"duration":1.0,"nominal_hz":261.63,)"
            R"("fundamental":{"hz":null,"cents":null},)"
            R"("onset":{"delay_ms":1.3,"attack_ms":3.0,"peak_ms":10.0,"peak_dbfs":-6.01},)"
            R"("decay":{"drop_20db_ms":101.0,"drop_40db_ms":null,"drop_60db_ms":null,"t60_ms":2000.0},)"
            R"("partials":[{"hz":261.63,"ratio":1.0,"level_dbfs":-6.0,"relative_db":0.0},)"
            R"({"hz":523.25,"ratio":2.0,"level_dbfs":-20.1,"relative_db":-14.0}]})");
  EXPECT_EQ(dump(json["notes"][1]["nominal_hz"]), "440.0");
  EXPECT_EQ(dump(json["notes"][1]["onset"]), "null");
  EXPECT_EQ(dump(json["notes"][2]["nominal_hz"]), "269.29");
}

TEST(ReportJson, RenderReportWithAndWithoutChain) {
  lab::Report report;
  report.analysis = sample_analysis();
  report.id = "glass";
  report.name = "Glass";
  report.bus = 3;
  report.refused_notes = 1;
  report.reverb = 0.25;
  report.cost_units = 7;
  report.builtin = true;
  report.family = vorn_instrument::compile::Kind::Organ;
  const Value json = report.to_json();
  EXPECT_EQ(dump(json["definition"]),
            R"({"id":"glass","name":"Glass","family":"tonewheel","builtin":true,)"
            R"("cost":{"units":7,"budget":48,"ns_per_voice_sample":43.75}})");
  // The raw string's j delimiter is needed because the tap text contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(dump(json["render"]),
            R"({"engine":"vorn_audio_render::Renderer, built-in voice on its bus",)"
            R"j("tap":"recording (after bus processing and room, before the master strip)",)j"
            R"("bus":3,"reverb":0.25,"refused_notes":1})");
  // Without a chain the key stays, holding null, so the object still has four members.
  EXPECT_EQ(dump(json["chain"]), "null");
  EXPECT_EQ(json.size(), 4u);
  // Keys keep insertion order; sorted by name, "analysis" would come first.
  EXPECT_EQ(json.begin().key(), "definition");
  EXPECT_EQ(json["analysis"], report.analysis.to_json());

  report.builtin = false;
  report.cost_units = 0;
  lab::ChainReport chain;
  chain.cost = 3;
  vorn_instrument::chain::FieldInfo field;
  field.field = vorn_instrument::chain::Field::Environment;
  field.description = "A room.";
  field.words = {"warm", "near"};
  field.x = 0.25;
  chain.fields = {field};
  vorn_instrument::chain::ParameterState p;
  p.id = "room.mix";
  p.unit = "%";
  p.min = 0;
  p.max = inf;
  p.default_value = 0.12345649;
  p.value = NAN;
  p.mapped = true;
  chain.parameters = {p};
  report.chain = chain;
  const Value custom = report.to_json();
  // The time is 6.25 ns a unit: 7 units gave 43.75 above, and 0 gives 0.0.
  EXPECT_EQ(dump(custom["definition"]["cost"]), R"({"units":0,"budget":48,"ns_per_voice_sample":0.0})");
  EXPECT_EQ(custom["render"]["engine"], "vorn_audio_render::Renderer, custom plan on a custom bus");
  EXPECT_EQ(dump(custom["chain"]),
            R"({"cost":{"units":3,"budget":160,"ns_per_bus_sample":18.75},)"
            R"("fields":[{"field":"environment","name":null,"character":null,"description":"A room.",)"
            R"("words":["warm","near"],"axes":{"x":0.25,"y":0.5}}],)"
            R"("parameters":[{"id":"room.mix","unit":"%","min":0.0,"max":null,"default":0.123456,)"
            R"("value":null,"mapped":true,"overridden":false}]})");
  // An empty chain still writes its lists as [], unlike an absent one.
  EXPECT_EQ(dump(lab::ChainReport{}.to_json()),
            R"({"cost":{"units":0,"budget":160,"ns_per_bus_sample":0.0},"fields":[],"parameters":[]})");
}

}  // namespace
