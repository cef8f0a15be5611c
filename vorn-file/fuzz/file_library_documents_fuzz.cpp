// Reads the input as a character file and a chain file, and gives it a new id
// the way an import does. A character that reads keeps reading with another
// free id; a chain that reads writes back to bytes that read as the same
// chain; `with_id` of anything either refuses or gives an object carrying
// the id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/src/json.h"
#include "vorn-file/src/import/naming.h"
#include "vorn-file/src/kinds/chain.h"
#include "vorn-file/src/kinds/character.h"

namespace {

namespace json = vorn_base::json;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "file library documents fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto character = vorn_file::kinds::character::read(bytes)) {
    auto renamed = vorn_file::import::plan::with_id("characters/x.json", bytes, "fuzz-renamed");
    require(renamed.has_value(), "a character that reads cannot take an id");
    if (renamed->size() <= vorn_file::kinds::character::max_bytes)
      require(vorn_file::kinds::character::read(*renamed).has_value(), "a renamed character does not read");
  }
  if (auto chain = vorn_file::kinds::chain::read(bytes)) {
    auto again = vorn_file::kinds::chain::read(vorn_file::kinds::chain::file_bytes(*chain));
    require(again.has_value() && again->id == chain->id && again->name == chain->name && again->units == chain->units,
            "a chain does not round-trip");
  }
  if (auto renamed = vorn_file::import::plan::with_id("x.json", bytes, "fuzz-id")) {
    auto value = json::parse(*renamed);
    require(value.has_value() && json::find_str(*value, "id") == "fuzz-id", "with_id lost the id");
  }
  return 0;
}
