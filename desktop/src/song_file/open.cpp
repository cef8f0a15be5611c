/*
 * Opens a song file, checks it and installs what it carries into the store. The stages run in a
 * fixed order, open, verify, plan, apply, and the first failure ends the import with a sentence
 * for the person.
 */
#include "desktop/src/song_file/open.h"

#include <memory>
#include <variant>

#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "desktop/src/library_files/library_files.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/import/apply.h"
#include "vorn-file/src/import/plan.h"
#include "vorn-file/src/open.h"

namespace vorn_desktop::song_file::open {

// A reason has to read on from its subject. With the entry "archive" and the reason "is damaged"
// the text ends "it is damaged."; any other entry is named instead of "it".
std::string failure_text(const vorn_file::Error& error) {
  struct Words {
    std::string operator()(const vorn_file::error::Refused& r) const {
      if (r.entry == "archive") return "This file can't be opened: it " + r.reason + ".";
      return "This file can't be opened: " + r.entry + " " + r.reason + ".";
    }
    std::string operator()(const vorn_file::error::Newer&) const { return std::string(text::newer); }
    std::string operator()(const vorn_file::error::Io& e) const {
      return "This file couldn't be opened (" + e.path + ": " + e.message + ").";
    }
  };
  // The visitor needs a matching overload for each kind of error, so a new kind without one does
  // not compile.
  return std::visit(Words{}, error.value);
}

vorn_base::Result<Imported> import(const std::filesystem::path& path, vorn_file::store::Store& store) {
  // This runs under the song list lock: a FIFO or a device put where a song
  // file was must be refused at once, never waited on.
  auto opened = vorn_base::open_regular(path, vorn_base::Links::follow);
  if (!opened) {
    const auto& failure = opened.error();
    // Only a system failure carries an error number to put into words; the other kinds describe
    // their own cause.
    const std::string why = failure.kind == vorn_base::ReadFailure::Kind::system ? vorn_base::os_error_text(failure.error)
                                                                               : failure.cause();
    return std::unexpected(std::string(library_files::text::not_opened) + why + ".");
  }
  // The source takes over the released descriptor, and `import_from` owns the source from here on.
  return import_from(std::make_unique<vorn_file::container::io::FdSource>(opened->release()), store);
}

vorn_base::Result<Imported> import_from(std::unique_ptr<vorn_file::container::io::Source> source,
                                        vorn_file::store::Store& store) {
  const auto words = [](const vorn_file::Error& e) { return std::unexpected(failure_text(e)); };
  auto file = vorn_file::open::open_kind(std::move(source), vorn_file::manifest::Kind::Song);
  if (!file) return words(file.error());
  // Must stay ahead of the plan and the apply step, so that a file failing its check puts nothing
  // into the store.
  if (auto checked = file->verify(); !checked) return words(checked.error());
  auto plan = vorn_file::import::plan::plan_import(*file, store);
  if (!plan) return words(plan.error());
  // The plan was made against this file and this store, so both are passed again; the plan itself
  // is used up.
  auto applied = vorn_file::import::apply::apply_import(*file, std::move(*plan), store);
  if (!applied) return words(applied.error());
  return Imported{.title = file->manifest.title, .id = std::move(applied->existing), .song = std::move(applied->song)};
}

}  // namespace vorn_desktop::song_file::open
