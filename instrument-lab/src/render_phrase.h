// The lab's phrase render: a phrase played offline through a built-in or an
// inline definition, measured and reported. The capture fit's probes and the
// tool server's renders all come through here. Runs on the caller's thread,
// with helper threads of its own when `Options::helpers` asks for them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "audio-assets/src/wav.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/report.h"

namespace vorn_instrument_lab {

struct Options {
  std::filesystem::path samples;                // the reference sample bank; empty when none
  std::optional<std::filesystem::path> folder;  // where the definition's relative files are found
  // The render on the cores it may run on: its voices on helper threads too,
  // and each block's mix on a thread of its own while the next block's voices
  // render (render::Song's helpers and mix stage; the same samples either way).
  bool helpers = false;
  // Given the render on a thread of its own while it is measured (the
  // worker writes its WAV there); joined before render_phrase returns. It
  // must not throw.
  std::function<void(const vorn_audio_assets::wav::Audio&)> beside_analysis = {};
};

struct PhraseRender {
  Report report;
  vorn_audio_assets::wav::Audio audio;
};

std::expected<PhraseRender, std::string> render_phrase(const render::Definition& definition,
                                                       const phrase::Phrase& phrase, const Options& options);

// Per-note measures (each note up to the next later start), loudness, peaks
// and the 50 ms level and centroid series. Never fails. The notes are
// measured on up to eight threads of its own, joined before it returns.
Analysis analyze(const vorn_audio_assets::wav::Audio& audio, std::span<const phrase::Note> notes);

}  // namespace vorn_instrument_lab
