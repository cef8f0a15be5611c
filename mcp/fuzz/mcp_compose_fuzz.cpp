// Feeds the song copy's composition any JSON [reply, arguments]. It refuses
// or gives a document the loop reader takes back with every note it placed,
// and never more than the copy's note limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/src/loop_format/sanitize.h"
#include "mcp/src/tools/sequence/compose.h"

namespace {

namespace json = vorn_base::json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 200000) return 0;
  auto input = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !json::is_array(*input) || input->size() != 2) return 0;
  auto got = vorn_mcp::tools::sequence::compose((*input)[0], (*input)[1]);
  if (!got) {
    check(!got.error().message.empty());
    return 0;
  }
  const auto song = vorn_core::loop_format::sanitize_audio(*got, 6);
  check(song.has_value());
  std::size_t notes = 0;
  for (const auto& layer : song->layers) notes += layer.notes.size();
  check(notes <= vorn_mcp::tools::sequence::max_notes);
  return 0;
}
