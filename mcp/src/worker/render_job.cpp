// The render kind: an instrument definition plays a phrase offline and the
// audio is written as the job's WAV.
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {

std::expected<Value, std::string> render(const Value& job) {
  namespace lab = vorn_instrument_lab;
  std::optional<lab::render::Definition> definition;
  if (const Value* builtin = vorn_base::json::find(job, "builtin"); builtin && builtin->is_string()) {
    auto made = lab::render::Definition::from_arg(builtin->get<std::string>());
    if (!made) return std::unexpected(made.error());
    definition = std::move(*made);
  } else if (const Value* text = vorn_base::json::find(job, "json"); text && text->is_string()) {
    definition = lab::render::Definition{text->get<std::string>()};
  } else {
    return std::unexpected(std::string("job: no definition"));
  }
  const Value* phrase_value = vorn_base::json::find(job, "phrase");
  auto phrase = lab::phrase::Phrase::from_value(phrase_value ? *phrase_value : Value(nullptr));
  if (!phrase) return std::unexpected(phrase.error());
  auto samples = path(job, "samples");
  if (!samples) return std::unexpected(samples.error());
  auto wav = path(job, "wav");
  if (!wav) return std::unexpected(wav.error());
  if (const Value* reference = vorn_base::json::find(job, "reference"); reference && reference->is_string())
    return std::unexpected(std::string("job: render jobs against a reference are not served by this worker yet"));
  if (const Value* post = vorn_base::json::find(job, "post"); post && post->is_object())
    return std::unexpected(std::string("job: render jobs through a post chain are not served by this worker yet"));
  return std::unexpected(std::string("job: render jobs are not served by this worker yet"));
}

}  // namespace vorn_mcp::worker
