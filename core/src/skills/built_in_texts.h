// The SKILL.md texts of the five skills compiled into the program, in their
// fixed order: drums-from-a-song, make-an-instrument, instrument-from-a-record,
// master-my-song, edit-my-arrangement.
#pragma once

#include <array>
#include <string_view>

namespace vorn_core::skills {

const std::array<std::string_view, 5>& built_in_texts();

}  // namespace vorn_core::skills
