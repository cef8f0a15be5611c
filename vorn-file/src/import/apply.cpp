/*
 * Turns a plan into files in the store. `apply_import` drives the passes, and one `outcome` holds
 * the first failure, which skips the passes after it. The passes share the store's staging area:
 * `check` reads what `stage_one` put there, and `install` moves it into place. When a place turns
 * out to be taken, the planned digests decide whether that counts as success.
 */
#include "vorn-file/src/import/apply.h"

#include <map>

#include "vorn-file/src/hash.h"
#include "vorn-file/src/import/naming.h"
#include "vorn-file/src/validate.h"

namespace vorn_file::import::apply {
namespace {

// Passes the copied bytes on, remembering the sink's own failure.
Result<> stage_one(open::SongFile& file, const plan::Write& write, store::Store& store) {
  const std::string key = write.place.key();
  return store.stage(write.place, [&](container::io::Sink& sink) -> Result<> {
    if (const auto* bytes = std::get_if<plan::Bytes>(&write.source)) {
      auto put = sink.write(bytes->bytes);
      if (!put) return std::unexpected(Error::io(key, put.error()));
      return {};
    }
    const auto& archived = std::get<plan::Archived>(write.source);
    VORN_TRY(sha, file.archive.copy(archived.path, sink));
    // The digest is known only after the entry has passed through the sink, so a mismatch shows up
    // once the bytes are written; failing the callback is what stops the import.
    if (sha != archived.sha256) return std::unexpected(Error::refused(archived.path, "is damaged (its SHA-256 does not match)"));
    return {};
  });
}

// The digest the place will have once installed. Archived entries were held to theirs in
// `stage_one`, so only documents rewritten in memory need hashing.
std::string planned_digest(const plan::Source& source) {
  if (const auto* archived = std::get_if<plan::Archived>(&source)) return archived->sha256;
  return hash::sha256(std::get<plan::Bytes>(source).bytes);
}

// Only an I/O error carrying exactly the `store::taken` message counts; other failures go back to
// the caller unchanged.
bool is_taken(const Error& error) {
  const auto* io = std::get_if<error::Io>(&error.value);
  return io != nullptr && io->message == store::taken;
}

// A place taken since the plan was read, by another import that put the
// very same file there (two kits sharing a sample, imported at once), is as
// good as installed; whatever else is there stays, and stops the import.
Result<> install_place(const plan::Plan& plan, const store::Place& place, store::Store& store) {
  auto installed = store.install(place);
  if (installed || !is_taken(installed.error())) return installed;
  for (const plan::Write& write : plan.writes) {
    if (write.place != place) continue;
    // If the file has gone again the digest is absent, and the original "taken" error is returned
    // below.
    VORN_TRY(stored, plan::digest(store, place));
    if (stored && *stored == planned_digest(write.source)) return {};
  }
  return installed;
}

// The folder counterpart of `install_place`: a taken folder passes only if its file names and
// digests both match what the plan would have written.
Result<> install_instrument(const plan::Plan& plan, const std::string& id, store::Store& store) {
  auto installed = store.install_instrument(id);
  if (installed || !is_taken(installed.error())) return installed;
  // File name to planned digest, gathered from the writes that belong to this instrument.
  std::map<std::string, std::string> expected;
  for (const plan::Write& write : plan.writes)
    if (const auto* file = std::get_if<store::Instrument>(&write.place.value()); file && file->id == id)
      expected[file->file] = planned_digest(write.source);
  VORN_TRY(files, store.instrument_files(id));
  if (!files) return installed;
  VORN_TRY(same, plan::same_instrument(store, id, *files, expected));
  if (same) return {};
  return installed;
}

}  // namespace

Result<> check(const plan::Plan& plan, store::Store& store) {
  for (const plan::Install& install : plan.installs) {
    if (const auto* whole = std::get_if<plan::InstallInstrument>(&install)) {
      // Lets the validator ask for files by name and answers from the staged ones. A name that
      // cannot form a place is reported as absent, not as an error.
      const validate::Reader reader = [&](std::string_view name) -> Result<std::optional<std::string>> {
        auto place = store::Place::instrument(whole->id, name);
        if (!place) return std::optional<std::string>();
        return store.staged(*place);
      };
      if (auto ok = validate::instrument(whole->id, reader); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    // Among single places only characters are checked here; samples, takes and take notes pass
    // through.
    const auto& place = std::get<store::Place>(install);
    if (const auto* character = std::get_if<store::Character>(&place.value())) {
      VORN_TRY(bytes, store.staged(place));
      if (!bytes) return std::unexpected(Error::io(place.key(), "is not staged"));
      if (auto ok = validate::character(character->id, *bytes); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return {};
}

Result<> install(const plan::Plan& plan, store::Store& store) {
  for (const plan::Install& install : plan.installs) {
    if (const auto* whole = std::get_if<plan::InstallInstrument>(&install)) {
      if (auto ok = install_instrument(plan, whole->id, store); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      if (auto ok = install_place(plan, std::get<store::Place>(install), store); !ok)
        return std::unexpected(std::move(ok.error()));
    }
  }
  return {};
}

Result<Imported> apply_import(open::SongFile& file, plan::Plan plan, store::Store& store) {
  if (auto begun = store.begin(); !begun) return std::unexpected(std::move(begun.error()));
  Result<> outcome;
  for (const plan::Write& write : plan.writes) {
    outcome = stage_one(file, write, store);
    if (!outcome) break;
  }
  if (outcome) outcome = check(plan, store);
  if (outcome) outcome = install(plan, store);
  // Runs after a failed pass too, since `begin` succeeded. If both went wrong, the error of the
  // pass is reported before the one from finishing.
  auto finished = store.finish();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!finished) return std::unexpected(std::move(finished.error()));
  // The count is of installs, not files: two samples and an instrument of five files give 3.
  // Places that already held the same bytes are included.
  return Imported{std::move(plan.existing), std::move(plan.song), plan.installs.size()};
}

}  // namespace vorn_file::import::apply
