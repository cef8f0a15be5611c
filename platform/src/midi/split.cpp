#include "platform/src/midi/split.h"

#include <array>

namespace vorn_platform::midi {

namespace {

// Data bytes after a status; -1 for a status no message starts with.
int data_bytes(std::uint8_t status) {
  if (status < 0xF0) {
    switch (status & 0xF0) {
      case 0xC0:
      case 0xD0: return 1;
      default: return 2;
    }
  }
  switch (status) {
    case 0xF1:
    case 0xF3: return 1;
    case 0xF2: return 2;
    case 0xF6: return 0;
    default: return -1;
  }
}

bool real_time(std::uint8_t b) { return b >= 0xF8; }

// One walk for both the check and the handing out, so the two can never
// disagree: `emit` is empty for the check.
template <class Emit>
bool walk(std::span<const std::uint8_t> bytes, Emit&& emit) {
  std::array<std::uint8_t, 3> pending{};
  std::size_t have = 0, want = 0;  // bytes of the channel or common message collected, and its length
  std::uint8_t running = 0;        // the channel status data bytes continue, or none
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (real_time(b)) {
      emit(std::span<const std::uint8_t>(&bytes[i], 1));
      ++i;
      continue;
    }
    if (b == 0xF0) {
      if (have != 0) return false;  // a message cut short by a system exclusive start
      std::size_t end = i + 1;
      while (end < bytes.size() && bytes[end] < 0x80) ++end;
      if (end == bytes.size() || bytes[end] != 0xF7) return false;
      emit(bytes.subspan(i, end - i + 1));
      running = 0;
      i = end + 1;
      continue;
    }
    if (b >= 0x80) {
      if (have != 0) return false;  // a status before the last message was whole
      const int n = data_bytes(b);
      if (n < 0) return false;      // 0xF4, 0xF5 or an 0xF7 with no start
      pending[0] = b;
      have = 1;
      want = static_cast<std::size_t>(n) + 1;
      running = b < 0xF0 ? b : 0;
    } else {
      if (have == 0) {
        if (running == 0) return false;  // a data byte with no status before it
        pending[0] = running;
        have = 1;
        want = static_cast<std::size_t>(data_bytes(running)) + 1;
      }
      pending[have++] = b;
    }
    ++i;
    if (have == want) {
      emit(std::span<const std::uint8_t>(pending.data(), have));
      have = 0;
    }
  }
  return have == 0;
}

}  // namespace

bool splits(std::span<const std::uint8_t> bytes) noexcept {
  return walk(bytes, [](std::span<const std::uint8_t>) {});
}

bool split(std::span<const std::uint8_t> bytes,
           const std::function<void(std::span<const std::uint8_t> message)>& message) {
  if (!splits(bytes)) return false;
  walk(bytes, message);
  return true;
}

}  // namespace vorn_platform::midi
