// The error values the feed's steps return: a sentence of ours, or the
// system's text for an errno.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/src/os_error.h"

namespace vorn_desktop::update::feed::failure {

inline std::unexpected<std::string> said(std::string_view message) { return std::unexpected(std::string(message)); }
inline std::unexpected<std::string> system(int error) { return std::unexpected(vorn_base::os_error_text(error)); }

}  // namespace vorn_desktop::update::feed::failure
