/*
 * Counts the rectangles over a short-lived X connection of its own; count starts at -1, so a call
 * that sets nothing reads as failure.
 */
#include "platform/gtk/tests/input_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace vorn_platform::gtk::test {

int input_rectangles(unsigned long window) {
  ::Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return -1;
  int count = -1;
  int ordering = 0;
  XRectangle* shape = XShapeGetRectangles(x, static_cast<::Window>(window), ShapeInput, &count, &ordering);
  if (shape != nullptr) XFree(shape);
  XCloseDisplay(x);
  return count;
}

}  // namespace vorn_platform::gtk::test
