// JSON as a track's stored fields, a caller's track_state and the song's
// environment, through track_from_state and live: a render source with its
// controls and post chain, or a refusal, never a fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/json.h"
#include "mcp/fuzz/library_world.h"
#include "mcp/src/tools/song/song.h"

namespace {

namespace json = vorn_base::json;
namespace song = vorn_mcp::tools::song;
using json::Value;

using vorn_mcp::fuzz::check;

struct World : vorn_mcp::fuzz::LibraryWorld {
  World() : LibraryWorld("live-source") {}
};

World& world() {
  static World w;
  return w;
}

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : null;
}

}  // namespace

// The input: {"track": <a stored sound track>, "instrument", "racks",
// "environment", "settings", "state", "master"}, each optional.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  World& w = world();
  Value loop = Value::object();
  loop["tracks"] = 1;
  loop["instruments"] = Value::array({member(*parsed, "instrument")});
  Value sound = Value::object();
  sound["tracks"] = Value::array({member(*parsed, "track")});
  sound["environment"] = member(*parsed, "environment");
  loop["sound"] = std::move(sound);
  loop["racks"] = member(*parsed, "racks");
  const song::Files files{loop, member(*parsed, "settings")};
  const song::Session session = song::session(files);
  const std::vector<song::Track> tracks = song::tracks(files, session);
  check(!tracks.empty());
  std::optional<song::Track> track = tracks[0];
  if (const Value* state = json::find(*parsed, "state")) {
    auto stated = song::track_from_state(track, *state, 0);
    if (!stated) {
      check(!stated.error().message.empty());
      return 0;
    }
    track = std::move(*stated);
  }
  const bool master = json::find_bool(*parsed, "master") != false;
  const auto got = song::live(w.ctx(), *track, session, std::nullopt, master);
  if (!got) {
    check(!got.error().message.empty());
    return 0;
  }
  check(!got->definition.empty() && !got->applied.empty());
  check(json::is_object(got->controls) && json::is_object(got->post) && json::is_object(got->song));
  check(json::parse(json::dump(got->post)).has_value());
  return 0;
}
