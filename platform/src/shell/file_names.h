// Document file names as the panels and the commands behind them treat them:
// an extension is the text after the last dot of the last name (a name whose
// only dot begins it has none), compared ignoring the case of ASCII letters
// and only when it is UTF-8. One rule for the panels' filters, their fix-up
// of a typed name, and the commands that test what they were given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn_platform::shell {

bool has_extension(const std::filesystem::path& path, std::string_view extension);

// `path` when it has the extension, else its text followed by "." and the
// extension: Drums → Drums.vornkit, Drums.zip → Drums.zip.vornkit.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// A file filter pattern that matches the extension in any ASCII case:
// "*.[vV][oO][rR][nN]" for "vorn"; other characters stand as they are.
std::string any_case_pattern(std::string_view extension);

}  // namespace vorn_platform::shell
