// Reads the bytes as a release's "version.json" through decoding and every
// check a release passes: no input crashes, a refusal always says why, and
// an accepted release keeps the rules it was checked against.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/unicode.h"
#include "core/fuzz/input.h"
#include "desktop/src/update/feed/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_core::fuzz::require;
  namespace feed = vorn_desktop::update::feed;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = feed::read_manifest(text);
  if (!manifest) {
    require(!manifest.error().empty(), "a refusal says why");
    return 0;
  }
  auto version = feed::parse_version(manifest->version);
  if (!version) {
    require(!version.error().empty(), "a bad version says why");
    return 0;
  }
  auto kind = feed::supported(*manifest, *version);
  if (kind) {
    require(manifest->name == "VORN", "only VORN is supported");
    require(manifest->bytes >= 1 && manifest->bytes <= 2'000'000'000, "the size is in range");
    require(manifest->sha256.size() == 64, "the digest is whole");
    require(version->pre.empty() && version->build.empty(), "no pre-release is supported");
    require(vorn_base::unicode::scalar_count(manifest->notes) <= 1200, "the notes are short");
    require(feed::archive_name(*kind) == manifest->file, "the file is the kind's archive");
  } else {
    require(!kind.error().empty(), "a refusal says why");
  }
  auto minimum = feed::os(manifest->minimum_system);
  if (!minimum) require(!minimum.error().empty(), "a bad system version says why");
  return 0;
}
