// Feeds both capture handlers a worker answer of any shape: whatever the
// child wrote, the tools answer with text and a result, or a refusal, and
// never publish from or write to a place the answer names. The library is a
// private temporary folder; the answer's `folder` always points at nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/src/json.h"
#include "mcp/fuzz/library_world.h"
#include "mcp/src/tools/capture/capture.h"
#include "mcp/src/tools/render/render.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;

using vorn_mcp::fuzz::check;

struct World : vorn_mcp::fuzz::LibraryWorld {
  Value answer;
  fs::path recording;

  World() : LibraryWorld("capture") {
    recording = root / "take.wav";
    std::ofstream(recording) << "RIFF";
    vorn_mcp::tools::render::set_runner(
        [this](const Value&, vorn_mcp::config::Duration, const std::atomic<bool>&,
               const std::function<void(std::string_view)>&) -> std::expected<Value, vorn_mcp::error::ToolError> {
          return answer;
        });
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  World& w = world();
  w.answer = *parsed;
  if (w.answer.is_object()) json::set(w.answer, "folder", Value((w.root / "nothing-here").string()));

  Value arguments = Value::object();
  arguments["id"] = "fuzzed";
  arguments["recording"] = w.recording.string();
  arguments["save"] = false;
  for (auto handler : {vorn_mcp::tools::capture::capture_character, vorn_mcp::tools::capture::capture_instrument}) {
    const auto got = handler(w.ctx(), arguments);
    if (got) {
      check(!got->text.empty());
      check(json::parse(json::dump(got->structured)).has_value());
    } else {
      check(!got.error().message.empty());
    }
  }
  // Nothing reached the library's own folders.
  std::error_code ec;
  check(!fs::exists(w.library->instruments() / "fuzzed", ec));
  check(!fs::exists(w.library->characters(), ec) || fs::is_empty(w.library->characters(), ec));
  return 0;
}
