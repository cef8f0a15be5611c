// Library instruments as files between people: a "vorninstrument" document
// file installed into the library, and the sentence every document file
// failure shows on the page. The import runs on a blocking thread; it takes
// the store's import lock only while it installs.
#pragma once

#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/import/apply.h"
#include "vorn-file/src/manifest.h"
#include "vorn-file/src/open.h"
#include "vorn-file/src/store/data_dir.h"
#include "vorn-file/src/store/store.h"

namespace vorn_desktop::instrument_file {

// The page's sentence for a document file failure.
std::string sentence(const vorn_file::Error& error);

// The document store of a data folder and the library it resolves to (the
// song files' one); no import lock is taken until an import begins.
vorn_file::store::data_dir::DataDir store(const std::filesystem::path& data);

// A document file opened, verified, planned and applied into `into`.
struct Installed {
  vorn_file::open::SongFile file;
  vorn_file::import::apply::Imported imported;
  bool nothing_new = false;  // the plan installed nothing
};
vorn_file::Result<Installed> install_document(std::unique_ptr<vorn_file::container::io::Source> source,
                                              vorn_file::manifest::Kind kind, vorn_file::store::Store& into);

// A document file opened for reading, or "This file couldn't be opened: …".
vorn_base::Result<std::unique_ptr<vorn_file::container::io::Source>> open_document(const std::filesystem::path& file);

// An instrument file installed into `into`: its instrument's id, the title
// its manifest records, and whether the plan installed nothing.
struct InstalledInstrument {
  std::string id;
  std::string title;
  bool existing = false;
};
vorn_base::Result<InstalledInstrument> install_instrument(std::unique_ptr<vorn_file::container::io::Source> source,
                                                          vorn_file::store::Store& into);

// Installs an instrument file into the library of `data`. Blocking.
vorn_base::Result<vorn_desktop_protocol::song_file::InstrumentFileImported> import_from(
    const std::filesystem::path& file, const std::filesystem::path& data);
// The name of an installed instrument as its definition gives it; none when
// the definition cannot be read or names none.
std::optional<std::string> installed_name(const std::filesystem::path& data, const std::string& id);

// One library instrument packed into `destination` (the manifest's title is
// the trimmed display name); the bytes written. Blocking.
vorn_base::Result<std::uint64_t> export_to(std::string_view id, std::string_view name, const std::filesystem::path& data,
                                           const std::filesystem::path& destination, std::string_view app_version);

vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::InstrumentFileSaved>>>
desktop_instrument_file_export(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                               std::shared_ptr<Desktop> desktop, std::uint32_t version, std::string id);

}  // namespace vorn_desktop::instrument_file
