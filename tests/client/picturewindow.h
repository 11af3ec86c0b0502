#ifndef TESTS_CLIENT_PICTUREWINDOW_HEADER
#define TESTS_CLIENT_PICTUREWINDOW_HEADER

// A real OpenGL window on a virtual X server of the test's own, for tests
// that look at pictures. Mesa's softpipe renders there: its screenshots
// read back what was drawn (llvmpipe's come back black).

#include "xserver.h"
#include <cstdlib>
#include <irrlicht.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define GM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GM_LEAK_CHECKED 1
#endif
#endif
#ifdef GM_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

class PictureWindow
{
public:
	// The window's device, or null with the reason (no Xvfb, no OpenGL).
	irr::IrrlichtDevice *open(irr::u32 width, irr::u32 height, std::string *why)
	{
#ifdef GM_LEAK_CHECKED
		// The GL driver keeps allocations it never frees and is unloaded
		// before the leak check, which then cannot tell them from ours.
		// Leaks of the game's own code are checked by the null-driver tests.
		__lsan_disable();
		m_leak_check_off = true;
#endif
		if (!m_x.start(why))
			return nullptr;
		setenv("DISPLAY", m_x.display().c_str(), 1);
		setenv("GALLIUM_DRIVER", "softpipe", 1);
		m_device = irr::createDevice(irr::video::EDT_OPENGL,
				irr::core::dimension2d<irr::u32>(width, height), 24, false, false, false);
		if (m_device == nullptr)
			*why = "no OpenGL window on the virtual display";
		return m_device;
	}
	// Drops the device: whatever uses it must be gone first.
	void close()
	{
		if (m_device)
			m_device->drop();
		m_device = nullptr;
		unsetenv("GALLIUM_DRIVER");
#ifdef GM_LEAK_CHECKED
		if (m_leak_check_off)
			__lsan_enable();
		m_leak_check_off = false;
#endif
	}
	~PictureWindow() { close(); }

private:
	bool m_leak_check_off = false;
	XServer m_x;
	irr::IrrlichtDevice *m_device = nullptr;
};

#endif
