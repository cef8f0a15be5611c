/*
 * Pins the text a rack unit's face shows: value texts, labels made from parameter keys, front
 * controls, Add menu membership and option choices. The early tests compare small tables of
 * literal expectations. The last one writes seeded random inputs to a file, runs a Python script
 * over it, and compares the answers line by line with results gathered in the same order. The two
 * hex helpers encode numbers and strings for that file, so both sides work from identical bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "instrument/src/rack/document.h"
#include "instrument/src/rack/faces.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument::rack;
using D = Display;

// Only the decibel display writes this sign; Percent and Plain expect the ASCII hyphen, as in "-1"
// and "-5 oct".
const std::string minus = "\u2212";

TEST(RackText, DisplayTexts) {
  struct Case {
    Display display;
    double value;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding is pinned per display. The Hz branch is chosen before rounding, so 999.6 reads "1000
  // Hz" while 1000 reads "1 kHz". Ms{1000} turns 0.0125 into 12.5 and the tie goes to the even 12,
  // but Percent takes -0.5 to "-1". Percent's first number reads 0 and its second reads 100: with
  // {30, -30}, 12 gives (12 - 30) / -60 = 0.3, so "30". Values that are not finite lose their
  // unit.
  const Case cases[] = {
      {{D::Hz{}}, 999.6, "1000 Hz"},
      {{D::Hz{}}, 1000, "1 kHz"},
      {{D::Hz{}}, 12500, "12.5 kHz"},
      {{D::Hz{}}, 62.5, "62.5 Hz"},
      {{D::Hz{}}, 99.996, "100 Hz"},
      {{D::Ms{1000}}, 0.0125, "12 ms"},
      {{D::Ms{1000}}, 0.004, "4 ms"},
      {{D::Ms{1000}}, 0.375, "375 ms"},
      {{D::Ms{1}}, 2.5, "2.5 ms"},
      {{D::Seconds{}}, 2.1, "2.1 s"},
      {{D::Seconds{}}, 2.0, "2 s"},
      {{D::Db{}}, 0.04, "0.0"},
      {{D::Db{}}, -0.04, "0.0"},
      {{D::Db{}}, -0.05, minus + "0.1"},
      {{D::Db{}}, 6, "+6.0"},
      {{D::Db{}}, -120, minus + "120.0"},
      {{D::Ratio{}}, 3, "3:1"},
      {{D::Ratio{}}, 1.55, "1.6:1"},
      {{D::Percent{30, -30}}, 12, "30"},
      {{D::Percent{0, 1}}, 1.3, "130"},
      {{D::Percent{0, 1}}, -0.004, "0"},
      {{D::Percent{0, 1}}, -0.005, "-1"},
      {{D::Percent{0, 18}}, 0.7, "4"},
      {{D::Plain{"bits"}}, 12, "12 bits"},
      {{D::Plain{""}}, 3, "3"},
      {{D::Plain{""}}, 0.707, "0.71"},
      {{D::Plain{"oct"}}, -5, "-5 oct"},
      {{D::Hz{}}, nan, "NaN"},
      {{D::Db{}}, inf, "inf"},
      {{D::Percent{0, 1}}, -inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.display.text(c.value), c.text) << c.value;
}

TEST(RackText, TrimAndWords) {
  EXPECT_EQ(trim(1, 2.0), "2");
  EXPECT_EQ(trim(1, 12.34), "12.3");
  EXPECT_EQ(trim(2, 0.25), "0.25");
  // Only zeros after the decimal point are dropped, so the zeros of 100 stay.
  EXPECT_EQ(trim(2, 100), "100");
  EXPECT_EQ(trim(0, 2.5), "2");  // ties to even
  EXPECT_EQ(trim(1, 0.25), "0.2");

  // A readable band number is shown counting from one, so "bands.0" becomes "Band 1", and a
  // leading plus is accepted. A lone plus, a negative or an overflowing number falls back to the
  // last part of the key. Repeated "_hz" endings all go, but a "_db" they uncover stays.
  const std::pair<const char*, const char*> labels[] = {
      {"bands.0.gain_db", "Band 1 gain"}, {"bands.2.q", "Band 3 q"},  {"sensitivity_db", "Sensitivity"},
      {"damping_hz", "Damping"},          {"wow_rate", "Wow rate"},   {"bump_db", "Bump"},
      {"bump_hz", "Bump"},                {"bands.x.gain_db", "Gain"}, {"_db", ""},
      {"bands.+1.q", "Band 2 q"},         {"bands.+.q", "Q"},         {"bands.-1.q", "Q"},
      {"bands.99999999999999999999.q", "Q"}, {"bands.3", "Band 4 "}, {"x_db_db_hz_hz", "X db db"},
      {"\xc3\x9f_rate", "SS rate"},
  };
  for (const auto& [key, label] : labels) EXPECT_EQ(words(key), label) << key;
}

TEST(RackFaces, FacesMenusAndChoices) {
  std::size_t menu = 0;
  for (const std::string_view type : unit_types) {
    const auto f = face(type);
    ASSERT_TRUE(f) << type;
    EXPECT_EQ(f->type, type);
    EXPECT_LE(f->fronts.size(), 4u);
    if (in_menu(type)) ++menu;
  }
  EXPECT_EQ(menu, 18u);
  // Lookup is exact: a change of case or a trailing space finds nothing.
  for (const char* type : {"EQ", "Eq", "", "trim", "gain ", "impulse"}) {
    EXPECT_FALSE(face(type)) << type;
    EXPECT_FALSE(in_menu(type)) << type;
  }
  for (const char* type : {"gain", "ensemble", "noise_floor", "transient", "motion", "dynamic_eq"}) {
    EXPECT_FALSE(in_menu(type)) << type;
  }
  EXPECT_EQ(face("reverb")->label, "Room reverb");
  EXPECT_EQ(face("envelope_filter")->label, "Envelope filter");
  const auto ensemble = face("ensemble")->fronts;
  const auto chorus = face("chorus")->fronts;
  ASSERT_EQ(ensemble.size(), chorus.size());
  // Ensemble shows the same front keys as chorus, although it is left out of the menu.
  for (std::size_t k = 0; k < chorus.size(); ++k) EXPECT_EQ(ensemble[k].key, chorus[k].key);
  // A front can replace the display its unit would give. By unit, tape's dBFS control would show
  // decibels and the filter's unitless q a percentage.
  EXPECT_EQ(face("tape")->fronts[0].display, (Display{D::Percent{30, -30}}));
  EXPECT_EQ(face("envelope_filter")->fronts[2].display, (Display{D::Plain{""}}));

  std::string rows;
  // Joining everything in unit_types order makes one string pin the order of types, options and
  // choices, and also the JSON kind of each choice: 1 is a number, "peak" a string, false a
  // boolean.
  for (const std::string_view type : unit_types) {
    for (const OptionChoices& row : option_choices(type)) {
      rows += std::string(type) + "." + std::string(row.option) + "=";
      for (const auto& choice : row.choices) rows += vorn_base::json::dump(choice) + ",";
      rows += " ";
    }
  }
  EXPECT_EQ(rows,
            "compressor.detector=\"peak\",\"rms\", saturation.curve=\"tape\",\"tube\",\"transformer\", "
            "saturation.oversampling=1,2,4, amp.cabinet=\"combo\",\"suitcase\",\"bass\",\"none\", "
            "crush.filter=\"none\",\"sampler\", phaser.stages=4,6,8, flanger.through_zero=false,true, "
            "envelope_filter.shape=\"lowpass\",\"bandpass\", spring.springs=2,3, ");
  EXPECT_TRUE(option_choices("reverb").empty());
}

TEST(RackText, DisplayForUnits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* unit;
    double min, max;
    Display display;
  };
  // A unitless range becomes a percentage of its larger absolute bound, so -0.9 to 0.5 uses 0.9,
  // and a NaN bound is passed over. Seconds show as milliseconds up to a maximum of 3 inclusive.
  // An unknown unit is dropped from the text.
  const Case cases[] = {
      {"", -0.9, 0.5, {D::Percent{0, 0.9}}}, {"", -2, nan, {D::Percent{0, 2}}}, {"%", 0, 2, {D::Plain{"%"}}},
      {"s", 0, 3, {D::Ms{1000}}},            {"s", 0, 3.5, {D::Seconds{}}},     {"Hz", 1, 2, {D::Hz{}}},
      {"ms", 1, 2, {D::Ms{1}}},              {"dBFS", 1, 2, {D::Db{}}},         {"dBTP", 1, 2, {D::Db{}}},
      {":1", 1, 2, {D::Ratio{}}},            {"/s", 1, 2, {D::Plain{"/s"}}},    {"oct", 1, 2, {D::Plain{"oct"}}},
      {"bits", 1, 2, {D::Plain{"bits"}}},    {"furlongs", 1, 2, {D::Plain{""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(display_for(c.unit, c.min, c.max), c.display) << c.unit;
}

// Passing the raw bits as 16 hex digits avoids any decimal rounding between the two programs.
std::string hex_bits(double v) {
  char out[20];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return out;
}

// Hex keeps spaces and multi-byte characters from disturbing the tab-separated lines.
std::string hex_text(std::string_view text) {
  std::string out;
  char pair[3];
  // Unsigned matters here: a negative char would widen to eight hex digits and overrun the two
  // that pair has room for.
  for (const unsigned char c : text) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

// The Python oracle judges 10,000 values per display, a generated table of
// keys and names, and every id made passes the id rule.
TEST(RackText, AgreesWithThePythonOracle) {
  const auto root = vorn_instrument::test::repo_root();
  const std::filesystem::path in = std::filesystem::path(VORN_TEST_BINARY_DIR) / "rack_text_oracle.in";
  const std::filesystem::path out = std::filesystem::path(VORN_TEST_BINARY_DIR) / "rack_text_oracle.out";

  struct Shown {
    const char* name;
    Display display;
    // The display's own numbers, repeated for the script; they must agree with the display beside
    // them.
    double a, b;
  };
  const Shown displays[] = {
      {"hz", {D::Hz{}}, 0, 0},
      {"seconds", {D::Seconds{}}, 0, 0},
      {"ms", {D::Ms{1000}}, 1000, 0},
      {"ms", {D::Ms{1}}, 1, 0},
      {"db", {D::Db{}}, 0, 0},
      {"ratio", {D::Ratio{}}, 0, 0},
      {"percent", {D::Percent{30, -30}}, 30, -30},
      {"percent", {D::Percent{0, 0.95}}, 0, 0.95},
      {"plain", {D::Plain{"bits"}}, 0, 0},
      {"plain", {D::Plain{""}}, 0, 0},
  };
  // The fixed seed repeats the same inputs on each run, so a reported case number can be found
  // again.
  std::mt19937_64 rng(4311);
  std::uniform_real_distribution<double> wide(-30000.0, 30000.0);
  std::uniform_real_distribution<double> unit(-2.0, 2.0);
  std::uniform_int_distribution<int> steps(-400000, 400000);
  // Holds one result per line written to the file, in the same order; the comparison below pairs
  // them by index alone.
  std::vector<std::string> ours;
  std::ofstream file(in);
  for (const Shown& shown : displays) {
    for (int i = 0; i < 10000; ++i) {
      double x = 0;
      switch (i % 4) {
        case 0: x = wide(rng); break;
        case 1: x = unit(rng); break;
        case 2: x = steps(rng) / 1000.0; break;  // many ties
        default: x = steps(rng) / 20000.0; break;
      }
      file << "text\t" << shown.name << "\t" << hex_bits(shown.a) << "\t" << hex_bits(shown.b) << "\t"
           << hex_text(std::get_if<D::Plain>(&shown.display.kind) ? std::get<D::Plain>(shown.display.kind).suffix : "")
           << "\t" << hex_bits(x) << "\n";
      ours.push_back(shown.display.text(x));
    }
  }
  // Multi-byte characters are whole pieces, so no joined text can contain a broken UTF-8 sequence.
  const std::vector<std::string> pieces = {
      "a",  "Z", "7",   "_",  ".",  "bands.", "_db", "_hz", " ",    "-", "!",  "\xc3\x9f", "\xc4\xb0",
      "\xce\xa3", "\xce\xb1", "\xd0\x96", "\xef\xac\x80", "\xc3\xa9", "\xc3\x89", "+", "0", "12", "\xf0\x9f\x8e\xb9",
  };
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    // Replaces the first text with a long one, to exercise the id rule on length.
    if (i == 0) text = std::string(100, 'Q');
    file << "words\t" << hex_text(text) << "\n";
    ours.push_back(words(text));
    file << "id\t" << hex_text(text) << "\n";
    ours.push_back(id_from_name(text));
    EXPECT_TRUE(valid_id(ours.back())) << ours.back();
  }
  // Closing flushes the buffered lines; without it the script could read a truncated file.
  file.close();
  const std::string command = "/usr/bin/python3 " + (root / "tools" / "rack_text_oracle.py").string() + " < " +
                              in.string() + " > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream expected_file(out);
  std::string expected;
  std::size_t index = 0, wrong = 0;
  while (std::getline(expected_file, expected)) {
    ASSERT_LT(index, ours.size());
    // Reports the first ten mismatches in detail, while wrong goes on counting the rest.
    if (ours[index] != expected && ++wrong <= 10) ADD_FAILURE() << "case #" << index << ": " << ours[index] << " vs " << expected;
    ++index;
  }
  // Catches a script that answered fewer lines than were asked.
  EXPECT_EQ(index, ours.size());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
