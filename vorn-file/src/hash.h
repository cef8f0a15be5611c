// SHA-256 (FIPS 180-4) names every asset of a document file and every drum
// pad sample. The steps are nettle's; the digest is handed out as 64
// lowercase hexadecimal digits, and digests compare as exact texts. The
// hasher is copyable and never allocates.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_file::hash {

inline constexpr std::size_t hex_length = 64;

class Sha256 {
 public:
  Sha256() noexcept;
  void update(std::string_view bytes) noexcept;
  // The digest of everything fed; the hasher is spent.
  std::string finish() &&;

 private:
  sha256_ctx context_;
};

std::string sha256(std::string_view bytes);

}  // namespace vorn_file::hash
