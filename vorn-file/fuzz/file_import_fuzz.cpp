// Opens the input as a song, instrument and kit file and plans its import
// against a memory store that already holds namesakes of what such files
// bring. Planning never writes, every planned write's place is unique, and
// an install names a place that a write stages (or a staged instrument).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "vorn-file/src/container/io.h"
#include "vorn-file/src/import/plan.h"
#include "vorn-file/src/open.h"
#include "vorn-file/src/store/memory.h"

namespace {

namespace plan = vorn_file::import::plan;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "file import fuzz: %s\n", what);
  std::abort();
}

vorn_file::store::memory::MemoryStore namesakes() {
  vorn_file::store::memory::MemoryStore store;
  store.files["characters/warm.json"] = R"({"format": "vorn.character/1", "id": "warm"})";
  store.files["instruments/keys/definition.json"] = R"({"format": "vorn.instrument/1", "id": "keys"})";
  store.files["instruments/keys/a.wav"] = "RIFF";
  store.files["audio/h0123456789abcdef.wav"] = "a take";
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& kind : vorn_file::manifest::kinds()) {
    auto file = vorn_file::open::open_kind(std::make_unique<vorn_file::container::io::MemorySource>(bytes), kind.kind);
    if (!file) continue;
    auto store = namesakes();
    const auto before = store.files;
    auto planned = plan::plan_import(*file, store);
    require(store.writes == 0 && store.files == before, "planning wrote to the store");
    if (!planned) continue;
    std::set<std::string> written;
    for (const plan::Write& w : planned->writes) require(written.insert(w.place.key()).second, "a place is written twice");
    for (const plan::Install& i : planned->installs)
      if (const auto* place = std::get_if<vorn_file::store::Place>(&i))
        require(written.contains(place->key()), "an install has no staged file");
  }
  return 0;
}
