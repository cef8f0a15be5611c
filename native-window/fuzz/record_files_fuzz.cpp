// Feeds arbitrary bytes to both record files as a stored session would leave
// them: settings.json through `read_value` and `read_preferences`,
// current-loop.json through `read`. Nothing may crash, and a loop that reads
// must prepare again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "native-window/src/persistence/files.h"
#include "native-window/src/persistence/preferences.h"

namespace {

namespace fs = std::filesystem;
namespace lp = vorn_native_window::persistence;

struct Records {
  fs::path dir;
  std::optional<lp::Files> preferences;
  std::optional<lp::Files> loop;
  Records() {
    dir = fs::temp_directory_path() / ("vorn-record-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    preferences.emplace(lp::Files::open_record(dir, true).value());
    loop.emplace(lp::Files::open_record(dir, false).value());
  }
};

Records& records() {
  static Records r;
  return r;
}

void put(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Records& r = records();
  put(r.dir / "settings.json", data, size);
  if (auto value = r.preferences->read_value(); value && *value) {
    (void)lp::read_preferences(**value, lp::MusicSettings{});
  }
  put(r.dir / "current-loop.json", data, size);
  if (auto stored = r.loop->read(); stored && *stored) {
    lp::Capture capture;
    capture.document = std::make_shared<const vorn_core::looper::Document>((*stored)->document);
    capture.tempo = (*stored)->bpm.value_or(120);
    (void)lp::prepare(capture);
  }
  return 0;
}
