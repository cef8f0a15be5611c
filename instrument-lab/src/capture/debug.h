// The one sink of the capture stages' working lines on standard error. The
// variables are read when a line is due, so a host may set them at any time;
// each line goes out in one write(2), so lines of analyses on several threads
// never interleave. A host sets its prefix once, before any analysis runs.
#pragma once

#include <string>
#include <string_view>

namespace vorn_instrument_lab::capture {

enum class DebugKind {
  debug,  // VORN_CAPTURE_DEBUG
  dump,   // VORN_CAPTURE_DUMP, or VORN_CAPTURE_DEBUG
};

bool debug_enabled(DebugKind kind = DebugKind::debug);

// A number with `decimals` fixed decimals, as the messages write it.
std::string fixed(double value, int decimals);

// `line` without its line break; nothing is written when the kind is off.
void debug_line(std::string_view line, DebugKind kind = DebugKind::debug);

// A static text put in front of every line ("vorn-mcp: " for the tool server).
void set_debug_prefix(const char* prefix);

}  // namespace vorn_instrument_lab::capture
