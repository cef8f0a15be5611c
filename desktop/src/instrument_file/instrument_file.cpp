#include "desktop/src/instrument_file/instrument_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/src/os_error.h"
#include "base/src/bounded_read.h"
#include "native-audio/src/library/paths.h"
#include "vorn-file/src/import/plan.h"

namespace vorn_desktop::instrument_file {

namespace fs = std::filesystem;
namespace io = vorn_file::container::io;
using vorn_desktop_protocol::song_file::InstrumentFileImported;

std::string sentence(const vorn_file::Error& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vorn_file::error::Refused>) {
          if (e.entry == "archive") return "This file can't be imported: it " + e.reason + ".";
          return "This file can't be imported: " + e.entry + " " + e.reason + ".";
        } else if constexpr (std::is_same_v<E, vorn_file::error::Newer>) {
          return "This instrument was made with a newer VORN. Update VORN to import it.";
        } else {
          return "This file couldn't be read (" + e.path + ": " + e.message + ").";
        }
      },
      error.value);
}

vorn_file::store::data_dir::DataDir store(const fs::path& data) {
  return vorn_file::store::data_dir::DataDir(data, vorn_native_audio::library::Paths::resolve(data).root);
}

vorn_file::Result<Installed> install_document(std::unique_ptr<io::Source> source, vorn_file::manifest::Kind kind,
                                              vorn_file::store::Store& into) {
  auto file = vorn_file::open::open_kind(std::move(source), kind);
  if (!file) return std::unexpected(std::move(file).error());
  if (auto verified = file->verify(); !verified) return std::unexpected(std::move(verified).error());
  auto plan = vorn_file::import::plan::plan_import(*file, into);
  if (!plan) return std::unexpected(std::move(plan).error());
  const bool nothing_new = plan->installs.empty();
  auto imported = vorn_file::import::apply::apply_import(*file, std::move(*plan), into);
  if (!imported) return std::unexpected(std::move(imported).error());
  return Installed{.file = std::move(*file), .imported = std::move(*imported), .nothing_new = nothing_new};
}

std::optional<std::string> installed_name(const fs::path& data, const std::string& id) {
  const fs::path definition = vorn_native_audio::library::Paths::resolve(data).instruments / id / "definition.json";
  auto bytes = vorn_base::read_bounded(definition, vorn_file::import::plan::character_bytes);
  if (!bytes) return std::nullopt;
  auto parsed = vorn_base::json::parse(*bytes);
  if (!parsed) return std::nullopt;
  const auto name = vorn_base::json::find_str(*parsed, "name");
  if (!name) return std::nullopt;
  return std::string(*name);
}

vorn_base::Result<std::unique_ptr<io::Source>> open_document(const fs::path& file) {
  // Without blocking: a FIFO placed where the file was answers at once.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("This file couldn't be opened: " + vorn_base::os_error_text(errno) + ".");
  return std::make_unique<io::FdSource>(fd);
}

vorn_base::Result<InstalledInstrument> install_instrument(std::unique_ptr<io::Source> source,
                                                          vorn_file::store::Store& into) {
  auto installed = install_document(std::move(source), vorn_file::manifest::Kind::Instrument, into);
  if (!installed) return std::unexpected(sentence(installed.error()));
  auto id = vorn_file::open::instrument_id(installed->imported.song);
  if (!id) return std::unexpected(sentence(vorn_file::Error::refused("instrument.json", "names no instrument")));
  return InstalledInstrument{.id = std::move(*id), .title = installed->file.manifest.title,
                             .existing = installed->nothing_new};
}

vorn_base::Result<InstrumentFileImported> import_from(const fs::path& file, const fs::path& data) {
  VORN_TRY(source, open_document(file));
  auto into = store(data);
  VORN_TRY(installed, install_instrument(std::move(source), into));
  auto name = installed_name(data, installed.id).value_or(installed.title);
  return InstrumentFileImported{.id = std::move(installed.id), .name = std::move(name), .existing = installed.existing};
}

}  // namespace vorn_desktop::instrument_file
