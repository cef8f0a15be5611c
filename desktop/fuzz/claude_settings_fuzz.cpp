// Reads the bytes as a JSON settings file of the Claude app or Claude Code,
// judges it, and connects and disconnects in a file of its own: no input
// crashes; what VORN writes reads back as an object with the entry as asked,
// a file VORN cannot read is left byte for byte, and one it connects and
// disconnects keeps every value it held.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "core/fuzz/input.h"
#include "desktop/src/assistant/links.h"

namespace {
namespace as = vorn_desktop::assistant;
namespace fs = std::filesystem;
using vorn_core::fuzz::require;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const as::Places& places() {
  static const as::Places p = [] {
    const fs::path root = fs::temp_directory_path() / ("vorn-fuzz-claude-" + std::to_string(::getpid()));
    fs::create_directories(root / ".config/Claude");
    return as::Places::make(root, root / "data", std::nullopt, std::nullopt, std::nullopt);
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path server = "/opt/VORN.app/Contents/MacOS/vorn-mcp";
  const as::Read read = as::parse_object(bytes, "config.json");
  if (const auto* object = std::get_if<as::Value>(&read)) (void)as::link_of(*object, server);

  const fs::path config = as::app_config(places());
  fs::remove(config);
  fs::remove(config.string() + ".bak");
  {
    std::ofstream out(config, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const bool connected = as::app_connect(places(), server).has_value();
  if (std::holds_alternative<std::string>(read)) {
    require(!connected && contents(config) == bytes, "an unreadable file is left alone");
    return 0;
  }
  if (connected) {
    require(as::app_state(places(), server) == as::Link::connected, "a connect reads back connected");
    require(as::app_disconnect(places()).has_value(), "a connected file disconnects");
    require(as::app_state(places(), server) == as::Link::none, "a disconnect reads back without the entry");
    // With servers of its own and none named vorn, the file holds every value
    // it held, numbers of any size included.
    const auto& before = std::get<as::Value>(read);
    const as::Value* servers = vorn_base::json::find(before, "mcpServers");
    if (servers != nullptr && vorn_base::json::find(*servers, "vorn") == nullptr) {
      const as::Read after = as::read_object(config);
      require(std::holds_alternative<as::Value>(after) && vorn_base::json::same(std::get<as::Value>(after), before),
              "a connect and a disconnect keep every value");
    }
  }
  return 0;
}
