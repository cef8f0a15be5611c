/*
 * Pins the numbers and strings that stand for errors and instruments, so renumbering, reordering
 * or rewording one fails here. Errors are taken through status, name, text and stream output and
 * back from the status. Instrument ids are taken to their kind and back, and near misses must find
 * nothing.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/instrument.h"

using vorn_dsp::Error;
using vorn_dsp::instrument::Instrument;

TEST(Error, MessagesNamesAndNumbers) {
  // The number is the status byte, written out by hand so that moving an enumerator cannot shift
  // the expectation with it.
  struct Row { Error e; std::uint8_t number; const char* name; const char* text; };
  const Row rows[] = {
      {Error::InvalidSampleRate, 0, "InvalidSampleRate", "sample rate must be finite and positive"},
      {Error::InvalidParameter, 1, "InvalidParameter", "voice parameters must be finite"},
      {Error::StartInPast, 2, "StartInPast", "voice onset precedes the engine clock"},
      {Error::DuplicateVoice, 3, "DuplicateVoice", "voice id already exists"},
      {Error::Capacity, 4, "Capacity", "preallocated voice capacity exhausted"},
      {Error::UnknownVoice, 5, "UnknownVoice", "unknown voice id"},
      {Error::UnequalChannels, 6, "UnequalChannels", "output channels must have equal length"},
      {Error::NotPrepared, 7, "NotPrepared", "instrument waveform tables must be prepared before starting a voice"},
      {Error::PreparationAfterStart, 8, "PreparationAfterStart", "waveform preparation must occur before rendering starts"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vorn_dsp::to_status(r.e), r.number);
    EXPECT_EQ(vorn_dsp::debug_name(r.e), r.name);
    EXPECT_EQ(vorn_dsp::message(r.e), r.text);
    EXPECT_EQ(vorn_dsp::to_string(r.e), r.text);
    EXPECT_EQ(vorn_dsp::error_of_status(r.number), r.e);
    std::ostringstream out;
    out << r.e;
    EXPECT_EQ(out.str(), r.text);
  }
  // Success takes 255, out of reach of the error numbers that count up from 0, so it must map back
  // to no error.
  EXPECT_EQ(vorn_dsp::status_success, 255);
  EXPECT_EQ(vorn_dsp::error_of_status(255), std::nullopt);
  // The value 3 is dropped: a result holding 3 gives 255, not the 3 of DuplicateVoice.
  EXPECT_EQ(vorn_dsp::to_status(vorn_dsp::Result<int>(3)), 255);
  EXPECT_EQ(vorn_dsp::to_status(vorn_dsp::Result<int>(std::unexpected(Error::Capacity))), 4);
}

TEST(Instrument, IdsAreExactAndCaseSensitive) {
  namespace inst = vorn_dsp::instrument;
  const char* ids[] = {"glass", "wurlitzer", "vibraphone", "waves", "ice", "rhodes", "organ", "piano", "lofi"};
  // The order of the ids matters, since each one's index must equal its enumerator's value.
  for (std::size_t i = 0; i < 9; ++i) {
    const auto kind = inst::from_id(ids[i]);
    ASSERT_TRUE(kind.has_value()) << ids[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
    EXPECT_EQ(inst::id(*kind), ids[i]);
  }
  // Id and enumerator name differ here, so neither can be derived from the other.
  EXPECT_EQ(inst::from_id("lofi"), Instrument::Felt);
  EXPECT_EQ(inst::debug_name(Instrument::Felt), "Felt");
  for (const char* no : {"felt", "Piano", "", "piano ", " organ", "glas"}) EXPECT_EQ(inst::from_id(no), std::nullopt) << no;
}
