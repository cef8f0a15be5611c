// One word of a command line a person pastes into a POSIX shell: left bare
// when nothing in it is special to the shell, else in single quotes.
#pragma once

#include <string>
#include <string_view>

namespace vorn_desktop::settings {

std::string shell_word(std::string_view word);

}  // namespace vorn_desktop::settings
