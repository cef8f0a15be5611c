// Reads the bytes as the export command's request (repeated keys kept, as the
// command parses it), as a file command's source and as a loop load guard.
// Whatever decodes is one of its kinds; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "desktop-protocol/src/exports/request.h"
#include "desktop-protocol/src/message/actions.h"
#include "desktop-protocol/src/song_file/source.h"

namespace {
namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto kept = json::parse(text, json::Repeats::keep)) {
    const auto request = protocol::exports::ExportRequest::read(*kept);
    if (request) {
      require(!protocol::exports::text(request->kind).empty(), "a request names its kind");
    } else {
      require(!request.error().empty(), "a refusal says why");
    }
  }
  const auto value = json::parse(text);
  if (!value) return 0;
  if (const auto source = protocol::song_file::read_source(*value)) {
    require(!protocol::song_file::text(*source).empty(), "a source is one of two");
  }
  (void)protocol::LoopLoadGuard::read(*value);
  return 0;
}
