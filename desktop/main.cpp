// vorn-desktop: the application's pages in native windows. Start-up, the
// shell's hooks and the exit live in `vorn_desktop::main::run`; this file
// only hands it the process's environment, arguments and executable, and a
// shell that touches no window system until it runs.
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/src/assets.h"
#include "desktop/src/main/run.h"
#include "platform/gtk/src/gtk_shell.h"

extern char** environ;

int main(int argc, char** argv) {
  vorn_desktop::main::Environment environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  const std::vector<std::string> arguments(argv, argv + argc);
  auto executable = vorn_desktop::assets::running_executable();
  auto shell = vorn_platform::gtk::make_shell(argc, argv);
  return vorn_desktop::main::run(*shell, environment, arguments, executable ? *executable : std::filesystem::path());
}
