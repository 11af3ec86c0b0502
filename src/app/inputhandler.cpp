/*
 * Turns the engine's keyboard and mouse events into state that the frame loop can read later.
 * Walking keys become held flags, clicks become latched flags, and volume keys add to a signed
 * count, while material, range and quit changes go straight to globals. An open chat line takes
 * over key presses and blocks the wheel, but key releases and mouse clicks still get through.
 */
#include "inputhandler.h"
#include "gamecontrols.h"
#include "globals.h"
#include <cstring>
#include <iostream>
#include <type_traits>

// The F key walks through stone, grass, water and torch.
#define LAST_SELECTABLE_MATERIAL 3

u16 nextSelectedMaterial(u16 current)
{
	// Testing with >= also brings any higher number back to 0: 2 gives 3, then 3 gives 0.
	if (current >= LAST_SELECTABLE_MATERIAL)
		return 0;
	return current + 1;
}

MyEventReceiver::MyEventReceiver()
{
	leftclicked = false;
	rightclicked = false;
	volume_steps = 0;
	for (u32 i = 0; i < KEY_FLAG_COUNT; i++)
		keyIsDown[i] = false;
}

bool MyEventReceiver::OnEvent(const SEvent &event)
{
	if (event.EventType == EET_KEY_INPUT_EVENT) {
		// The X11 device hands out codes beyond the enumeration for keys it
		// has no name for; read the raw number so that no invalid enum value
		// is ever loaded.
		std::underlying_type<EKEY_CODE>::type key;
		memcpy(&key, &event.KeyInput.Key, sizeof(key));
		if (key >= KEY_FLAG_COUNT)
			return false;
		// Releases are handled before the chat test, so a key let go while typing does not stay
		// marked as held.
		if (!event.KeyInput.PressedDown) {
			keyIsDown[key] = false;
			return false;
		}
		// Returning here keeps typed letters from walking the player, and makes Escape close the
		// chat line instead of ending the game.
		if (chat.isOpen()) {
			chatKey(key, event.KeyInput.Char);
			return false;
		}
		keyIsDown[key] = true;

		if (key == KEY_KEY_T) {
			// Walking stops while typing.
			for (u32 i = 0; i < KEY_FLAG_COUNT; i++)
				keyIsDown[i] = false;
			chat.open();
		} else if (key == KEY_ESCAPE) {
			std::cout << "ESC pressed" << std::endl;
			g_esc_pressed = true;
		} else if (key == KEY_KEY_F) {
			g_selected_material = nextSelectedMaterial(g_selected_material);
			std::cout << "Selected material: " << g_selected_material << std::endl;
		} else if (hotbarSlotOfKey(key) >= 0) {
			// An empty slot selects nothing.
			u16 m = hotbarMaterial(hotbarSlotOfKey(key));
			if (m != MATERIAL_AIR && m != g_selected_material) {
				g_selected_material = m;
				std::cout << "Selected material: " << g_selected_material << std::endl;
			}
		} else if (key == KEY_PLUS || key == KEY_ADD || event.KeyInput.Char == L'+') {
			// Presses add up until read: two plus and one minus leave 1.
			volume_steps++;
		} else if (key == KEY_MINUS || key == KEY_SUBTRACT || event.KeyInput.Char == L'-') {
			volume_steps--;
		} else if (key == KEY_KEY_R) {
			bool all;
			{
				// The map update thread and the renderer read it.
				JMutexAutoLock lock(g_range_mutex);
				g_viewing_range_all = !g_viewing_range_all;
				all = g_viewing_range_all;
			}
			// Uses the copy taken under the lock, so printing does not hold up other threads.
			if (all)
				std::cout << "Enabled full viewing range" << std::endl;
			else
				std::cout << "Disabled full viewing range" << std::endl;
		}
	} else if (event.EventType == EET_MOUSE_INPUT_EVENT) {
		if (event.MouseInput.Event == EMIE_LMOUSE_PRESSED_DOWN)
			leftclicked = true;
		else if (event.MouseInput.Event == EMIE_RMOUSE_PRESSED_DOWN)
			rightclicked = true;
		else if (event.MouseInput.Event == EMIE_MOUSE_WHEEL && !chat.isOpen())
			g_selected_material = hotbarScroll(g_selected_material, event.MouseInput.Wheel);
	}
	// False lets the engine pass the event on.
	return false;
}

// Control keys are matched by code first, so a character they carry is not typed into the line.
void MyEventReceiver::chatKey(u32 key, wchar_t c)
{
	if (key == KEY_ESCAPE) {
		chat.cancel();
	} else if (key == KEY_RETURN) {
		std::string text = chat.submit();
		if (!text.empty())
			chat_outbox.push_back(text);
	} else if (key == KEY_BACK) {
		chat.erase();
	} else if (c != 0) {
		chat.type(c);
	}
}

bool MyEventReceiver::IsKeyDown(EKEY_CODE keyCode) const
{
	if ((u32)keyCode >= KEY_FLAG_COUNT)
		return false;
	return keyIsDown[keyCode];
}
