// The Trash move in a process of its own, for the tests: GLib reads HOME and
// XDG_DATA_HOME once per process, so each folder layout needs a fresh one.
// Moves argv[1] as the desktop moves a library item (the automation folder
// from the environment, as the commands read it) and prints "moved" or the
// failure text.
#include <cstdio>

#include "desktop/src/instrument_file/trash.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto moved = vorn_desktop::instrument_file::trash(argv[1], vorn_desktop::instrument_file::qa_trash());
  std::fputs(moved ? "moved" : moved.error().c_str(), stdout);
  return moved ? 0 : 1;
}
