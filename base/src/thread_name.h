// Thread names. Linux keeps at most 15 bytes of a thread's name; several of the
// system's names are longer ("vorn-preference-files"), so the OS gets the first
// 15 bytes and the full name stays readable here for diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace vorn_base {

void set_current_thread_name(std::string_view name);

// The full name given to set_current_thread_name on this thread, or "" if none.
const std::string& current_thread_name();

// The name as the OS holds it (at most 15 bytes).
std::string os_thread_name();

}  // namespace vorn_base
