// Moves the X pointer for the frame benchmark, so the page sees a real hover (a script cannot
// make :hover apply). Reads "X Y" lines (screen pixels) from standard input and moves the
// pointer there through the XTest extension; ends at end of input.  Usage: shell_pointer
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "shell_pointer: cannot open the display\n");
    return 1;
  }
  int x = 0;
  int y = 0;
  while (std::scanf("%d %d", &x, &y) == 2) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
  }
  XCloseDisplay(display);
  return 0;
}
