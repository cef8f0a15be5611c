/*
 * Turns a phrase and an instrument definition into stereo audio and a report of measured numbers.
 * `render_phrase` compiles the definition, gives it with the phrase to the song renderer as the
 * lead, measures the result with `analyze`, and copies the compile, chain and render facts in
 * beside the analysis. `analyze` first settles each note's time window, then lets threads draw
 * independent tasks from one atomic counter, and joins them before reading what they wrote. A
 * failure to compile, render or resolve the chain's controls returns as error text, whereas
 * measuring has no error path.
 */
#include "instrument-lab/src/render_phrase.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/src/pitch.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/render/controls.h"
#include "instrument-lab/src/render/song.h"
#include "instrument/src/compile/document.h"

namespace vorn_instrument_lab {

namespace {
// The measures' threads at most: the machine is shared with the render
// host's own helpers and other jobs.
constexpr std::size_t analysis_threads = 8;
}  // namespace

std::expected<PhraseRender, std::string> render_phrase(const render::Definition& definition,
                                                       const phrase::Phrase& phrase, const Options& options) {
  auto compiled = render::compile(definition);
  if (!compiled) return std::unexpected(compiled.error());

  render::Song song;
  song.lead = render::Lead{definition, phrase};
  song.audio_tail = 2.0;
  song.rate = phrase.rate;
  song.helpers = options.helpers;
  song.mix_stage = options.helpers;
  auto rendered = render::render_song(song, *compiled, options.samples, options.folder);
  if (!rendered) return std::unexpected(rendered.error());

  PhraseRender out;
  // The channels are moved, so from here on `out.audio` holds the samples; `rendered` is still
  // read below for its parameters, bus and counts.
  out.audio = vorn_audio_assets::wav::Audio{std::move(rendered->left), std::move(rendered->right), rendered->rate};
  Report& report = out.report;
  {
    // Both only read the render.
    std::jthread beside;
    // The callback gets `out.audio` by reference, so the audio must stay unchanged until `beside`
    // is joined at the end of this block. Without a callback the thread object stays empty and its
    // destructor has nothing to join.
    if (options.beside_analysis) beside = std::jthread([&] { options.beside_analysis(out.audio); });
    report.analysis = analyze(out.audio, phrase.notes);
  }
  if (compiled->chain) {
    // The song's own controls where it set them; a built-in's only for the report.
    std::vector<vorn_instrument::chain::ParameterState> parameters;
    if (rendered->parameters) {
      parameters = std::move(*rendered->parameters);
    } else {
      // An error in these report-only controls still fails the call, although the audio is already
      // rendered.
      auto values = render::control_values(*compiled, phrase);
      if (!values) return std::unexpected(values.error());
      auto controls = render::chain_controls(*compiled, *compiled->chain, *values, phrase,
                                               vorn_base::ProcessSpec{static_cast<double>(phrase.rate)});
      if (!controls) return std::unexpected(controls.error());
      parameters = controls->describe(*compiled->chain);
    }
    report.chain = ChainReport{compiled->chain->cost, compiled->chain->fields, std::move(parameters)};
  }
  report.id = compiled->metadata.id;
  report.name = compiled->metadata.name;
  report.builtin = definition.is_builtin();
  report.cost_units = compiled->cost;
  report.budget = voice_budget;
  report.family = compiled->family();
  report.bus = rendered->bus;
  report.refused_notes = rendered->unapplied;
  report.most_voices = rendered->most_voices;
  report.reverb = phrase.controls.reverb;
  return out;
}

Analysis analyze(const vorn_audio_assets::wav::Audio& audio, std::span<const phrase::Note> notes) {
  Analysis out;
  const std::span<const float> left = audio.left, right = audio.right;
  const double rate = static_cast<double>(audio.rate);
  out.rate = audio.rate;
  out.duration = rate > 0 ? static_cast<double>(left.size()) / rate : 0.0;
  const std::vector<double> mono = analysis::mono_mix(left, right);
  // Each note is measured from its start to the next later start, so the
  // notes struck together share a window: it is measured once for them all.
  std::vector<std::pair<double, double>> windows;
  std::vector<std::size_t> window_of(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const phrase::Note& note = notes[i];
    // Infinity stands for "no later start" and becomes the end of the audio. Starts of 0, 0 and
    // 0.5 s in a 3 s render give the windows 0 to 0.5 and 0.5 to 3, and `window_of` reads 0, 0, 1.
    double end = std::numeric_limits<double>::infinity();
    for (const phrase::Note& other : notes)
      if (!std::isnan(other.start) && other.start > note.start) end = std::min(end, other.start);
    if (std::isinf(end)) end = out.duration;
    const auto same = [&](const std::pair<double, double>& w) {
      // Bit patterns are compared because a NaN start never equals itself with ==, and would get a
      // new window for each such note.
      return std::bit_cast<std::uint64_t>(w.first) == std::bit_cast<std::uint64_t>(note.start) &&
             std::bit_cast<std::uint64_t>(w.second) == std::bit_cast<std::uint64_t>(end);
    };
    const auto found = std::ranges::find_if(windows, same);
    window_of[i] = static_cast<std::size_t>(found - windows.begin());
    if (found == windows.end()) windows.emplace_back(note.start, end);
  }
  // The whole render's measures and the windows' are independent, so they
  // are shared out to several threads, each result stored in its own place:
  // the bits are those of one thread. The whole render's come first, being
  // the longest for a short phrase.
  std::vector<analysis::Window> measured(windows.size());
  std::array<double, 2> peaks{};
  // Tasks 0 to 3 measure the whole render and task i from 4 up measures window i - 4: two windows
  // make six tasks, the last of them for `windows[1]`.
  constexpr std::size_t whole = 4;
  const auto task = [&](std::size_t i) {
    switch (i) {
      case 0: peaks[0] = analysis::true_peak_amplitude(left); break;
      case 1: peaks[1] = analysis::true_peak_amplitude(right); break;
      case 2: out.centroid_series = analysis::centroid_series(mono, rate, 0.05); break;
      case 3: out.integrated_lufs = analysis::integrated_loudness(left, right, rate); break;
      default: {
        const auto& [start, end] = windows[i - whole];
        measured[i - whole] = analysis::measure_window(mono, rate, start, end);
      }
    }
  };
  const std::size_t tasks = whole + windows.size();
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic increment hands each number to one thread. A thread stops at the first number
    // past the end, so the counter finishes above `tasks`.
    for (std::size_t i = next++; i < tasks; i = next++) task(i);
  };
  // `hardware_concurrency` may return 0, hence the floor of 1. The caller works too: six tasks on
  // four cores start three helpers.
  const std::size_t threads =
      std::min<std::size_t>({tasks, std::max(1u, std::thread::hardware_concurrency()), analysis_threads});
  {
    // Leaving this block joins the helpers; reading the results any earlier would be a data race.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  out.true_peak = analysis::true_peak_db(std::max(peaks[0], peaks[1]));
  out.notes.reserve(notes.size());
  // Notes struck together share one measured window, but each is analyzed against the frequency of
  // its own key.
  for (std::size_t i = 0; i < notes.size(); ++i)
    out.notes.emplace_back(notes[i], analysis::analyze_note(measured[window_of[i]], vorn_base::hz_of_note(notes[i].key)));
  double peak = 0.0;
  for (const auto channel : {left, right})
    for (const float x : channel)
      if (!std::isnan(x)) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  // The threshold applies to the squared peak, so amplitudes up to 1e-10 read as -200 dB. A peak
  // of 1.0 gives 0 dB and 0.5 gives about -6.
  out.sample_peak = peak * peak > 1e-20 ? 10.0 * std::log10(peak * peak) : -200.0;
  out.level_series = analysis::rms_series(left, right, rate, 0.05);
  return out;
}

}  // namespace vorn_instrument_lab
