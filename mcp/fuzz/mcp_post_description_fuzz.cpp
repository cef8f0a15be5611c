// JSON as a post description over 512 frames: the chain keeps the frame
// count, or refuses and leaves the audio as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "mcp/src/post/post.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = vorn_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  vorn_audio_assets::wav::Audio audio;
  audio.rate = 48000;
  for (std::size_t i = 0; i < 512; ++i) {
    audio.left.push_back(static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i))));
    audio.right.push_back(static_cast<float>(0.5 * std::cos(0.03 * static_cast<double>(i))));
  }
  const auto before = audio.left;
  const auto done = vorn_mcp::post::apply(audio, *parsed);
  check(audio.left.size() == 512 && audio.right.size() == 512);
  if (!done) check(!done.error().empty() && audio.left == before);
  return 0;
}
