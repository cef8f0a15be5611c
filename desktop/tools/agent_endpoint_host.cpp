// A live song endpoint on a real session in a process of its own, for the
// tests that run it as another user: prints the socket's path and the session
// file's, then serves until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "desktop/tests/agent_song/live.h"

int main() {
  vorn_desktop_test::Live live;
  if (!live.endpoint) return 1;
  std::printf("%s\n%s\n", live.socket().c_str(), live.session_file().c_str());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
