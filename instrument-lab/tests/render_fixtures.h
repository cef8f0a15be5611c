// Small instruments and phrases the offline render tests play.
#pragma once

#include <algorithm>
#include <cmath>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render/song.h"
#include "instrument/src/compile/instrument.h"

namespace lab_test {

// One sine mode through a lowpass: the smallest inline modal definition.
inline constexpr std::string_view sine = R"({
  "format": "vorn.instrument/1", "id": "test-sine", "name": "Test sine", "gm_program": 4, "license": "CC0-1.0",
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1, "decay": 4}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 0.5}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";

// A Definition holds either a built-in instrument, as here, or a definition's text, as in the next
// line, so tests can cover both ways of naming an instrument.
inline const vorn_instrument_lab::render::Definition glass{vorn_dsp::instrument::Instrument::Glass};
inline const vorn_instrument_lab::render::Definition sine_definition{std::string(sine)};

// The song with its lead compiled first, failures of either as one text.
inline std::expected<vorn_instrument_lab::render::RenderedSong, std::string> render_song(
    const vorn_instrument_lab::render::Song& song, const std::filesystem::path& samples,
    const std::optional<std::filesystem::path>& folder) {
  namespace render = vorn_instrument_lab::render;
  // A lead that fails to compile returns its error here, before any rendering starts. Both steps
  // report errors as strings, so a test checks one result without knowing which step failed.
  auto compiled = render::compile(render::lead_definition(song));
  if (!compiled) return std::unexpected(compiled.error());
  return render::render_song(song, *compiled, samples, folder);
}

// Only the notes and the tail are set; everything else in the phrase keeps its default, including
// the controls.
inline vorn_instrument_lab::phrase::Phrase notes(std::vector<vorn_instrument_lab::phrase::Note> list,
                                                 double tail = 0.5) {
  vorn_instrument_lab::phrase::Phrase p;
  p.notes = std::move(list);
  p.tail = tail;
  return p;
}

// Largest magnitude, 0 for an empty buffer. A NaN sample is passed over, because std::max keeps p
// when the comparison is false, so finiteness has to be checked separately.
inline float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (const float v : x) p = std::max(p, std::fabs(v));
  return p;
}

// Index of the first sample above `floor`, or none.
inline std::optional<std::size_t> first_sound(const std::vector<float>& x, float floor = 1e-6f) {
  // The magnitude is compared, so negative samples count, and a sample equal to the floor does
  // not. With the default floor, {0, 1e-7, -0.5} gives index 2.
  const auto it = std::ranges::find_if(x, [&](float v) { return std::fabs(v) > floor; });
  if (it == x.end()) return std::nullopt;
  return static_cast<std::size_t>(it - x.begin());
}

}  // namespace lab_test
