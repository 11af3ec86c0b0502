// Apart from the tests: Xlib's macros (None, Status, Bool) would clash with
// other headers.
#include "app/xclose.h"
#include <X11/Xlib.h>

bool askWindowToClose(const std::string &display, unsigned long window)
{
	Display *d = XOpenDisplay(display.c_str());
	if (d == NULL)
		return false;
	XEvent e = {};
	e.xclient.type = ClientMessage;
	e.xclient.window = window;
	e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
	e.xclient.format = 32;
	e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
	e.xclient.data.l[1] = CurrentTime;
	XSendEvent(d, window, False, NoEventMask, &e);
	XFlush(d);
	XCloseDisplay(d);
	return true;
}
