// The nine shipped chains: six taken from shipped characters (the units that
// belong on a strip, the character's loudness folded into a level the user
// can see, since no shipped chain carries a gain unit) and three master
// chains written out block by block. Built once; a failure is a fault of the
// shipped data.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "instrument/src/rack/document.h"
#include "instrument/src/rack/unit.h"

namespace vorn_instrument::rack {

namespace bj = vorn_base::json;

namespace {

// The master chains' blocks; their ids are their types.
constexpr std::string_view master_gentle = R"([
  {"type": "compressor", "detector": "rms", "threshold_db": -20, "ratio": 1.5, "knee_db": 8, "attack": 0.035,
   "release": 0.2, "key_highpass": 75, "range_db": 2, "makeup_db": 0}])";
// A plain JSON list that from_blocks parses when the chains are first built, so a typing slip here
// fails an invariant at that point and not at compile time. The list order becomes the order of
// the units in the chain.
constexpr std::string_view master_tape_glue = R"([
  {"type": "compressor", "detector": "rms", "threshold_db": -16, "ratio": 2, "knee_db": 9, "attack": 0.03,
   "release": 0.25, "makeup_db": 1},
  {"type": "tape", "wow": 0.04, "wow_rate": 0.5, "flutter": 0.015, "flutter_rate": 7, "drift": 0.2, "bump_db": 1,
   "bump_hz": 70, "hf_loss": 17000, "hiss_db": -120, "age": 0, "saturation_db": 9},
  {"type": "limiter", "ceiling_db": -1, "release": 0.06, "push_db": 1}])";
constexpr std::string_view master_clean_and_loud = R"([
  {"type": "compressor", "detector": "rms", "threshold_db": -14, "ratio": 1.8, "knee_db": 10, "attack": 0.03,
   "release": 0.3, "makeup_db": 0.5},
  {"type": "limiter", "ceiling_db": -1, "release": 0.08, "push_db": 3}])";

// A value a unit lacks counts as 0.
double read(const Unit& unit, std::string_view key) {
  // Band values sit under flat keys such as "bands.0.gain_db", so one lookup serves both a unit's
  // own parameters and those of its bands. Because a missing key gives 0 and no failure, a
  // misspelt key goes unnoticed here.
  const auto it = unit.values.find(key);
  return it == unit.values.end() ? 0.0 : it->second;
}

// Fetches the units of one shipped character as a list the caller owns. The names the caller then
// passes to by_id must be ids in that list.
std::vector<Unit> character_units(std::string_view id) {
  auto units = units_from_character(id);
  VORN_INVARIANT(units.has_value(), "a shipped character converts");
  return std::move(*units);
}

// Returns a copy, so a caller may change its unit without touching the list it came from. An
// unknown id fails the invariant, with the id itself as the message.
Unit by_id(const std::vector<Unit>& units, std::string_view id) {
  const auto it = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.id == id; });
  VORN_INVARIANT(it != units.end(), std::string(id).c_str());
  return *it;
}

// Turns one of the JSON texts above into units, in list order. Every step is checked by an
// invariant because the input is constant: a failure can only come from the text or from the rules
// it is read by.
std::vector<Unit> from_blocks(std::string_view text) {
  const auto blocks = bj::parse(text);
  VORN_INVARIANT(blocks.has_value() && bj::is_array(*blocks), "a shipped unit");
  std::vector<Unit> units;
  for (const Value& block : *blocks) {
    const auto type = bj::find_str(block, "type");
    VORN_INVARIANT(type.has_value(), "a shipped unit");
    // The units made so far are passed along, so a block without an id gets one that is still
    // free. The texts above repeat no type, which is why each id there equals its type; a second
    // block of one type would get another id.
    auto unit = Unit::from_block(block, fresh_id(*type, units));
    VORN_INVARIANT(unit.has_value(), "a shipped unit");
    units.push_back(std::move(*unit));
  }
  return units;
}

// Has no q because tone_eq gives both shelves the same one.
struct Shelf {
  double frequency;
  double gain_db;
};
struct Peak {
  double frequency;
  double q;
  double gain_db;
};

// Builds one element of an EQ's "bands" list. The shape is what eq_front_band later looks for to
// tie a band to its front knob, so it has to be spelt exactly as there.
Value band(std::string_view shape, double frequency, double q, double gain_db) {
  Value out = Value::object();
  out["shape"] = shape;
  out["frequency"] = frequency;
  out["q"] = q;
  out["gain_db"] = gain_db;
  return out;
}

// Shelves at q 0.7 around one peak.
Unit tone_eq(Shelf low, Peak peak, Shelf high) {
  Value block = Value::object();
  block["type"] = "eq";
  block["id"] = "tone";
  // All three front shapes are present, so eq_with_fronts adds nothing and the indices stay fixed:
  // 0 is the low shelf, 1 the peak, 2 the high shelf.
  Value bands = Value::array();
  bands.push_back(band("low_shelf", low.frequency, 0.7, low.gain_db));
  bands.push_back(band("peak", peak.frequency, peak.q, peak.gain_db));
  bands.push_back(band("high_shelf", high.frequency, 0.7, high.gain_db));
  block["bands"] = std::move(bands);
  auto unit = Unit::from_block(block);
  VORN_INVARIANT(unit.has_value(), "a shipped EQ");
  return std::move(*unit);
}

// All nine chains are made through here, so the closing true is the same for each of them.
ChainDocument document(std::string id, std::string name, std::string description, std::vector<Unit> units) {
  return ChainDocument{std::move(id), std::move(name), std::move(description), std::move(units), true};
}

// Each of the first four blocks picks units from a character by id, adjusts copies of them and
// lists them in the chain's own order. A unit left out of that list is dropped, so whatever it
// contributed has to be folded in beforehand.
std::vector<ChainDocument> build() {
  std::vector<ChainDocument> out;

  {
    const auto units = character_units("phased-seventies");
    const Unit loudness = by_id(units, "loudness");
    Unit preamp = by_id(units, "preamp");
    const Unit tone = by_id(units, "tone");
    const Unit phaser = by_id(units, "phaser");
    // Decibels add where gains multiply, so the sum does the work of both units: an output of -2
    // dB and a loudness of 3 dB become 1 dB. The loudness unit is then left out of the chain;
    // keeping it as well would apply its gain twice.
    preamp.values["output_db"] = read(preamp, "output_db") + read(loudness, "gain_db");
    // The source tone has its high shelf at band 1, but tone_eq puts it at band 2. The peak
    // between them is set to 0 dB, which changes nothing in the sound but gives the middle knob a
    // band to turn.
    Unit eq = tone_eq({read(tone, "bands.0.frequency"), read(tone, "bands.0.gain_db")}, {1000.0, 0.8, 0.0},
                      {read(tone, "bands.1.frequency"), read(tone, "bands.1.gain_db")});
    out.push_back(document("phased-seventies", "Phased seventies",
                           "A slow four-stage phaser after a little tube drive, the top rolled back.",
                           {preamp, phaser, std::move(eq)}));
  }
  {
    const auto units = character_units("worn-cassette");
    Unit glue = by_id(units, "glue");
    const Unit loudness = by_id(units, "loudness");
    Unit deck = by_id(units, "deck");
    const Unit record = by_id(units, "record");
    const Unit image = by_id(units, "image");
    glue.values["makeup_db"] = read(glue, "makeup_db") + read(loudness, "gain_db");
    // Takes 1.5 dB off the deck's bump and stops at 0, so it cannot turn into a cut: 2.5 dB
    // becomes 1 dB, and 1 dB becomes 0.
    deck.values["bump_db"] = std::max(read(deck, "bump_db") - 1.5, 0.0);
    out.push_back(document("worn-cassette", "Worn cassette",
                           "A cassette deck: tape drive, wow and flutter, the top worn off, a gentle glue. No hiss.",
                           {record, deck, glue, image}));
  }
  {
    const auto units = character_units("warm-tube-studio");
    Unit opto = by_id(units, "opto");
    const Unit loudness = by_id(units, "loudness");
    const Unit tone = by_id(units, "tone");
    const Unit preamp = by_id(units, "preamp");
    const Unit console = by_id(units, "console");
    // The loudness goes into the leveller's makeup gain here, as this is the unit whose level the
    // chain keeps in view.
    opto.values["makeup_db"] = read(opto, "makeup_db") + read(loudness, "gain_db");
    Unit eq = tone_eq({read(tone, "bands.0.frequency"), read(tone, "bands.0.gain_db")},
                      {read(tone, "bands.1.frequency"), read(tone, "bands.1.q"), read(tone, "bands.1.gain_db")},
                      {read(tone, "bands.2.frequency"), read(tone, "bands.2.gain_db")});
    out.push_back(document("warm-tube-studio", "Warm tube studio",
                           "A tube preamp, an opto leveller and a console's transformer: warm and held together.",
                           {preamp, opto, console, std::move(eq)}));
  }
  {
    // The character's plate is a general reverb; a strip gets the dedicated plate.
    const Unit reverb = by_id(character_units("seventies-plate"), "plate");
    Value block = Value::object();
    block["type"] = "plate";
    block["id"] = "plate";
    // Only these settings carry over from the general reverb; the others are left to the plate's
    // own defaults. A key the reverb lacks is written as 0, which overrides the plate's default
    // for it.
    for (const char* key : {"decay", "predelay", "damping", "damping_hz", "low_cut", "width", "mix"}) {
      block[key] = read(reverb, key);
    }
    auto plate = Unit::from_block(block);
    VORN_INVARIANT(plate.has_value(), "a shipped plate");
    out.push_back(document("seventies-plate", "Seventies plate", "A bright, dense plate with a short pre-delay.",
                           {std::move(*plate)}));
  }
  // This character and the next are taken whole, with no unit dropped and no level folded in.
  out.push_back(document("spring-tank", "Spring tank", "A three-spring tank: the drip and splash of an amp's reverb.",
                         character_units("spring-tank")));
  out.push_back(document("small-wood-room", "Small wood room", "A small, warm room close around the sound.",
                         character_units("small-wood-room")));
  out.push_back(document("master-gentle", "Master: gentle",
                         "Tames louder passages by up to 2 dB. Keeps the attack and adds no volume.",
                         from_blocks(master_gentle)));
  out.push_back(document("master-tape-glue", "Master: tape glue",
                         "For the master: a gentle bus compressor into tape, a transparent limiter last.",
                         from_blocks(master_tape_glue)));
  out.push_back(document("master-clean-and-loud", "Master: clean and loud",
                         "For the master: a slow gentle compressor and a limiter pushed for level.",
                         from_blocks(master_clean_and_loud)));
  return out;
}

}  // namespace

// The list is built on the first call, and later calls return the same one. Initialising a local
// static is thread-safe in C++, so threads that arrive together wait for a single build. The span
// points into that static list, so callers need not keep a copy.
std::span<const ChainDocument> shipped_chains() {
  static const std::vector<ChainDocument> list = build();
  return list;
}

}  // namespace vorn_instrument::rack
