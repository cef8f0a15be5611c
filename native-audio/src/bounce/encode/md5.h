// MD5 (RFC 1321), fed incrementally: the FLAC writer's checksum of the
// samples it wrote, which decoders verify. Not for anything secret.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn_native_audio::bounce::encode {

class Md5 {
 public:
  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The digest of everything so far; the running state stays usable.
  std::array<std::uint8_t, 16> digest() const noexcept;

 private:
  void block(const std::uint8_t* bytes) noexcept;

  std::array<std::uint8_t, 64> pending_{};
  std::array<std::uint32_t, 4> words_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  std::uint64_t length_ = 0;  // bytes so far
};

}  // namespace vorn_native_audio::bounce::encode
