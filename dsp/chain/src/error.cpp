/*
 * Turns a ChainError into text in two forms: a sentence for users and a compact variant name with
 * its fields for diagnostics. Both switch on the code and read only the fields that belong to it,
 * so a field left at its default never reaches the output. Limits held in named constants are
 * inserted from error.h, while the sample rates, oversampling factors and key spacing are written
 * out here and need editing by hand.
 */
#include "dsp/chain/src/error.h"

namespace vorn_dsp::chain {

namespace {

// Returns a std::string, which lets the literals around it be joined with +.
std::string n(std::uint32_t v) { return std::to_string(v); }

}  // namespace

std::string message(const ChainError& e) {
  using C = ChainError::Code;
  switch (e.code) {
    case C::Rate: return "chains run at 8-384 kHz";
    case C::TooManyBlocks: return "a chain holds at most " + n(max_blocks) + " blocks";
    case C::TooManyBands: return "an EQ holds 1-" + n(max_bands) + " bands";
    // Block and parameter numbers are printed as stored, with no shift to counting from one.
    case C::Values: return "block " + n(e.block) + " has the wrong number of values";
    case C::Range: return "block " + n(e.block) + " parameter " + n(e.param) + " is not finite or out of range";
    case C::KeyTrack: return "key track " + n(e.track) + " is not below " + n(key_tracks);
    case C::KeyTracks: return "a chain listens to at most one track key";
    case C::Strings:
      return "a string resonance holds 1-" + n(max_strings) + " strings on keys " + n(lowest_string_key) + "-" +
             n(highest_string_key) + ", every 1 or 2 keys";
    case C::UnknownParam: return "unknown parameter";
    case C::Oversampling: return "oversampling is 1, 2 or 4";
    case C::Impulse:
    // Copies the viewed text, so the returned sentence does not depend on the error object.
    case C::Option: return std::string(e.text);
    case C::KeyCycle:
      return "bus " + n(e.bus) + " is keyed by track " + n(e.track) + ", which plays through bus " + n(e.bus) +
             " (directly or through other keyed buses): a sidechain cycle";
    case C::Dsp: return std::string(vorn_dsp::message(e.dsp));
  }
  // Reached only when the code holds a value outside the enumeration.
  return "unknown chain error";
}

std::string debug_string(const ChainError& e) {
  using C = ChainError::Code;
  switch (e.code) {
    case C::Rate: return "Rate";
    case C::TooManyBlocks: return "TooManyBlocks";
    case C::TooManyBands: return "TooManyBands";
    case C::Values: return "Values { block: " + n(e.block) + " }";
    case C::Range: return "Range { block: " + n(e.block) + ", param: " + n(e.param) + " }";
    case C::KeyTrack: return "KeyTrack(" + n(e.track) + ")";
    case C::KeyTracks: return "KeyTracks";
    case C::Strings: return "Strings";
    case C::UnknownParam: return "UnknownParam";
    case C::Oversampling: return "Oversampling";
    // The text is put between quotes as it stands, without escaping.
    case C::Impulse: return "Impulse(\"" + std::string(e.text) + "\")";
    case C::Option: return "Option(\"" + std::string(e.text) + "\")";
    case C::KeyCycle: return "KeyCycle { bus: " + n(e.bus) + ", track: " + n(e.track) + " }";
    case C::Dsp: return "Dsp(" + std::string(vorn_dsp::debug_name(e.dsp)) + ")";
  }
  return "Unknown";
}

}  // namespace vorn_dsp::chain
