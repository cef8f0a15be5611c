// The render tools: their rows and schemas, the render job the worker runs
// for them, and the digest of its report they answer with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "mcp/src/config.h"
#include "mcp/src/error.h"
#include "mcp/src/tools/source.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::render {

// render_phrase, compare_to_reference, compare_tone, analyze_audio.
std::vector<Tool> tools();
Value render_schema(bool compare);
Value range_schema(std::string_view name);

// The digest of a render's report.
Value brief(const Value& report);
std::string sound_line(const Value& report);
std::string words(const Value& field);

// The file name part a source's name becomes: one path component.
std::string safe_name(std::string_view name);
// 64-bit FNV-1a over the parts, each followed by 0xFF (an absent one is 0xFF alone).
std::uint64_t render_hash(const std::vector<std::optional<std::string>>& parts);
// Bytes a two-channel float render of that length takes, saturated.
std::uint64_t render_bytes(double seconds, std::uint32_t rate);

// What runs a job: the worker child, unless a test stands in (nothing restores it).
using Runner = std::function<std::expected<Value, error::ToolError>(
    const Value& job, config::Duration timeout, const std::atomic<bool>& cancelled,
    const std::function<void(std::string_view)>& progress)>;
void set_runner(Runner runner);
// The runner jobs go to now.
Runner current_runner();

// The render job's answer, or the worker's refusal (phrase ones at the phrase).
std::expected<Value, error::ToolError> run_render(const Ctx& ctx, const Source& source, const Value& phrase,
                                                  std::uint32_t rate,
                                                  const std::optional<std::filesystem::path>& reference,
                                                  double seconds, const std::optional<Value>& post);

std::expected<std::filesystem::path, error::ToolError> input_file(const Value& arguments, std::string_view name);
Value limits(const Ctx& ctx);

Result render_phrase(const Ctx& ctx, const Value& arguments);
Result compare(const Ctx& ctx, const Value& arguments);
Result analyze_audio(const Ctx& ctx, const Value& arguments);
Result compare_tone(const Ctx& ctx, const Value& arguments);
// The tone job compare_tone sends: the two recordings and their ranges.
Value tone_job(const Value& arguments, const std::filesystem::path& reference, const std::filesystem::path& render,
               const std::filesystem::path& work, const Value& limits);

// " Warning: {sentence}." for each of a job answer's `warnings` (a recording
// cut short is measured as far as it goes, and said so); empty when none.
std::string warnings_text(const Value& answer);

// The render job's answer against a reference, bounded: the summary's
// differences object and the reply's text (full detail or the summary).
Value compare_summary(const Value& answer);
std::string compare_text(const Value& answer, bool full);
// At most five entries of a comparison's note differences, worst first
// (equal scores in list order).
Value worst_notes(const Value& notes);

// The analyze job analyze_audio sends, and the summary object of its report.
Value analyze_job(const Ctx& ctx, const Value& arguments, const std::filesystem::path& path);
Value analysis_summary(const Value& report);

// Phrases the render tools write into the answer for what a plain render leaves out.
std::vector<std::string> not_included(const Source& source, const Value& phrase);

}  // namespace vorn_mcp::tools::render
