// Putting a character into a definition: a `vorn.character/1` document
// becomes the definition's attitude or environment section (replace), or
// adds its blocks and words to the section already there (append). The new
// definition is proved by compiling it whole before its text is returned.
// Takes texts and returns a text; writes nothing. Compile-time code on any
// thread: allocates.
#pragma once

#include <string>
#include <string_view>

#include "instrument/src/error.h"

namespace vorn_instrument::chain {

// The new definition pretty-printed (two-space indents, members in the
// definition's own order, numbers in the form they were read), or the first
// error met.
error::Result<std::string> apply_character(std::string_view definition, std::string_view character, bool append);

}  // namespace vorn_instrument::chain
