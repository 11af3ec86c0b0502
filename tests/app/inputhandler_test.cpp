#include "globals.h"
#include "inputhandler.h"
#include "keyevent.h"
#include <cstring>
#include <gtest/gtest.h>
#include <type_traits>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Resets the globals the receiver writes and captures standard output.
class EventReceiverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!g_range_mutex.IsInitialized())
			g_range_mutex.Init();
		g_esc_pressed = false;
		g_selected_material = 0;
		g_viewing_range_all = false;
		m_old = std::cout.rdbuf(m_out.rdbuf());
	}
	void TearDown() override
	{
		std::cout.rdbuf(m_old);
		g_esc_pressed = false;
		g_selected_material = 0;
		g_viewing_range_all = false;
	}
	std::string takeOutput()
	{
		std::string s = m_out.str();
		m_out.str("");
		return s;
	}
	// Feeds one event; the receiver must never consume an event.
	void feed(const SEvent &e) { EXPECT_FALSE(m_receiver.OnEvent(e)); }

	MyEventReceiver m_receiver;
	std::ostringstream m_out;
	std::streambuf *m_old = nullptr;
};

SEvent mouseEvent(EMOUSE_INPUT_EVENT what)
{
	SEvent e;
	e.EventType = EET_MOUSE_INPUT_EVENT;
	e.MouseInput.Event = what;
	e.MouseInput.X = 100;
	e.MouseInput.Y = 100;
	e.MouseInput.Wheel = 0;
	e.MouseInput.ButtonStates = 0;
	e.MouseInput.Shift = false;
	e.MouseInput.Control = false;
	return e;
}

TEST(SelectedMaterial, CyclesThroughTheFourPlaceableMaterials)
{
	struct Case { u16 from, to; } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {200, 0}};
	for (auto &c : cases)
		EXPECT_EQ(nextSelectedMaterial(c.from), c.to) << c.from;
}

TEST_F(EventReceiverTest, StartsWithNothingHeldOrClicked)
{
	EXPECT_FALSE(m_receiver.leftclicked);
	EXPECT_FALSE(m_receiver.rightclicked);
	for (u32 k = 0; k < KEY_FLAG_COUNT; k++)
		ASSERT_FALSE(m_receiver.IsKeyDown((EKEY_CODE)k)) << k;
}

TEST_F(EventReceiverTest, KeysAreHeldFromPressToRelease)
{
	feed(keyEvent(KEY_KEY_W, true));
	feed(keyEvent(KEY_SPACE, true));
	EXPECT_TRUE(m_receiver.IsKeyDown(KEY_KEY_W));
	EXPECT_TRUE(m_receiver.IsKeyDown(KEY_SPACE));
	EXPECT_FALSE(m_receiver.IsKeyDown(KEY_KEY_S));
	feed(keyEvent(KEY_KEY_W, false));
	EXPECT_FALSE(m_receiver.IsKeyDown(KEY_KEY_W));
	EXPECT_TRUE(m_receiver.IsKeyDown(KEY_SPACE));
	EXPECT_EQ(takeOutput(), "");
}

TEST_F(EventReceiverTest, FourPressesOfFReturnToTheStartAndEachIsShown)
{
	for (int i = 0; i < 4; i++) {
		feed(keyEvent(KEY_KEY_F, true));
		feed(keyEvent(KEY_KEY_F, false)); // a release selects nothing
	}
	EXPECT_EQ(g_selected_material, 0);
	EXPECT_EQ(takeOutput(), "Selected material: 1\nSelected material: 2\n"
							"Selected material: 3\nSelected material: 0\n");
}

TEST_F(EventReceiverTest, RTogglesTheFullViewingRange)
{
	feed(keyEvent(KEY_KEY_R, true));
	EXPECT_TRUE(g_viewing_range_all);
	feed(keyEvent(KEY_KEY_R, false));
	EXPECT_TRUE(g_viewing_range_all);
	feed(keyEvent(KEY_KEY_R, true));
	EXPECT_FALSE(g_viewing_range_all);
	EXPECT_EQ(takeOutput(), "Enabled full viewing range\nDisabled full viewing range\n");
}

TEST_F(EventReceiverTest, EscapeEndsTheGameOnPressOnly)
{
	feed(keyEvent(KEY_ESCAPE, false));
	EXPECT_FALSE(g_esc_pressed);
	feed(keyEvent(KEY_ESCAPE, true));
	EXPECT_TRUE(g_esc_pressed);
	EXPECT_EQ(takeOutput(), "ESC pressed\n");
}

TEST_F(EventReceiverTest, KeyCodesBeyondTheTableAreIgnored)
{
	// The X11 device numbers keys it has no code for above the named ones.
	for (u32 key : {255u, 256u, 300u, 0x7fffu}) {
		feed(keyEvent(key, true));
	}
	for (u32 k = 0; k < KEY_FLAG_COUNT; k++)
		ASSERT_FALSE(m_receiver.IsKeyDown((EKEY_CODE)k)) << k;
	EXPECT_FALSE(g_esc_pressed);
}

TEST_F(EventReceiverTest, OnlyButtonPressesCountAsClicks)
{
	struct Case
	{
		EMOUSE_INPUT_EVENT event;
		bool left, right;
	} cases[] = {
		{EMIE_LMOUSE_PRESSED_DOWN, true, false},
		{EMIE_RMOUSE_PRESSED_DOWN, false, true},
		{EMIE_LMOUSE_LEFT_UP, false, false},
		{EMIE_RMOUSE_LEFT_UP, false, false},
		{EMIE_MOUSE_MOVED, false, false},
		{EMIE_MMOUSE_PRESSED_DOWN, false, false},
		{EMIE_MOUSE_WHEEL, false, false},
	};
	for (auto &c : cases) {
		m_receiver.leftclicked = m_receiver.rightclicked = false;
		feed(mouseEvent(c.event));
		EXPECT_EQ(m_receiver.leftclicked, c.left) << c.event;
		EXPECT_EQ(m_receiver.rightclicked, c.right) << c.event;
	}
	// A click stays until the game loop clears it.
	m_receiver.leftclicked = false;
	feed(mouseEvent(EMIE_LMOUSE_PRESSED_DOWN));
	feed(mouseEvent(EMIE_LMOUSE_LEFT_UP));
	feed(mouseEvent(EMIE_MOUSE_MOVED));
	EXPECT_TRUE(m_receiver.leftclicked);
}

// A press with the character it types, as the X11 device gives both.
SEvent typed(u32 key, wchar_t c)
{
	SEvent e = keyEvent(key, true);
	e.KeyInput.Char = c;
	return e;
}

// T opens the chat line; then the keys type into it instead of walking or
// switching, Enter queues the text, Escape closes without ending the game.
TEST_F(EventReceiverTest, TheChatLineTakesTheKeysWhileOpen)
{
	feed(keyEvent(KEY_KEY_W, true));
	feed(typed(KEY_KEY_T, L't'));
	EXPECT_TRUE(m_receiver.chat.isOpen());
	EXPECT_EQ(m_receiver.chat.text(), L"");
	// Walking stopped with the opening; typed keys never count as held.
	EXPECT_FALSE(m_receiver.IsKeyDown(KEY_KEY_W));
	struct Key
	{
		u32 key;
		wchar_t c;
	} keys[] = {{KEY_KEY_W, L'w'}, {KEY_KEY_F, L'f'}, {KEY_KEY_R, L'r'}, {KEY_KEY_X, L'x'},
			{KEY_BACK, 8}, {KEY_SPACE, L' '}, {0xE9, L'\u00e9'}, {KEY_TAB, L'\t'}};
	for (auto &k : keys)
		feed(typed(k.key, k.c));
	EXPECT_EQ(m_receiver.chat.text(), L"wfr \u00e9");
	for (u32 k = 0; k < KEY_FLAG_COUNT; k++)
		ASSERT_FALSE(m_receiver.IsKeyDown((EKEY_CODE)k)) << k;
	EXPECT_EQ(g_selected_material, 0);
	EXPECT_FALSE(g_viewing_range_all);

	feed(typed(KEY_RETURN, L'\r'));
	EXPECT_FALSE(m_receiver.chat.isOpen());
	EXPECT_EQ(m_receiver.chat_outbox, std::vector<std::string>{"wfr \xc3\xa9"});

	// Escape cancels the line; only a second one ends the game.
	feed(typed(KEY_KEY_T, L't'));
	feed(typed(KEY_KEY_A, L'a'));
	feed(typed(KEY_ESCAPE, 0x1b));
	EXPECT_FALSE(m_receiver.chat.isOpen());
	EXPECT_FALSE(g_esc_pressed);
	EXPECT_EQ(m_receiver.chat_outbox.size(), 1u);
	// A release of a key held before the line opened still counts; keys
	// work as before once it is closed.
	feed(keyEvent(KEY_KEY_W, false));
	feed(keyEvent(KEY_KEY_W, true));
	EXPECT_TRUE(m_receiver.IsKeyDown(KEY_KEY_W));
	feed(keyEvent(KEY_ESCAPE, true));
	EXPECT_TRUE(g_esc_pressed);
	EXPECT_EQ(takeOutput(), "ESC pressed\n");
}

} // namespace

namespace
{

SEvent wheelEvent(f32 notches)
{
	SEvent e = mouseEvent(EMIE_MOUSE_WHEEL);
	e.MouseInput.Wheel = notches;
	return e;
}

// Keys 1-9 pick the hotbar's slots (the empty ones change nothing), the
// wheel steps through the filled ones both ways, F still cycles; with the
// chat line open none of them acts (the keys become text).
TEST_F(EventReceiverTest, HotbarKeysAndWheelChooseThePlaceableMaterial)
{
	const u32 WHEEL_DOWN = 0x20000001, WHEEL_UP = 0x20000002;
	struct Case
	{
		const char *what;
		u16 from;
		std::vector<u32> keys;
		u16 selected;
	} cases[] = {
		{"1 stone", MATERIAL_GRASS, {KEY_KEY_1}, MATERIAL_STONE},
		{"2 grass", MATERIAL_STONE, {KEY_KEY_2}, MATERIAL_GRASS},
		{"3 water", MATERIAL_STONE, {KEY_KEY_3}, MATERIAL_WATER},
		{"4 torch", MATERIAL_STONE, {KEY_KEY_4}, MATERIAL_TORCH},
		{"5 is empty", MATERIAL_WATER, {KEY_KEY_5}, MATERIAL_WATER},
		{"9 is empty", MATERIAL_GRASS, {KEY_KEY_9}, MATERIAL_GRASS},
		{"0 is no slot", MATERIAL_GRASS, {KEY_KEY_0}, MATERIAL_GRASS},
		{"wheel down: the next", MATERIAL_STONE, {WHEEL_DOWN}, MATERIAL_GRASS},
		{"wheel down past the last", MATERIAL_TORCH, {WHEEL_DOWN}, MATERIAL_STONE},
		{"wheel up: the one before", MATERIAL_WATER, {WHEEL_UP}, MATERIAL_GRASS},
		{"wheel up past the first", MATERIAL_STONE, {WHEEL_UP}, MATERIAL_TORCH},
		{"wheel from no slot", 7, {WHEEL_DOWN}, MATERIAL_STONE},
		{"F after a key", MATERIAL_STONE, {KEY_KEY_3, KEY_KEY_F}, MATERIAL_TORCH},
		{"keys in the chat line", MATERIAL_STONE, {KEY_KEY_T, KEY_KEY_3, KEY_KEY_F}, MATERIAL_STONE},
		{"wheel in the chat line", MATERIAL_STONE, {KEY_KEY_T, WHEEL_DOWN, WHEEL_UP}, MATERIAL_STONE},
		{"after the chat line", MATERIAL_STONE, {KEY_KEY_T, KEY_ESCAPE, KEY_KEY_2}, MATERIAL_GRASS},
	};
	for (auto &c : cases) {
		MyEventReceiver receiver;
		g_selected_material = c.from;
		for (u32 k : c.keys) {
			if (k == WHEEL_DOWN || k == WHEEL_UP) {
				EXPECT_FALSE(receiver.OnEvent(wheelEvent(k == WHEEL_DOWN ? -1.0f : 1.0f)));
				continue;
			}
			wchar_t ch = k >= KEY_KEY_0 && k <= KEY_KEY_9 ? (wchar_t)(L'0' + k - KEY_KEY_0) : 0;
			EXPECT_FALSE(receiver.OnEvent(keyEvent(k, true, ch)));
			EXPECT_FALSE(receiver.OnEvent(keyEvent(k, false, ch)));
		}
		EXPECT_EQ(g_selected_material, c.selected) << c.what;
		EXPECT_FALSE(g_esc_pressed) << c.what;
	}
	takeOutput();
}

// + and - count volume steps for the game loop, also as the characters a
// keyboard layout gives them; not while typing.
TEST_F(EventReceiverTest, PlusAndMinusCountVolumeSteps)
{
	struct Case
	{
		const char *what;
		std::vector<std::pair<u32, wchar_t>> keys;
		s32 steps;
	} cases[] = {
		{"plus", {{KEY_PLUS, L'='}}, 1},
		{"keypad", {{KEY_ADD, L'+'}, {KEY_ADD, L'+'}, {KEY_SUBTRACT, L'-'}}, 1},
		{"minus", {{KEY_MINUS, L'-'}, {KEY_MINUS, L'-'}}, -2},
		{"the character alone", {{0x7E, L'+'}}, 1},
		{"in the chat line", {{KEY_KEY_T, L't'}, {KEY_PLUS, L'+'}}, 0},
	};
	for (auto &c : cases) {
		MyEventReceiver receiver;
		for (auto &k : c.keys) {
			receiver.OnEvent(keyEvent(k.first, true, k.second));
			receiver.OnEvent(keyEvent(k.first, false, k.second));
		}
		EXPECT_EQ(receiver.volume_steps, c.steps) << c.what;
	}
}

} // namespace
