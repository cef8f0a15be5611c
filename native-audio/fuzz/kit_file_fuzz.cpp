// Feeds arbitrary bytes as a user kit file, read alone and through the
// folder's list. Nothing may crash; a kit read is one the list gives too,
// with a clean name of 1 to 24 characters and twelve voices, and writing it
// back and reading that gives the same kit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/unicode.h"
#include "native-audio/src/drum_sample/kits.h"

namespace {

namespace fs = std::filesystem;
namespace ds = vorn_native_audio::drum_sample;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vorn-kit-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / "user-1.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const ds::Kits kits(folder());
  const auto kit = kits.read("user-1");
  const auto listed = kits.list();
  if (!kit) {
    if (!listed.empty()) std::abort();
    return 0;
  }
  if (listed.size() != 1 || !(listed[0] == *kit)) std::abort();
  const std::size_t length = vorn_base::unicode::scalar_count(kit->name);
  if (length < 1 || length > 24 || kit->sound.voices.size() != 12) std::abort();
  if (!kits.write(*kit)) std::abort();
  const auto again = kits.read("user-1");
  if (!again || !(*again == *kit)) std::abort();
  return 0;
}
