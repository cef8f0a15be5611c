/*
 * Joins prefix, text and newline into one string and writes it straight to descriptor 2, past
 * stdio's buffers, if the environment enables that kind.
 */
#include "instrument-lab/src/capture/debug.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn_instrument_lab::capture {

namespace {

// Holds only the pointer, never null, so the text must outlive every later debug_line call.
std::atomic<const char*> prefix_text{""};

}  // namespace

bool debug_enabled(DebugKind kind) {
  // Presence alone counts: even an empty value or 0 enables both kinds.
  if (std::getenv("VORN_CAPTURE_DEBUG") != nullptr) return true;
  return kind == DebugKind::dump && std::getenv("VORN_CAPTURE_DUMP") != nullptr;
}

void debug_line(std::string_view line, DebugKind kind) {
  if (!debug_enabled(kind)) return;
  std::string text = prefix_text.load(std::memory_order_acquire);
  text.append(line);
  text.push_back('\n');
  // One write keeps the line whole; a short write on a pipe is retried for the rest.
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(2, at, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or no progress, silently drops the rest of the line.
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string fixed(double value, int decimals) {
  char text[64];
  // Longer results are cut to 63 characters, as 1e70 would be.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void set_debug_prefix(const char* prefix) { prefix_text.store(prefix ? prefix : "", std::memory_order_release); }

}  // namespace vorn_instrument_lab::capture
