// The render job as the parent sends it and the child reads it back. The
// parent fills the request from arguments it has already read and compiled;
// the child still checks every member, since a line cut short or garbled on
// the way must fail as a refusal, never as a render of something else.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/json.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"

namespace vorn_mcp::worker {

struct RenderRequest {
  vorn_base::json::Value phrase;                 // the phrase record, rate, tail and controls merged in
  std::filesystem::path samples;
  std::optional<std::filesystem::path> folder;
  std::filesystem::path wav;
  std::filesystem::path temp;
  vorn_base::json::Value limits;
  std::optional<std::string> builtin;            // a built-in's id, sent in place of its text
  std::string definition;                        // the definition text otherwise
  std::optional<std::filesystem::path> reference;
  std::optional<vorn_base::json::Value> post;

  // The job line's object: {"job": "render", ...}.
  vorn_base::json::Value job() const;
};

// What the child renders, read back from a job.
struct RenderJob {
  vorn_instrument_lab::render::Definition definition;
  vorn_instrument_lab::phrase::Phrase phrase;
  vorn_instrument_lab::Options options;
  std::filesystem::path wav;
};

// The failure is the job's answer text.
std::expected<RenderJob, std::string> read_render(const vorn_base::json::Value& job);

}  // namespace vorn_mcp::worker
