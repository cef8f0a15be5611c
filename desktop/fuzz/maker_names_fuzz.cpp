// Reads the bytes as a recording's file name and names an instrument after
// it: the display name stays within its 40 characters and is never empty,
// every id is one the instrument set accepts, and stepping past a taken id
// or name gives a different one that keeps the same rules.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/unicode.h"
#include "core/fuzz/input.h"
#include "desktop/src/make/names.h"
#include "instrument/src/set/ids.h"

namespace {
namespace make = vorn_desktop::make;
namespace unicode = vorn_base::unicode;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // A path's file name holds no slash and no NUL.
  for (char& c : bytes)
    if (c == '/' || c == '\0') c = '_';

  const std::string name = make::display_name(std::filesystem::path(bytes));
  require(!name.empty(), "a display name is never empty");
  require(unicode::is_valid_utf8(name), "a display name is UTF-8");
  require(unicode::scalar_count(name) <= make::name_characters, "a display name keeps to 40 characters");

  const std::string id = make::id_for(name);
  require(vorn_instrument::set::valid_id(id), "every id is valid");
  require(id.size() <= make::id_characters, "an id keeps to 48 characters");
  require(make::id_for(bytes).size() <= make::id_characters, "an id of raw bytes keeps to 48 characters");

  const std::string next = make::unused_id(id, [&](std::string_view candidate) { return candidate == id; });
  require(next == id + "-2", "a taken id steps to its second form");
  require(vorn_instrument::set::valid_id(next), "a stepped id is valid");

  vorn_native_window::view::library::State state;
  vorn_native_window::view::library::Entry entry;
  entry.id = id;
  entry.name = name;
  state.instruments.push_back(entry);
  const std::string free = make::unused_name(name, &state);
  require(free != name, "a taken name steps on");
  require(unicode::scalar_count(free) <= make::name_characters, "a stepped name keeps to 40 characters");
  require(make::unused_name(name, nullptr) == name, "without a library the name stays");
  return 0;
}
