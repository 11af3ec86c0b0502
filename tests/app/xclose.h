#ifndef TESTS_APP_XCLOSE_HEADER
#define TESTS_APP_XCLOSE_HEADER

#include <string>

// Asks a window on display to close, as a window manager does when its
// close button is pressed (WM_DELETE_WINDOW). False when the display
// cannot be opened.
bool askWindowToClose(const std::string &display, unsigned long window);

#endif
