/*
 * Lowers the main window for automation runs and recognises a bundle by searching its property
 * list as plain text, without parsing it.
 */
#include "desktop/src/background.h"

#include <fstream>
#include <sstream>
#include <string>

#include "desktop/src/assets.h"

namespace vorn_desktop {

namespace background {

void keep_behind(vorn_platform::shell::Window& window, Mode mode) {
  if (mode == Mode::Front) return;
  if (mode == Mode::BehindClickThrough) (void)window.ignore_pointer(true);
  // Our shell never throttles a covered page, so only the ordering is left.
  (void)window.lower();
}

}  // namespace background

bool bundle_declares(const std::filesystem::path& executable, std::string_view identifier) {
  // "/A.app/Contents/MacOS/vorn" gives "/A.app/Contents". A bare "vorn" gives an empty path and is
  // turned away below.
  const auto contents = executable.parent_path().parent_path();
  if (contents.empty()) return false;
  std::ifstream in(contents / "Info.plist", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  // The tags are part of the search, so a longer identifier that merely contains this one does not
  // match.
  return text.str().find("<string>" + std::string(identifier) + "</string>") != std::string::npos;
}

bool in_qa_bundle(const std::filesystem::path& executable) { return bundle_declares(executable, qa_identifier); }

bool in_qa_bundle() {
  auto executable = assets::running_executable();
  return executable && in_qa_bundle(*executable);
}

}  // namespace vorn_desktop
