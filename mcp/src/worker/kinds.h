// The job kinds the child runs, one function each; the dispatcher has
// checked the kind. Failures are the texts of the job's answer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_mcp::worker {

std::expected<vorn_base::json::Value, std::string> render(const vorn_base::json::Value& job);
std::expected<vorn_base::json::Value, std::string> tone_job(const vorn_base::json::Value& job);
std::expected<vorn_base::json::Value, std::string> analyze_job(const vorn_base::json::Value& job);
std::expected<vorn_base::json::Value, std::string> drum_job(const vorn_base::json::Value& job);
std::expected<vorn_base::json::Value, std::string> capture_job(const vorn_base::json::Value& job);

// The capture job's room: "bake" or "baked" keeps the room in the samples,
// "dry" takes it out, anything else lets the fit decide.
vorn_instrument_lab::capture::fit::RoomMode room_mode(std::string_view room);

// The capture analysis at its default seed, so one recording always reads
// the same; the pitch range from the job's min_hz and max_hz.
vorn_instrument_lab::capture::AnalysisSettings analysis_settings(const vorn_base::json::Value& job);

// The temporary file this process is writing now, nothing once it is in
// place or gone: the watchdog removes it when the parent goes away mid-write,
// so a dead server leaves no part of a render behind.
void writing(std::optional<std::filesystem::path> temporary);

}  // namespace vorn_mcp::worker
