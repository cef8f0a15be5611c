// Feeds the patch engine and the base64 reader arbitrary input. The first
// byte picks: "b" decodes the rest as base64; anything else reads the rest
// as JSON [document, patch]. A refused patch leaves the document strictly
// as it was; an applied one stays within the size cap (and the slack it
// allows small patches), and the engine's count of the compact text matches
// it to the byte, so memory stays flat however the operations copy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "mcp/src/tools/patch.h"
#include "mcp/src/util.h"

namespace {

namespace json = vorn_base::json;
namespace patch = vorn_mcp::tools::patch;

constexpr std::uint64_t limit = 65536;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'b') {
    const auto decoded = vorn_mcp::util::base64_decode(rest);
    if (!decoded) {
      check(decoded.error().starts_with("base64: "));
      return 0;
    }
    const auto again = vorn_mcp::util::base64_decode(vorn_mcp::util::base64_encode(*decoded));
    check(again && *again == *decoded);
    return 0;
  }
  const auto input = json::parse(rest);
  if (!input || !json::is_array(*input) || input->size() != 2) return 0;
  json::Value document = (*input)[0];
  if (patch::compact_size(document) > limit) return 0;
  const json::Value before = document;
  const std::string before_text = json::dump(document);
  const auto applied = patch::apply(document, (*input)[1], limit);
  if (!applied) {
    check(json::same(document, before) && json::dump(document) == before_text);
    check(!applied.error().message.empty());
    return 0;
  }
  const std::string text = json::dump(document);
  check(patch::compact_size(document) == text.size());
  // A merge patch is bounded by its own size rather than by the cap.
  // Below a sixty-fourth of the cap, growth is counted but not yet sized.
  if (json::is_array((*input)[1])) check(text.size() <= limit + limit / 64);
  check(json::parse(text).has_value());
  return 0;
}
