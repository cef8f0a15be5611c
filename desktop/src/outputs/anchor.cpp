/*
 * Checks and limits the point where the output popup opens, and appends trace lines for the steps
 * around it. The two functions share no state: anchor reports bad input as an error, while trace
 * gives up silently, so tracing cannot make its caller fail.
 */
#include "desktop/src/outputs/anchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vorn_desktop::outputs {

vorn_base::Result<vorn_platform::shell::LogicalPosition> anchor(double x, double y, double width, double height) {
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  if (!finite || x < 0 || x > 32768 || y < 0 || y > 32768 || !(width > 0) || !(height > 0)) {
    return std::unexpected(std::string(bad_position));
  }
  // Only the far edges need limiting, since negative values were refused above: x 1500 in a window
  // 1440 wide becomes 1440.
  return vorn_platform::shell::LogicalPosition{std::min(x, width), std::min(y, height)};
}

void trace(const Desktop& desktop, std::string_view stage, vorn_base::json::Value value) {
  if (!desktop.qa_dir) return;
  vorn_base::json::Value line = vorn_base::json::Value::object();
  line["stage"] = std::string(stage);
  line["value"] = std::move(value);
  std::string text;
  try {
    text = vorn_base::json::dump(line) + "\n";
  } catch (...) {
    return;
  }
  // O_NOFOLLOW: a link planted in the automation folder is not written through.
  const int fd =
      ::open((*desktop.qa_dir / trace_file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop continues from the first unwritten byte.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace vorn_desktop::outputs
