// Feeds the MIDI splitter any bytes. It never crashes; what it accepts comes
// back as messages that each split to themselves, that together split to the
// same messages again, and that keep every data byte of the input in order
// (running status only adds the status bytes it implied).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/src/midi/split.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> cut(std::span<const std::uint8_t> bytes, bool& ok) {
  std::vector<Bytes> out;
  ok = vorn_platform::midi::split(bytes, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  return out;
}

Bytes data_of(std::span<const std::uint8_t> bytes) {
  Bytes out;
  for (std::uint8_t b : bytes)
    if (b < 0x80) out.push_back(b);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  bool ok = false;
  const auto messages = cut(input, ok);
  check(ok == vorn_platform::midi::splits(input));
  if (!ok) {
    check(messages.empty());
    return 0;
  }
  Bytes joined;
  for (const Bytes& m : messages) {
    bool alone = false;
    const auto again = cut(m, alone);
    check(alone && again.size() == 1 && again[0] == m);
    joined.insert(joined.end(), m.begin(), m.end());
  }
  bool rejoined = false;
  check(cut(joined, rejoined) == messages && rejoined);
  check(data_of(joined) == data_of(input));
  return 0;
}
