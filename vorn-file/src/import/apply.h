// Carrying out a plan: begin an import, stage every planned write, check the
// staged instruments and characters with the library's check, and only then
// move everything into place; the import is finished (its staging removed,
// its lock released) whatever happened after it began. Installs never
// replace a file: one that appeared since planning stops the import there,
// unless it holds the very bytes this import would have put there.
#pragma once

#include <optional>
#include <string>

#include "base/src/json.h"
#include "vorn-file/src/import/plan.h"
#include "vorn-file/src/open.h"
#include "vorn-file/src/store/store.h"

namespace vorn_file::import::apply {

struct Imported {
  std::optional<std::string> existing;
  vorn_base::json::Value song;
  std::size_t installed = 0;
};

Result<Imported> apply_import(open::SongFile& file, plan::Plan plan, store::Store& store);

// Every staged instrument and character of the plan, in install order.
Result<> check(const plan::Plan& plan, store::Store& store);
// The plan's installs in order; those before a failure stay.
Result<> install(const plan::Plan& plan, store::Store& store);

}  // namespace vorn_file::import::apply
