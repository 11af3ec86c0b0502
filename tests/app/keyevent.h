#ifndef KEYEVENT_HEADER
#define KEYEVENT_HEADER

// A key event as the window's device delivers it.

#include "common_irrlicht.h"
#include <cstring>
#include <type_traits>

// Codes beyond the enumeration are stored as their raw number, as the X11
// device does; converting them to the enum would be undefined.
inline SEvent keyEvent(u32 key, bool down, wchar_t c = 0)
{
	SEvent e;
	e.EventType = EET_KEY_INPUT_EVENT;
	std::underlying_type<EKEY_CODE>::type raw = key;
	memcpy(&e.KeyInput.Key, &raw, sizeof(raw));
	e.KeyInput.PressedDown = down;
	e.KeyInput.Char = c;
	e.KeyInput.Shift = false;
	e.KeyInput.Control = false;
	return e;
}

#endif
