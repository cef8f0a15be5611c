// One problem the library check finds in an instrument folder: the record
// a load's failure carries, apart from the check that finds it.
#pragma once

#include <optional>
#include <string>

#include "instrument/src/error.h"

namespace vorn_instrument::library::check {

// One problem, tied to a file of the folder (or to the folder's name for id
// problems) and, where known, to a JSON path inside it.
struct Issue {
  std::string file;
  std::string message;  // a whole sentence, without the file's name
  std::optional<std::string> path;

  static Issue make(std::string file, std::optional<std::string> path, std::string message);
  static Issue definition(const error::DefinitionError& error, std::string file);

  // "{file} {path}: {message}", or "{file}: {message}" without a path.
  std::string text() const;

  friend bool operator==(const Issue&, const Issue&) = default;
};

}  // namespace vorn_instrument::library::check
