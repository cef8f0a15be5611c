// The render kind: an instrument definition plays a phrase offline and the
// audio is written as the job's WAV.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/request.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {

namespace lab = vorn_instrument_lab;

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

std::expected<RenderJob, std::string> read_render(const Value& job) {
  std::optional<lab::render::Definition> definition;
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
  // Only plain renders are served so far; a reference wins over a post chain.
  if (vorn_base::json::find_str(job, "reference"))
    return std::unexpected(std::string("job: render jobs against a reference are not served by this worker yet"));
  if (vorn_base::json::find_object(job, "post"))
    return std::unexpected(std::string("job: render jobs through a post chain are not served by this worker yet"));
  return RenderJob{std::move(*definition), std::move(*phrase), std::move(options), std::move(*wav)};
}

std::expected<Value, std::string> render(const Value& job) {
  auto request = read_render(job);
  if (!request) return std::unexpected(request.error());

  progress("rendering");
  // The WAV is written while the render is measured.
  std::optional<std::expected<std::uint64_t, std::string>> bytes;
  // A throw there would end the process: the write is left to this thread.
  request->options.beside_analysis = [&](const vorn_audio_assets::wav::Audio& audio) {
    try {
      bytes = write_wav(request->wav, audio);
    } catch (...) {
      bytes.reset();
    }
  };
  auto rendered = lab::render_phrase(request->definition, request->phrase, request->options);
  if (!rendered) return std::unexpected(rendered.error());
  const vorn_audio_assets::wav::Audio& audio = rendered->audio;
  if (!bytes) bytes = write_wav(request->wav, audio);
  if (!*bytes) return std::unexpected(bytes->error());

  Value answer = Value::object();
  answer["report"] = rendered->report.to_json();
  answer["comparison"] = nullptr;
  answer["wav"] = request->wav.string();
  answer["wav_bytes"] = **bytes;
  answer["rate"] = audio.rate;
  answer["seconds"] = audio.rate ? static_cast<double>(audio.left.size()) / audio.rate : 0.0;
  return answer;
}

}  // namespace vorn_mcp::worker
