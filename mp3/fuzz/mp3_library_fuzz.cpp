// Drives the real libvorn_mp3.so with bytes as samples (NaN and infinities
// among them), pieces of any length and output buffers of any size, even
// none. The library must never end the process, and every answer must be a
// byte count, -3 for bad arguments, or the stream's first failure again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp3/src/vorn_mp3.h"

namespace {

struct Bytes {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  uint32_t take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | (at < size ? data[at++] : 0);
    return value;
  }
  bool done() const { return at >= size; }
};

constexpr uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000, 7999};
constexpr int32_t sizes[] = {0, 1, 100, 1200, 12320, 65536};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  uint32_t setup = in.take(1);
  uint32_t rate = rates[setup % std::size(rates)];
  uint32_t channels = setup & 0x80 ? 1 : 2;
  vorn_mp3_encoder* encoder = vorn_mp3_open(rate, channels, 320);
  if (encoder == nullptr) {
    check(rate == 7999);
    return 0;
  }
  int32_t failure = 0;
  auto answered = [&](int32_t result, bool bad_arguments) {
    if (bad_arguments) {
      check(result == -3);
    } else if (failure < 0) {
      check(result == failure);
    } else if (result < 0) {
      failure = result;
    }
    return result;
  };
  std::vector<float> left, right;
  for (int pieces = 0; !in.done() && pieces < 64; ++pieces) {
    uint32_t op = in.take(1);
    int32_t frames = static_cast<int32_t>(in.take(2) % 6000);
    if (op & 0x40) frames = -frames - 1;
    int32_t room = sizes[(op >> 1) % std::size(sizes)];
    std::size_t count = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    // One spare sample, so that no list is null.
    left.assign(count + 1, 0.0f);
    right.assign(count + 1, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
      uint32_t bits = in.take(4);
      std::memcpy(&left[i], &bits, 4);
      right[i] = op & 0x20 ? left[i] : -left[i] * 0.5f;
    }
    // Exactly `room` bytes (one when there is none), so a write past them is caught.
    std::vector<uint8_t> out(static_cast<std::size_t>(room > 0 ? room : 1));
    int32_t result =
        vorn_mp3_encode_float(encoder, left.data(), op & 1 ? nullptr : right.data(), frames, out.data(), room);
    answered(result, frames < 0);
    check(result < 0 || result <= room);
  }
  int32_t room = sizes[in.take(1) % std::size(sizes)];
  std::vector<uint8_t> out(static_cast<std::size_t>(room > 0 ? room : 1));
  int32_t flushed = answered(vorn_mp3_flush(encoder, out.data(), room), false);
  check(flushed < 0 || flushed <= room);
  std::size_t length = vorn_mp3_lametag(encoder, nullptr, 0);
  if (failure < 0) check(length == 0);
  std::vector<uint8_t> tag(length);
  if (length > 0) check(vorn_mp3_lametag(encoder, tag.data(), tag.size()) == length);
  vorn_mp3_close(encoder);
  return 0;
}
