// Bytes as either of the app's song files (the first byte picks which): the
// readers and the song's sound report answer with text and a record of one
// to six tracks, or a refusal, whatever the app left there.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/src/json.h"
#include "mcp/fuzz/library_world.h"
#include "mcp/src/tools/song/song.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace song = vorn_mcp::tools::song;

using vorn_mcp::fuzz::check;

struct World : vorn_mcp::fuzz::LibraryWorld {
  World() : LibraryWorld("song-files") {
    fs::create_directories(root / "support");
    ::setenv("VORN_DESKTOP_DATA_DIR", (root / "support").c_str(), 1);
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const bool loop = (data[0] & 1) != 0;
  std::error_code ec;
  fs::remove(w.root / "support" / "current-loop.json", ec);
  fs::remove(w.root / "support" / "settings.json", ec);
  {
    std::ofstream out(w.root / "support" / (loop ? "current-loop.json" : "settings.json"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto got = song::get_song_sound(w.ctx(), json::Value::object());
  if (!got) {
    check(!got.error().message.empty());
    return 0;
  }
  check(!got->text.empty());
  const json::Value* tracks = json::find_array(got->structured, "tracks");
  check(tracks != nullptr && !tracks->empty() && tracks->size() <= song::max_tracks);
  check(json::parse(json::dump(got->structured)).has_value());
  return 0;
}
