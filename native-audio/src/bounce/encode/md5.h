// MD5 (RFC 1321), fed incrementally: the FLAC writer's checksum of the
// samples it wrote, which decoders verify. Not for anything secret.
// Nettle's, which the document container already uses for its hashes.
#pragma once

#include <nettle/md5.h>

#include <array>
#include <cstdint>
#include <span>

namespace vorn_native_audio::bounce::encode {

class Md5 {
 public:
  Md5() noexcept { md5_init(&context_); }
  void update(std::span<const std::uint8_t> bytes) noexcept { md5_update(&context_, bytes.size(), bytes.data()); }
  // The digest of everything so far; the running state stays usable.
  std::array<std::uint8_t, 16> digest() const noexcept {
    md5_ctx copy = context_;  // nettle's digest starts the context afresh
    std::array<std::uint8_t, 16> out{};
    md5_digest(&copy, out.size(), out.data());
    return out;
  }

 private:
  md5_ctx context_{};
};

}  // namespace vorn_native_audio::bounce::encode
