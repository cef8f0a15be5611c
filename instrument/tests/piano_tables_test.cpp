/*
 * Tests the piano tables from JSON document to shared instance: the reader for versions 1 and 2,
 * the packed form that is built in, the Python generator and checker, and the once-per-process
 * cell behind prepare() and get(). Reader tests start from a valid document, change one thing and
 * compare the message. The bundled set is read from the document and unpacked from words, and the
 * two results must agree bit for bit. Tests that depend on the state of the shared cell run in
 * child processes, since a filled or failed cell stays that way.
 */
#include "instrument/src/piano_tables/tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/piano_tables/packed.h"

namespace {

namespace pt = vorn_instrument::piano_tables;
using Value = vorn_base::json::Value;

// One version 2 key of every member.
const char* const full_key = R"({"midi":60,"role":"fitted",
  "partials":[[261.6,-20,3,[0,5,1,0.1],[0.2,9,0.4],[-0.2,6,0.8]]],
  "body":[[120,-40,0,[0,0.3,1]]],
  "excitation":[1,2,1,0.001,2,3],
  "knock":{"pulse_s":0.001,"pulse_exponent":1,"slope_db":-3,"modes":[[50,-40,0.5,-1]],"noise":[[1000,-43,0.2]],
           "velocity_law":{"modes":[[1,0]]}},
  "image":{"partials":[[[0,0,-3,0.1]]],"knock_modes":[[0,0,0,0]],"knock_noise":[[0,0,0.5]],"knock_lag_s":0.001},
  "longitudinal":{"modes":[[1200,20,0.1]],"spread_hz":20,"left_db":0,"right_db":0},
  "arrival":{"f0":261.6,"b":0.0004,"board":0.5},
  "damper":{"damped":true,"delay_s":0.005,"landing_s":0.014,"partials":[4],"body":[1],"buzz":0,"thump_db":-40,
            "thump_pulse_s":0.005},
  "voicing":[[-1,1]],"strip":[[1,2,3,4],5,6,7,8,9,10,11,12,13,14,15,16],"strip_contact":[],
  "voicing_contact":[0.1,0.2],"rise_s":0.008,"delay_s":0.0017,"velocity_curve_db":0,"decay_velocity_oct":-0.2})";

// A version 1 key of only the members version 1 knows.
const char* const v1_key = R"({"midi":21,"role":"law","partials":[[27.5,-20,0,[0,20,1]]],"body":[],
  "hammer":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]],"voicing":[[1,2]],"strip":[],"strip_contact":[],
  "voicing_contact":[],"rise_s":0.01,"velocity_curve_db":0,"decay_velocity_oct":0})";

// Wraps one key in a document of the chosen version. The parse results are dereferenced unchecked,
// so the key text must be valid JSON.
Value document(int version, const char* key) {
  Value d = *vorn_base::json::parse(R"({"format":"vorn.piano-tables/2","reference_velocity":0.5625,"keys":[]})");
  d["format"] = version == 2 ? "vorn.piano-tables/2" : "vorn.piano-tables/1";
  d["keys"].push_back(*vorn_base::json::parse(key));
  return d;
}

// Folds both outcomes into one string, so a table of cases can expect "(loads)" just as it expects
// a message.
std::string error_of(const Value& d) {
  const auto t = pt::from_json(d);
  return t ? std::string("(loads)") : t.error();
}

TEST(PianoTablesReader, ReadsEveryMemberOfAKey) {
  const auto t = pt::from_json(document(2, full_key));
  ASSERT_TRUE(t) << t.error();
  const auto* k = t->key(60);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->partials.size(), 1u);
  // A partial is hz, level and velocity followed by one list for each string, so six fields make
  // three strings.
  EXPECT_EQ(k->partials[0].strings.size(), 3u);
  EXPECT_EQ(k->partials[0].strings[0].phase, 0.1f);
  EXPECT_EQ(k->partials[0].strings[1].phase, 0.0f);  // three numbers: no phase
  // The six numbers are slope, bright, power, contact_s, contact_exponent and rolloff, so 0.001 is
  // the fourth and 3 the last.
  EXPECT_EQ(k->excitation.contact_s, 0.001f);
  EXPECT_EQ(k->excitation.rolloff, 3.0f);
  EXPECT_EQ(k->knock.modes[0].polarity, -1.0f);
  // The noise entry has just three numbers and gets polarity 1 without asking; the mode above
  // gives -1 as its fourth.
  EXPECT_EQ(k->knock.noise[0].polarity, 1.0f);
  EXPECT_EQ(k->knock.mode_laws.size(), 1u);
  // The velocity law names modes alone, so the noise side stays empty instead of being filled with
  // defaults.
  EXPECT_TRUE(k->knock.noise_laws.empty());
  EXPECT_EQ(k->image.partials[0].count, 1);  // one pan for all three modes
  EXPECT_EQ(k->strip.size(), 16u);           // one level of nesting flattened
  EXPECT_EQ(k->strip[3], 4.0f);
  EXPECT_EQ(k->voicing_contact, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(k->delay_s, 0.0017f);
  EXPECT_EQ(k->arrival.b, 0.0004f);
  EXPECT_TRUE(k->damper.damped);
  EXPECT_EQ(t->reference_velocity(), 0.5625f);
}

TEST(PianoTablesReader, VersionOneDocuments) {
  EXPECT_EQ(error_of(document(1, v1_key)), "(loads)");
  Value d = document(1, v1_key);
  // A null member counts as absent, so it doesn't trip the version test that a real knock would.
  d["keys"][0]["knock"] = nullptr;
  EXPECT_EQ(error_of(d), "(loads)");
  d = document(1, v1_key);
  // Index 3 is the partial's first string. The fourth number in it is a phase, which version 1
  // doesn't have.
  d["keys"][0]["partials"][0][3] = Value::array({0, 20, 1, 0.5});
  EXPECT_EQ(error_of(d), "mode is not [detune, t60, gain] (version 2: and phase)");
  // Each row pairs a member that came with version 2 and the words used for it in the message.
  const char* const later[][2] = {{"delay_s", "a string delay"}, {"excitation", "an excitation"},
                                  {"knock", "a knock"},          {"image", "an image"},
                                  {"longitudinal", "a longitudinal motion"}, {"arrival", "an arrival"},
                                  {"damper", "a damper"}};
  for (const auto& [member, what] : later) {
    d = document(1, v1_key);
    // Zero is the wrong shape for most of these members, yet the message is about the version: the
    // presence of the member is refused before its content is looked at.
    d["keys"][0][member] = 0;
    EXPECT_EQ(error_of(d), std::string("key 21: ") + what + " in a version 1 file") << member;
  }
  d = document(1, v1_key);
  // Hammer rows go with partials one to one, so copying the row leaves two rows for a single
  // partial.
  d["keys"][0]["hammer"].push_back(d["keys"][0]["hammer"][0]);
  EXPECT_EQ(error_of(d), "key 21: hammer has 2 rows for 1 partials");
  d = document(1, v1_key);
  // One gain fewer leaves 15 where a row needs 16.
  d["keys"][0]["hammer"][0].erase(0);
  EXPECT_EQ(error_of(d), "key 21: a hammer row is not 16 gains");
}

TEST(PianoTablesReader, DocumentMessages) {
  // Messages come from two stages. The reader reports shapes and types in its own words, often
  // with the key number; values that read well but break a range or a relation between members get
  // the general "tables refused" text from the later validation of the whole set.
  struct Case {
    std::function<void(Value&)> edit;
    std::string message;
  };
  // The return type is spelled out because a plain lambda would return a copy, and the edits would
  // then miss the document.
  const auto key = [](Value& d) -> Value& { return d["keys"][0]; };
  // Some cases turn on small differences. A midi of 60.0 is refused, as only integers count. An
  // arrival with f0 at 0 loads whatever b is, but f0 = 3 is refused. Two pans have a valid shape,
  // yet are refused for a partial with three strings. Lists are flattened by one level:
  // [[1],2,3,4] inside strip is one level too deep, and [[0.1,0.2],0.3] makes three contact values
  // where two are accepted. Null or absent works for delay_s, but rise_s must be present.
  const Case cases[] = {
      {[](Value& d) { d["format"] = "vorn.piano-tables/3"; }, "not vorn.piano-tables/2 (or vorn.piano-tables/1)"},
      {[](Value& d) { d["format"] = "vorn.piano-tables/2 "; }, "not vorn.piano-tables/2 (or vorn.piano-tables/1)"},
      {[](Value& d) { d["format"] = 2; }, "not vorn.piano-tables/2 (or vorn.piano-tables/1)"},
      {[](Value& d) { d["reference_velocity"] = "x"; }, "reference_velocity: not a number"},
      {[](Value& d) { d["reference_velocity"] = 1.5; }, "tables refused: voice parameters must be finite"},
      {[](Value& d) { d["keys"] = Value::object(); }, "no keys"},
      {[&](Value& d) { key(d)["midi"] = 60.0; }, "key without midi"},
      {[&](Value& d) { key(d)["midi"] = -1; }, "key without midi"},
      {[&](Value& d) { key(d)["midi"] = 128; }, "key without midi"},
      {[&](Value& d) { d["keys"][0] = 5; }, "key without midi"},
      {[&](Value& d) { d["keys"].push_back(d["keys"][0]); }, "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d).erase("partials"); }, "key without partials"},
      {[&](Value& d) { key(d)["body"] = 1; }, "body is not a list"},
      {[&](Value& d) { key(d)["partials"][0] = 1; }, "partial is not a list"},
      {[&](Value& d) { key(d)["partials"][0] = Value::array({1, 2, 3}); }, "key 60: a partial has 3 fields"},
      {[&](Value& d) { key(d)["partials"][0] = Value::array({1, 2, 3, 4, 5, 6, 7}); }, "key 60: a partial has 7 fields"},
      {[&](Value& d) { key(d)["partials"][0][0] = "a"; }, "hz: not a number"},
      {[&](Value& d) { key(d)["partials"][0][3][1] = nullptr; }, "t60: not a number"},
      {[&](Value& d) { key(d)["partials"][0][3][1] = 1e300; }, "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d)["excitation"] = Value::array({1, 2, 3, 4}); },
       "excitation is not [slope, bright, power] or [slope, bright, power, contact_s, contact_exponent, rolloff]"},
      {[&](Value& d) { key(d)["excitation"][3] = "x"; }, "contact_s: not a number"},
      {[&](Value& d) { key(d)["knock"].erase("slope_db"); }, "knock slope_db: not a number"},
      {[&](Value& d) { key(d)["knock"]["noise"] = 1; }, "key 60: knock noise is not a list"},
      {[&](Value& d) { key(d)["knock"]["noise"][0].push_back(1); },
       "key 60: a knock noise entry is not [hz, level_db, t60_s] (a mode: and polarity)"},
      {[&](Value& d) { key(d)["knock"]["modes"][0][3] = 0.5; }, "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d)["knock"]["velocity_law"]["noise"] = 1; }, "key 60: knock velocity_law noise is not a list"},
      {[&](Value& d) { key(d)["knock"]["velocity_law"]["modes"][0].push_back(1); },
       "key 60: a knock velocity_law modes entry is not [s, q]"},
      {[&](Value& d) { key(d)["image"]["body"] = 1; }, "key 60: image body is not a list"},
      {[&](Value& d) { key(d)["image"]["partials"][0] = Value::array(); }, "key 60: an image partials entry is not 1-3 pans"},
      {[&](Value& d) { key(d)["image"]["partials"][0][0].erase(0); }, "key 60: an image partials entry is not 4 numbers"},
      {[&](Value& d) { key(d)["image"]["partials"][0].push_back(key(d)["image"]["partials"][0][0]); },
       "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d)["image"]["knock_noise"][0].push_back(1); }, "key 60: an image knock_noise entry is not 3 numbers"},
      {[&](Value& d) { key(d)["longitudinal"]["modes"] = 1; }, "key 60: longitudinal modes is not a list"},
      {[&](Value& d) { key(d)["longitudinal"]["modes"][0].push_back(1); }, "key 60: a longitudinal mode is not 3 numbers"},
      {[&](Value& d) { key(d)["arrival"] = *vorn_base::json::parse(R"({"f0":0,"b":5,"board":0})"); }, "(loads)"},
      {[&](Value& d) { key(d)["arrival"]["f0"] = 3; }, "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d)["damper"]["damped"] = 1; }, "key 60: damper damped is not true or false"},
      {[&](Value& d) { key(d)["damper"]["body"] = 1; }, "key 60: damper body is not a list"},
      {[&](Value& d) { key(d)["damper"]["damped"] = false; }, "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d)["damper"]["landing_s"] = 0; }, "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d)["hammer"] = 1; }, "key 60: hammer is not a list"},
      {[&](Value& d) { key(d)["voicing"] = 1; }, "key 60: voicing is not a list"},
      {[&](Value& d) { key(d)["voicing"][0].push_back(1); }, "key 60: a voicing row is not [softer, harder]"},
      {[&](Value& d) { key(d)["strip_contact"] = 1; }, "key 60: strip_contact is not a list"},
      {[&](Value& d) { key(d)["strip"][0] = *vorn_base::json::parse("[[1],2,3,4]"); }, "strip: not a number"},
      {[&](Value& d) { key(d)["voicing_contact"] = *vorn_base::json::parse("[[0.1,0.2],0.3]"); },
       "tables refused: voice parameters must be finite"},
      {[&](Value& d) { key(d).erase("rise_s"); }, "rise_s: not a number"},
      {[&](Value& d) { key(d)["delay_s"] = nullptr; key(d)["decay_velocity_oct"] = nullptr; }, "(loads)"},
      {[&](Value& d) { key(d).erase("velocity_curve_db"); }, "velocity_curve_db: not a number"},
      {[&](Value& d) { key(d)["role"] = 3; }, "(loads)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Rebuilt for each case, so edits never add up.
    Value d = document(2, full_key);
    cases[i].edit(d);
    EXPECT_EQ(error_of(d), cases[i].message) << "case " << i << ": " << vorn_base::json::dump(d["keys"]);
  }
}

TEST(PianoTablesReader, ThreeExcitationValuesAndMixedStripAndEmptyKeys) {
  Value d = document(2, full_key);
  // The short form with three numbers is allowed; the three contact values it leaves out become 0,
  // as checked below.
  d["keys"][0]["excitation"] = Value::array({1, 2, 3});
  d["keys"][0]["strip"] = Value::array();
  // A one-number list beside a bare number flattens to two values, which is an accepted length.
  d["keys"][0]["voicing_contact"] = *vorn_base::json::parse("[[0.1],0.2]");
  const auto t = pt::from_json(d);
  ASSERT_TRUE(t) << t.error();
  const auto& k = *t->key(60);
  EXPECT_EQ(k.excitation.contact_s, 0.0f);
  EXPECT_EQ(k.excitation.contact_exponent, 0.0f);
  EXPECT_EQ(k.excitation.rolloff, 0.0f);
  EXPECT_EQ(k.excitation.bright_power, 3.0f);
  EXPECT_EQ(k.voicing_contact.size(), 2u);  // a one-number list and a number

  // An empty list is a valid set without keys. That differs from a "keys" that isn't a list, which
  // is refused with "no keys".
  d["keys"] = Value::array();
  const auto empty = pt::from_json(d);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys().empty());
}

TEST(PianoTablesReader, NumbersOutsideTheFloatRangeAreRefusedNotConverted) {
  // A null pointer stands for a member that isn't there and gives the same message as a value of
  // the wrong type.
  EXPECT_EQ(pt::f(nullptr, "x").error(), "x: not a number");
  // A float ends near 3.4e38. Converting a double beyond that is undefined in C++, so the reader
  // returns an infinity of the right sign and leaves the refusal to the validation. The text "1"
  // is not turned into a number.
  const Value big = 1e300, small = -1e300, text = "1";
  EXPECT_TRUE(std::isinf(*pt::f(&big, "x")));
  EXPECT_TRUE(std::isinf(*pt::f(&small, "x")));
  EXPECT_EQ(pt::f(&text, "x").error(), "x: not a number");
}

// Reads in binary mode so that the comparisons see the exact bytes. A file that can't be opened
// gives an empty string and no error here.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VornGrand, BundledDocumentIsTheCommittedFileAndLoads) {
  const auto bytes = pt::bundled();
  // Compares bytes, not parsed values, so even a change of spacing in the committed file shows up
  // until the bundled copy is rebuilt.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), slurp(VORN_GRAND_JSON));
  const auto t = pt::from_json(*vorn_base::json::parse(slurp(VORN_GRAND_JSON)));
  ASSERT_TRUE(t) << t.error();
  // The 88 keys run from 21 to 108 inclusive: 108 - 21 + 1 = 88.
  EXPECT_EQ(t->keys().size(), 88u);
  EXPECT_EQ(t->keys().front().midi, 21);
  EXPECT_EQ(t->keys().back().midi, 108);
  EXPECT_EQ(t->reference_velocity(), 0.5625f);
}

// The command goes through the shell, which is what makes the redirections below work. Zero means
// that it ran and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

TEST(VornGrand, GeneratorRerunsByteForByteAndTheCheckerPasses) {
  const std::string tools = VORN_PIANO_TOOLS;
  // The new copy goes to the build directory, so a run never touches the committed document.
  const std::string out = std::string(VORN_TEST_BINARY_DIR) + "/vorn-grand.regenerated.json";
  // Asserted, because after a failed run the output would be partial and the comparison below
  // would only mislead.
  ASSERT_EQ(run("/usr/bin/python3 " + tools + "/generate.py > " + out), 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short hint and not two whole
  // documents.
  EXPECT_TRUE(slurp(out.c_str()) == slurp(VORN_GRAND_JSON)) << "rerun tools/piano_tables/generate.py";
  EXPECT_EQ(run("/usr/bin/python3 " + tools + "/check.py " + VORN_GRAND_JSON), 0);

  // The checker notices a range broken and the coverage changed.
  Value d = *vorn_base::json::parse(slurp(VORN_GRAND_JSON));
  // Reaches the gain of the first string: key, partial, string at index 3, third number.
  d["keys"][5]["partials"][0][3][2] = -1;
  d["keys"][75]["damper"]["damped"] = true;  // key 96
  const std::string broken = std::string(VORN_TEST_BINARY_DIR) + "/vorn-grand.broken.json";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the checker opens it.
  std::ofstream(broken) << vorn_base::json::dump(d);
  EXPECT_NE(run("/usr/bin/python3 " + tools + "/check.py " + broken + " > /dev/null"), 0);
}

// Bit equality of two table sets, field by field, written apart from the
// packing so that a field the packing forgot shows here.
namespace same {
using namespace vorn_dsp::resonator_piano;
// Compares bits and not values: 0.0 and -0.0 count as different, and a NaN equals another with the
// same bits. An ordinary == would get both of these the other way round.
bool eq(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
bool eq(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
// Looks up the element comparison among the overloads declared above it, so it handles arrays of
// floats or doubles and arrays of those.
template <typename T, std::size_t N>
bool eq(const std::array<T, N>& a, const std::array<T, N>& b) {
  for (std::size_t i = 0; i < N; ++i)
    if (!eq(a[i], b[i])) return false;
  return true;
}
bool eq(const String& a, const String& b) {
  return eq(a.detune, b.detune) && eq(a.t60, b.t60) && eq(a.gain, b.gain) && eq(a.phase, b.phase);
}
// Declared ahead of its body because Partial and Key compare vectors before the template is
// defined.
template <typename T>
bool eq(const std::vector<T>& a, const std::vector<T>& b);
// These overloads must be visible before the vector template's body. The types live in another
// namespace, so argument-dependent lookup would not find comparisons declared later in this one.
bool eq(const Key& a, const Key& b);
bool eq(const Derived& a, const Derived& b);
bool eq(const Partial& a, const Partial& b) {
  return eq(a.hz, b.hz) && eq(a.level_db, b.level_db) && eq(a.velocity_db, b.velocity_db) && eq(a.strings, b.strings);
}
bool eq(const KnockEntry& a, const KnockEntry& b) {
  return eq(a.hz, b.hz) && eq(a.level_db, b.level_db) && eq(a.t60_s, b.t60_s) && eq(a.polarity, b.polarity);
}
bool eq(const VelocityLaw& a, const VelocityLaw& b) { return eq(a.s, b.s) && eq(a.q, b.q); }
bool eq(const Pan& a, const Pan& b) {
  return eq(a.left_db, b.left_db) && eq(a.left_phase, b.left_phase) && eq(a.right_db, b.right_db) &&
         eq(a.right_phase, b.right_phase);
}
// All three entries are compared whatever the count says, so packing has to restore the unused
// ones as well.
bool eq(const PartialPan& a, const PartialPan& b) {
  return a.count == b.count && eq(a.entries[0], b.entries[0]) && eq(a.entries[1], b.entries[1]) &&
         eq(a.entries[2], b.entries[2]);
}
bool eq(const BandPan& a, const BandPan& b) {
  return eq(a.left_db, b.left_db) && eq(a.right_db, b.right_db) && eq(a.correlation, b.correlation);
}
bool eq(const LongitudinalMode& a, const LongitudinalMode& b) {
  return eq(a.hz, b.hz) && eq(a.level_db, b.level_db) && eq(a.t60_s, b.t60_s);
}
template <typename T>
bool eq(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes are compared first; the loop indexes both vectors by the length of the first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!eq(a[i], b[i])) return false;
  return true;
}
// Every field has to be listed by hand. A field added to Key must be added here too, or a packing
// that drops it will still compare as equal.
bool eq(const Key& a, const Key& b) {
  const auto &ka = a.knock, &kb = b.knock;
  const auto &ia = a.image, &ib = b.image;
  const auto &da = a.damper, &db = b.damper;
  const auto &ea = a.excitation, &eb = b.excitation;
  return a.midi == b.midi && eq(a.partials, b.partials) && eq(a.body, b.body) && eq(a.hammer, b.hammer) &&
         eq(a.voicing, b.voicing) && eq(a.strip, b.strip) && eq(a.strip_contact, b.strip_contact) &&
         eq(a.voicing_contact, b.voicing_contact) && eq(ka.modes, kb.modes) && eq(ka.noise, kb.noise) &&
         eq(ka.mode_laws, kb.mode_laws) && eq(ka.noise_laws, kb.noise_laws) && eq(ka.pulse_s, kb.pulse_s) &&
         eq(ka.pulse_exponent, kb.pulse_exponent) && eq(ka.slope_db, kb.slope_db) && eq(ia.partials, ib.partials) &&
         eq(ia.body, ib.body) && eq(ia.knock_modes, ib.knock_modes) && eq(ia.knock_noise, ib.knock_noise) &&
         eq(ia.knock_lag_s, ib.knock_lag_s) && eq(a.longitudinal, b.longitudinal) && eq(a.spread_hz, b.spread_hz) &&
         eq(a.left_db, b.left_db) && eq(a.right_db, b.right_db) && da.damped == db.damped &&
         eq(da.partial_rates, db.partial_rates) && eq(da.body_rates, db.body_rates) && eq(da.delay_s, db.delay_s) &&
         eq(da.landing_s, db.landing_s) && eq(da.buzz, db.buzz) && eq(da.thump_db, db.thump_db) &&
         eq(da.thump_pulse_s, db.thump_pulse_s) && eq(ea.slope_db, eb.slope_db) && eq(ea.bright_db, eb.bright_db) &&
         eq(ea.bright_power, eb.bright_power) && eq(ea.contact_s, eb.contact_s) &&
         eq(ea.contact_exponent, eb.contact_exponent) && eq(ea.rolloff, eb.rolloff) && eq(a.rise_s, b.rise_s) &&
         eq(a.delay_s, b.delay_s) && eq(a.velocity_curve_db, b.velocity_curve_db) &&
         eq(a.decay_velocity_oct, b.decay_velocity_oct) && eq(a.arrival.f0, b.arrival.f0) &&
         eq(a.arrival.b, b.arrival.b) && eq(a.arrival.board, b.arrival.board);
}
// Derived values are compared as well, so unpacking must arrive at the same computed results as
// reading the document and not merely at the same input.
bool eq(const Derived& a, const Derived& b) {
  return eq(a.longitudinal_weight, b.longitudinal_weight) && eq(a.arrival, b.arrival) &&
         eq(a.rise_scale, b.rise_scale) && eq(a.phase, b.phase) && eq(a.image, b.image) &&
         eq(a.knock_mode_image, b.knock_mode_image) && eq(a.knock_noise_image, b.knock_noise_image) &&
         eq(a.energy, b.energy);
}
bool eq(const Tables& a, const Tables& b) {
  // Covers all 128 note numbers, including those without a key, so a lookup that finds a key for
  // an unmapped note is caught too.
  for (int m = 0; m < 128; ++m)
    if (a.index_of(static_cast<std::uint8_t>(m)) != b.index_of(static_cast<std::uint8_t>(m))) return false;
  return eq(a.reference_velocity(), b.reference_velocity()) && eq(a.keys(), b.keys()) &&
         eq(a.derived(), b.derived());
}
}  // namespace same

TEST(VornGrand, PackedKeysAreTheDocumentsTablesBitForBit) {
  // One side comes from parsing the document, the other from the packed words, with nothing shared
  // between the two paths before the comparison.
  const auto read = pt::from_json(*vorn_base::json::parse(slurp(VORN_GRAND_JSON)));
  ASSERT_TRUE(read) << read.error();
  const auto bundled = pt::unpack(pt::bundled_keys());
  ASSERT_TRUE(bundled) << bundled.error();
  EXPECT_TRUE(same::eq(*bundled, *read));

  // Members the bundled set leaves out (a hammer, velocity laws) and a
  // version 1 key come back too.
  Value d = document(2, full_key);
  // The added key has a hammer and no version 2 members, while the first has velocity laws and no
  // hammer, so both the filled and the empty form of these members go through the packing. Its
  // note, 21, also comes after 60 in the list.
  d["keys"].push_back(*vorn_base::json::parse(v1_key));
  const auto full = pt::from_json(d);
  ASSERT_TRUE(full) << full.error();
  const auto again = pt::unpack(pt::pack(*full));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(same::eq(*again, *full));

  // A stream cut anywhere is refused, never read past its end.
  const auto words = pt::pack(*full);
  // The cuts are nothing at all, a single word, half the stream and all but the last word. The
  // last one matters most, as everything before the missing word is intact.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, words.size() / 2, words.size() - 1}) {
    EXPECT_FALSE(pt::unpack(std::span(words).first(n))) << n;
  }
}

// The shared cell fills once per process, so each of these runs in a child.
TEST(VornGrandDeathTest, GetIsEmptyBeforePrepareAndPrepareLoadsOnce) {
  // In this style the child starts the test binary afresh instead of forking the running process,
  // so its shared cell is empty no matter which tests ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Clears the variable first so that a lab file set outside can't replace the bundled set. Before
  // prepare(), get() returns null; afterwards both give the same pointer, and a second prepare()
  // doesn't make a new set. Checks in the child are gathered in one bool and passed back as the
  // exit code, because gtest expectations that fail there would not reach the parent.
  EXPECT_EXIT(
      {
        unsetenv("VORN_GRAND_LAB_TABLES");
        bool ok = pt::get("vorn-grand") == nullptr;
        const auto t = pt::prepare("vorn-grand");
        ok = ok && t && (*t)->keys().size() == 88 && pt::get("vorn-grand") == *t;
        const auto read = pt::from_json(*vorn_base::json::parse(slurp(VORN_GRAND_JSON)));
        ok = ok && read && same::eq(**t, *read);
        ok = ok && pt::prepare("vorn-grand").value() == *t && pt::get("upright") == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VornGrandDeathTest, AFailedLabFileIsRememberedWithoutFallingBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lab path is looked at on the first prepare() alone. Once that fails, the error is kept: a
  // good path set afterwards changes nothing, the second call returns the same message, and get()
  // stays null instead of offering the bundled set.
  EXPECT_EXIT(
      {
        setenv("VORN_GRAND_LAB_TABLES", "/nonexistent/grand.json", 1);
        const auto first = pt::prepare("vorn-grand");
        setenv("VORN_GRAND_LAB_TABLES", VORN_GRAND_JSON, 1);  // too late: nothing reloads
        const auto second = pt::prepare("vorn-grand");
        const bool ok = !first && first.error() == "/nonexistent/grand.json: No such file or directory" && !second &&
                        second.error() == first.error() && pt::get("vorn-grand") == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VornGrandDeathTest, ALabFileBreakingARangeRefusesTheTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test body again from the top and so writes the same file once more, with
  // the same content.
  const std::string path = std::string(VORN_TEST_BINARY_DIR) + "/lab-broken.json";
  Value d = document(2, full_key);
  // The number is readable, so this gets past the reader and is stopped by the range check, where
  // the valid key has 0.008.
  d["keys"][0]["rise_s"] = 0.9;
  std::ofstream(path) << vorn_base::json::dump(d);
  EXPECT_EXIT(
      {
        setenv("VORN_GRAND_LAB_TABLES", path.c_str(), 1);
        const auto t = pt::prepare("vorn-grand");
        std::exit(!t && t.error() == "tables refused: voice parameters must be finite" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VornGrand, UnknownIdsAreRefused) {
  // The message lists the ids that exist. get() has no way to report an error, so an unknown id
  // looks the same as a set that isn't prepared yet: null.
  EXPECT_EQ(pt::prepare("upright").error(), "unknown piano tables 'upright' (tables: vorn-grand)");
  EXPECT_EQ(pt::get("upright"), nullptr);
}

// Run under the tsan preset: every thread sees the one load.
TEST(VornGrand, ConcurrentFirstUseLoadsOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own slot alone, so the vector needs
  // no lock and never moves.
  std::vector<const pt::Tables*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, since the loop changes it while threads run. The early get()
    // may come before or after the load; its result is dropped, and the call is there to read the
    // cell while other threads fill it.
    threads.emplace_back([&, i] {
      (void)pt::get("vorn-grand");
      const auto t = pt::prepare("vorn-grand");
      seen[i] = t ? *t : nullptr;
      // After its own prepare() a thread must see the same set through get(). A mismatch is turned
      // into null, which the checks after the join report.
      if (pt::get("vorn-grand") != seen[i]) seen[i] = nullptr;
    });
  }
  // Joining first makes all slots visible to this thread and keeps the captured vector alive for
  // as long as the threads use it.
  for (auto& t : threads) t.join();
  // Without this, eight failed loads would pass the loop below, since all the pointers would be
  // equally null.
  ASSERT_NE(seen[0], nullptr);
  for (const auto* t : seen) EXPECT_EQ(t, seen[0]);
}

}  // namespace
