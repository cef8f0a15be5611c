// Reads the bytes as a page message and turns it into its session command:
// whatever decodes becomes a command or a refusal that says why, and a sound
// page action becomes the session's or one of its five sentences.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "desktop-protocol/src/message/message.h"
#include "desktop/src/request.h"
#include "desktop/src/sound/sound.h"

namespace {
namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);
  if (!value) return 0;
  auto message = protocol::Message::read(*value);
  if (!message) return 0;
  if (auto* fields = std::get_if<protocol::Message::SoundFields>(&message->kind)) {
    static const std::set<std::string, std::less<>> sentences{
        "There is no such track.", "Invalid sound action.", "Invalid parameter.", "Invalid character.",
        "Invalid control."};
    const auto made = vorn_desktop::sound::action(fields->action);
    require(made || sentences.contains(made.error()), "a sound refusal is one of its sentences");
  }
  const auto command = vorn_desktop::request(std::move(*message), nullptr);
  if (!command) {
    require(!command.error().empty(), "a refusal says why");
    return 0;
  }
  require(command->index() < std::variant_size_v<vorn_native_window::session::Command>, "a command is one of its kind");
  return 0;
}
