// The render kind: an instrument definition plays a phrase offline and the
// audio is written as the job's WAV.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "instrument-lab/src/compare.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"
#include "mcp/src/post/post.h"
#include "mcp/src/tone/tone.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/request.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {

namespace lab = vorn_instrument_lab;

// Only one form of the definition is sent, and a set builtin keeps the definition text out even
// when there is some. An unset folder is written as null, while an unset reference or post leaves
// no member at all. render() chooses its path by whether those two are found.
Value RenderRequest::job() const {
  Value out = Value::object();
  out["job"] = "render";
  out["phrase"] = phrase;
  out["samples"] = samples.string();
  out["folder"] = folder ? Value(folder->string()) : Value();
  out["wav"] = wav.string();
  out["temp"] = temp.string();
  out["limits"] = limits;
  if (builtin) {
    out["builtin"] = *builtin;
  } else {
    out["json"] = definition;
  }
  if (reference) out["reference"] = reference->string();
  if (post) out["post"] = *post;
  return out;
}

// Checks the definition, phrase, samples and wav in that order and returns the first failure. The
// reference and the post chain are not looked at here; render() finds them in the job itself.
std::expected<RenderJob, std::string> read_render(const Value& job) {
  std::optional<lab::render::Definition> definition;
  // A builtin is tried before a definition text, and one that from_arg refuses fails the job
  // instead of falling through to the text.
  if (const auto builtin = vorn_base::json::find_str(job, "builtin")) {
    auto made = lab::render::Definition::from_arg(*builtin);
    if (!made) return std::unexpected(made.error());
    definition = std::move(*made);
  } else if (const auto text = vorn_base::json::find_str(job, "json")) {
    definition = lab::render::Definition{std::string(*text)};
  } else {
    return std::unexpected(std::string("job: no definition"));
  }
  const Value* phrase_value = vorn_base::json::find(job, "phrase");
  // A missing phrase is handed over as null, so from_value decides what becomes of it and there is
  // one failure path for both cases.
  auto phrase = lab::phrase::Phrase::from_value(phrase_value ? *phrase_value : Value(nullptr));
  if (!phrase) return std::unexpected(phrase.error());
  lab::Options options;
  auto samples = path(job, "samples");
  if (!samples) return std::unexpected(samples.error());
  options.samples = std::move(*samples);
  // The job is this process's only work: its voices take the renderer's helpers.
  options.helpers = true;
  if (const auto folder = vorn_base::json::find_str(job, "folder")) options.folder = std::string(*folder);
  auto wav = path(job, "wav");
  if (!wav) return std::unexpected(wav.error());
  return RenderJob{std::move(*definition), std::move(*phrase), std::move(options), std::move(*wav)};
}

std::expected<Value, std::string> render(const Value& job) {
  auto request = read_render(job);
  if (!request) return std::unexpected(request.error());

  progress("rendering");
  const bool referenced = vorn_base::json::find_str(job, "reference").has_value();
  // A reference wins over a post chain.
  const Value* post = referenced ? nullptr : vorn_base::json::find_object(job, "post");
  // The outer optional says whether a write was tried, the inner expected how it went. A write
  // that failed with an error text is therefore kept and reported, not repeated.
  std::optional<std::expected<std::uint64_t, std::string>> bytes;
  // The WAV is written while the render is measured, unless a post chain
  // changes the audio after that.
  if (post == nullptr) {
    // A throw there would end the process: the write is left to this thread.
    request->options.beside_analysis = [&](const vorn_audio_assets::wav::Audio& audio) {
      try {
        bytes = write_wav(request->wav, audio);
      } catch (...) {
        // Emptying it again makes the check after the render write the file on this thread.
        bytes.reset();
      }
    };
  }
  // Without a reference the comparison stays null, but the answer still carries the member, so its
  // shape is the same either way.
  Value report;
  Value comparison;
  vorn_audio_assets::wav::Audio audio;
  if (referenced) {
    progress("reading the reference");
    auto reference = read_input(job, "reference");
    if (!reference) return std::unexpected(reference.error());
    progress("rendering at the reference's rate");
    auto compared = lab::compare_to_reference(request->definition, request->phrase, *reference, request->options);
    if (!compared) return std::unexpected(compared.error());
    Value differences = compared->differences();
    Value analysed = compared->reference.to_json();
    progress("comparing the tone");
    tone::Comparison toned = tone::compare(tone::profile(*reference), tone::profile(compared->audio));
    // Both profiles have been taken by now, so the decoded reference can go before the answer is
    // built.
    reference = {};
    report = compared->render.to_json();
    comparison = Value::object();
    comparison["reference"] = std::move(analysed);
    comparison["differences"] = std::move(differences);
    comparison["tone"] = std::move(toned.json);
    Value findings = Value::array();
    for (std::string& f : toned.findings) findings.push_back(std::move(f));
    comparison["findings"] = std::move(findings);
    // Moved out last, since the tone profile above still reads it.
    audio = std::move(compared->audio);
  } else {
    auto rendered = lab::render_phrase(request->definition, request->phrase, request->options);
    if (!rendered) return std::unexpected(rendered.error());
    if (post != nullptr) {
      progress("the track's strip, the master and the output stage");
      if (auto applied = post::apply(rendered->audio, *post); !applied) return std::unexpected(applied.error());
      // The chain has changed the audio in place, so the analysis made during the render no longer
      // describes it and is taken again from the result.
      rendered->report.analysis = lab::analyze(rendered->audio, request->phrase.notes);
    }
    report = rendered->report.to_json();
    audio = std::move(rendered->audio);
  }
  // Reached with nothing written when a post chain held the write back or when the write beside
  // the analysis threw.
  if (!bytes) bytes = write_wav(request->wav, audio);
  if (!*bytes) return std::unexpected(bytes->error());

  Value answer = Value::object();
  answer["report"] = std::move(report);
  answer["comparison"] = std::move(comparison);
  answer["wav"] = request->wav.string();
  answer["wav_bytes"] = **bytes;
  answer["rate"] = audio.rate;
  // 24000 frames at 48000 give 0.5 s; a rate of 0 gives 0.0 instead of a division by zero.
  answer["seconds"] = audio.rate ? static_cast<double>(audio.left.size()) / audio.rate : 0.0;
  if (referenced) warn_cut_short(answer, job, {"reference"});
  return answer;
}

}  // namespace vorn_mcp::worker
