// What a running library lists beside its instruments: each character file
// it read and the notices it gives. Plain records that the library publishes
// and the layers above the session read as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instrument/src/library/issue.h"

namespace vorn_instrument::library {

struct CharacterEntry {
  std::string id;
  std::string field;  // "attitude", "environment", or empty when it did not load
  std::string name;
  std::string description;
  std::vector<std::string> words;
  std::vector<check::Issue> errors;

  friend bool operator==(const CharacterEntry&, const CharacterEntry&) = default;
};

struct Notice {
  std::string text;
  std::uint64_t serial = 0;  // 1 for the first, one more for each later notice

  friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace vorn_instrument::library
