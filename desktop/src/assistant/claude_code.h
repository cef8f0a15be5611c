// Claude Code through its command-line tool. VORN never writes Claude Code's
// settings file: it runs `claude mcp add|remove` with the words a person would
// type (never through a shell) and only reads ".claude.json" to judge the
// registration.
//
// A program started from a desktop menu has a short search path, so `claude`
// is looked for in the program's PATH, in the folders where node-based tools
// install themselves, and in the PATH the person's login shell sets up, asked
// for once per process (an interactive login shell can take seconds; callers
// that ask meanwhile wait for the one answer).
//
// Blocking: for the settings request's workers. Runs of `claude` are not
// serialized among themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "desktop/src/assistant/links.h"
#include "platform/src/process.h"

namespace vorn_desktop::assistant {

using Folders = std::vector<std::filesystem::path>;

// The marker around the search path in the login shell's output.
inline constexpr std::string_view path_marker = "__VORN_PATH__";
inline constexpr std::chrono::seconds shell_limit{6};
inline constexpr std::chrono::seconds claude_limit{60};
inline constexpr std::string_view remove_line = "claude mcp remove --scope user vorn";

// The login shell: SHELL when it names an executable file by an absolute
// path, else the password entry's shell when it does, else /bin/sh.
std::filesystem::path login_shell();
// The login shell's search path, asked for once per process.
std::optional<std::string> shell_path();
// Test seam: forget the answer, so the next caller asks the shell again.
void forget_shell_path();

Folders split_path(std::string_view search_path);
Folders known_dirs(const std::filesystem::path& home);
std::optional<std::filesystem::path> locate_claude(const std::filesystem::path& home);

// Runs a prepared command (output and errors captured) for at most `limit`.
vorn_base::Result<vorn_platform::process::Finished> run(vorn_platform::process::Command command,
                                                        std::chrono::milliseconds limit);

// Runs `claude` with `args`, in the home folder, HOME and PATH set; the
// failure is "VORN could not start it: {why}." or "It said: {reason}".
vorn_base::Result<void> claude(const std::filesystem::path& program, const std::filesystem::path& home,
                               const std::string& search_path, const std::vector<std::string>& args);
// Test seam: the limit of every `claude` run (claude_limit by default).
void set_claude_limit(std::chrono::milliseconds limit);

std::string run_path(const std::filesystem::path& program);
Link code_link(const std::filesystem::path& claude_json, const std::optional<std::filesystem::path>& server);
std::string add_line(const std::filesystem::path& server);

vorn_base::Result<void> code_connect(const Places& places, const std::optional<std::filesystem::path>& server);
vorn_base::Result<void> code_disconnect(const Places& places);

}  // namespace vorn_desktop::assistant
