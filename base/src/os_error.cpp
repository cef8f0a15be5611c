#include "base/src/os_error.h"

#include <string.h>

namespace vorn_base {

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU form: returns the text, which may or may not be in `buffer`.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace vorn_base
