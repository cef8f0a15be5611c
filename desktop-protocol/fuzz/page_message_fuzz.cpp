// Reads the bytes as a page message. Whatever decodes names one of the 56
// tags, and its played age lies between zero and one second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "desktop-protocol/src/message/message.h"

namespace {
namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);
  if (!value) return 0;
  const auto message = protocol::Message::read(*value);
  if (!message) {
    require(!message.error().empty(), "a refusal says why");
    return 0;
  }
  require(message->kind.index() < std::variant_size_v<protocol::Message::Kind>, "a message is one of its variants");
  require(!protocol::tag(*message).empty(), "a message names its tag");
  const auto age = protocol::played_age(*message);
  require(age >= std::chrono::nanoseconds{0} && age <= std::chrono::seconds{1}, "a played age is within a second");
  return 0;
}
