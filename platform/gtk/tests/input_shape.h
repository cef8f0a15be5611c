// The input shape of an X window, read from the server on a connection of its
// own: apart from the shell's test, since Xlib's macros collide with its names.
#pragma once

namespace vorn_platform::gtk::test {

// The rectangles of the window's input region; -1 when the server is out of reach.
int input_rectangles(unsigned long window);

}  // namespace vorn_platform::gtk::test
