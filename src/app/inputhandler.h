#ifndef INPUTHANDLER_HEADER
#define INPUTHANDLER_HEADER

// The game's input event receiver. The engine calls OnEvent on the main
// thread from inside the device's run(); the game loop reads the key flags
// and clears the click flags once per frame.
//
// Key presses act at once: Escape sets g_esc_pressed, F cycles
// g_selected_material, 1-9 pick the hotbar's slot (an empty one changes
// nothing) as the mouse wheel steps through it, R toggles
// g_viewing_range_all (under g_range_mutex), T opens the chat line, + and -
// count volume steps for the game loop. While the chat line is open every
// key press goes to it (Enter queues its text in chat_outbox, Escape closes
// it) and none counts as held, and the wheel does nothing; releases still
// count.

#include "chat.h"
#include "common_irrlicht.h"
#include <IEventReceiver.h>
#include <string>
#include <vector>

// Key codes with a flag: every code the engine names (the last is 0xFE).
#define KEY_FLAG_COUNT 255

// The material the F key selects after `current`: 0, 1, 2, 3, then 0 again.
u16 nextSelectedMaterial(u16 current);

class MyEventReceiver : public IEventReceiver
{
public:
	MyEventReceiver();
	virtual ~MyEventReceiver() {}
	// Always false, so that the engine's own handling goes on.
	virtual bool OnEvent(const SEvent &event);
	// False for key codes outside the table.
	virtual bool IsKeyDown(EKEY_CODE keyCode) const;

	bool leftclicked;  // a left button press arrived since the loop cleared it
	bool rightclicked; // the same for the right button
	// + presses less - presses since the loop took them.
	s32 volume_steps;
	// Per key code below KEY_FLAG_COUNT. The X11 device reports keys it has
	// no code for with numbers above the table, so those are never stored.
	bool keyIsDown[KEY_FLAG_COUNT];

	ChatLine chat;
	// Texts sent from the chat line, oldest first; the game loop takes them.
	std::vector<std::string> chat_outbox;

private:
	// A key press while the chat line is open.
	void chatKey(u32 key, wchar_t c);
};

#endif
