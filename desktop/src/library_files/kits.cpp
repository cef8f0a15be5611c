#include "desktop/src/library_files/kits.h"

#include <functional>
#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "desktop/src/instrument_file/instrument_file.h"
#include "desktop/src/waiters/waiters.h"
#include "native-audio/src/drum_sample/kits.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
using vorn_desktop_protocol::song_file::LibraryFileImported;
using vorn_desktop_protocol::song_file::LibraryFileKind;
using vorn_platform::tasks::Job;

fs::path kits_dir(const fs::path& data) { return data / "drum-kits"; }

vorn_base::Result<vorn_file::kinds::kit::Kit> kit_samples(std::unique_ptr<vorn_file::container::io::Source> source,
                                                         vorn_file::store::Store& into) {
  auto installed = instrument_file::install_document(std::move(source), vorn_file::manifest::Kind::Kit, into);
  if (!installed) {
    if (std::holds_alternative<vorn_file::error::Newer>(installed.error().value)) {
      return std::unexpected(std::string("This kit was made with a newer VORN. Update VORN to import it."));
    }
    return std::unexpected(instrument_file::sentence(installed.error()));
  }
  // Opening as a kit always reads the kit document.
  VORN_INVARIANT(installed->file.kit.has_value(), "an opened kit file carries its kit");
  return std::move(*installed->file.kit);
}

vorn_base::Result<vorn_file::kinds::kit::Kit> import_kit_samples(const fs::path& file, const fs::path& data) {
  VORN_TRY(source, instrument_file::open_document(file));
  auto into = instrument_file::store(data);
  return kit_samples(std::move(source), into);
}

Job<vorn_base::Result<LibraryFileImported>> import_kit(vorn_platform::tasks::Runtime& runtime, fs::path file,
                                                       std::shared_ptr<Desktop> desktop) {
  const fs::path data = desktop->data_dir;
  std::function<vorn_base::Result<vorn_file::kinds::kit::Kit>()> unpack = [file, data] {
    return import_kit_samples(file, data);
  };
  auto hop = runtime.blocking(std::move(unpack));
  auto kit = co_await hop;
  if (!kit) co_return std::unexpected(std::move(kit).error());
  auto asked = desktop->handle.request_drum_sample(
      vorn_native_audio::control::drum_samples::action::AdoptKit{.name = kit->name, .sound = kit->sound});
  if (!asked) co_return std::unexpected(std::move(asked).error());
  auto waiting = waiters::await(runtime, std::move(*asked), waiters::kind::kit_adoption);
  auto receipt = co_await waiting;
  if (!receipt) co_return std::unexpected(std::move(receipt).error());
  std::string id = receipt->kit.value_or("");
  const auto stored = vorn_native_audio::drum_sample::Kits(kits_dir(data)).get(id);
  co_return LibraryFileImported{.kind = LibraryFileKind::Kit, .id = std::move(id),
                                .name = stored ? stored->name : kit->name, .existing = receipt->existing};
}

}  // namespace vorn_desktop::library_files
