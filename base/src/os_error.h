// The text of an operating-system error as messages show it: the system's
// description, then the number, as in "No space left on device (os error 28)".
#pragma once

#include <string>

namespace vorn_base {

std::string os_error_text(int error);

// The text of a read that met the end of the file before its buffer was full.
inline constexpr const char* short_read_text = "failed to fill whole buffer";

}  // namespace vorn_base
