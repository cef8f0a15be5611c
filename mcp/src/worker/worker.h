// Long work runs in a child process: this server's own executable started
// with `--worker`. The parent side (`run`) runs on the executor thread inside
// a tool handler and blocks it until the child has ended; it relays the
// child's progress, enforces the time-out and the client's cancellation, and
// turns the child's answer into the tool's result. The child side (`main`)
// reads one job line from stdin, runs it, writes one answer line on stdout
// and exits: 0 once the answer is written, 2 when the job line cannot be read,
// 3 when stdin ends while the job still runs (the parent has gone away).
//
// Worker protocol: the job line is one compact JSON object whose `job` names
// the kind; progress lines on stderr are {"progress": text}; the answer is
// {"ok": value} or {"error": text}.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "mcp/src/config.h"
#include "mcp/src/error.h"

namespace vorn_mcp::worker {

using vorn_base::json::Value;

// What the parent reads of one child at most: its answer, and each line of
// its stderr. A child past either is stopped, so a runaway job cannot take
// the server's memory.
inline constexpr std::size_t max_answer_bytes = 64u << 20;
inline constexpr std::size_t max_line_bytes = 64u << 10;
// Progress texts waiting for the supervising thread; the error reader waits
// (and so does the child) while the queue is full.
inline constexpr std::size_t max_queued_progress = 256;

std::expected<Value, error::ToolError> run(const Value& job, config::Duration timeout,
                                           const std::atomic<bool>& cancelled,
                                           const std::function<void(std::string_view)>& progress);

// The time-out's refusal, echoing the time-out as configured (1.5 s as 1.5).
std::string timed_out(config::Duration timeout);

// Tests start a stand-in child through this path instead of this server's
// own binary; nothing (the default) restores the binary. Set it before any
// `run` and not while one runs.
void set_executable(std::optional<std::filesystem::path> path);

// The child's whole life; it ends the process and never returns.
int main();

// Runs one job line: the answer's `ok` value, or the failure text.
std::expected<Value, std::string> dispatch(std::string_view line);

// One progress line on stderr.
void progress(std::string_view text);

// Job inputs and outputs. Failures are the texts of the job's answer.
std::expected<std::filesystem::path, std::string> path(const Value& job, std::string_view key);
std::expected<std::string, std::string> s(const Value& job);
std::expected<vorn_audio_assets::wav::Audio, std::string> read_input(const Value& job, std::string_view key);
// When the recording under `key` is a WAV whose data chunk claims more bytes
// than the file holds (a file cut short), the sentence that says so; the
// reader decodes what is there without a word.
std::optional<std::string> cut_short(const Value& job, std::string_view key);
// The answer's `warnings`: the cut-short sentence of each recording under
// `keys`, in order; no member when none is cut short.
void warn_cut_short(Value& answer, const Value& job, std::initializer_list<std::string_view> keys);
// The sample rate a WAV, AIFF or FLAC header gives, read without decoding;
// nothing for other formats or an unreadable file.
std::optional<std::uint32_t> header_rate(const std::filesystem::path& file);
// Where process `pid` writes `target` before renaming it into place:
// "{stem}.{pid}.tmp" beside it.
std::filesystem::path temporary_for(const std::filesystem::path& target, long pid);
// Writes a 32-bit float WAV under this process's temporary name, then renames
// it into place. Gives the bytes written.
std::expected<std::uint64_t, std::string> write_wav(const std::filesystem::path& target,
                                                    const vorn_audio_assets::wav::Audio& audio);

}  // namespace vorn_mcp::worker
