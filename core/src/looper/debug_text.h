// The looper command's traced form, for a session report: the variant's name
// and, for the commands a player gives by hand, its fields as
// "Name { field: value, … }". Numbers print as the shortest text that reads
// back to the same value, whole ones with ".0".
#pragma once

#include <cstddef>
#include <string>

#include "core/src/looper/records.h"

namespace vorn_core::looper {

std::string debug_text(const Command& command);
// The command's variant name in declaration order ("Tick", "Record", …).
const char* name(const Command& command) noexcept;
// Appends a floating-point number as the trace writes it.
void append_number(std::string& out, double value);

}  // namespace vorn_core::looper
