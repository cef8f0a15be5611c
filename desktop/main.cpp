// vorn-desktop: the application's pages in native windows. Builds the shell's
// context, serves the packaged front end beside the executable and runs the
// shell until the application exits.
#include <iostream>
#include <memory>
#include <utility>

#include "desktop/src/assets.h"
#include "desktop/src/main/inner.h"
#include "platform/gtk/src/gtk_shell.h"

int main(int argc, char** argv) {
  auto assets = vorn_desktop::assets::FrontendAssets::open(vorn_desktop::assets::frontend_root());
  if (!assets) {
    std::cerr << "Packaged VORN frontend missing: " << assets.error() << std::endl;
    return 101;
  }
  auto context = vorn_desktop::main::inner(vorn_desktop::main::placeholder());
  context.assets = std::make_unique<vorn_desktop::assets::FrontendAssets>(std::move(*assets));
  auto shell = vorn_platform::gtk::make_shell(argc, argv);
  return shell->run(std::move(context));
}
