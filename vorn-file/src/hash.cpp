/*
 * Wraps nettle's incremental SHA-256: the constructor readies the context, updates feed it in
 * order, and `finish` reads the digest out as text. The free `sha256` does the three steps for
 * bytes already in memory.
 */
#include "vorn-file/src/hash.h"

#include <cstdint>

namespace vorn_file::hash {

Sha256::Sha256() noexcept { sha256_init(&context_); }

void Sha256::update(std::string_view bytes) noexcept {
  sha256_update(&context_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::string Sha256::finish() && {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context_, sizeof digest, digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(hex_length, '0');
  for (std::size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    // The high half of the byte goes first, so 0x3A becomes "3a".
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return text;
}

std::string sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return std::move(hasher).finish();
}

}  // namespace vorn_file::hash
