// The game's window as a player sees it: a real OpenGL window on a virtual
// X server of the test's own, the hosted server and the client in this
// process, the frame loop drawing, and the key events going through the
// device to the game's receiver. Checks read the frame's screenshot.
//
// Mesa's softpipe renders here: its screenshots read back what was drawn
// (llvmpipe's come back black).

#include "client.h"
#include "client/client_test_util.h"
#include "client/picturewindow.h"
#include "client/seededworld.h"
#include "game.h"
#include "keyevent.h"
#include "globals.h"
#include "server.h"
#include "sound.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace clienttest;

namespace
{

const u32 PICTURE_W = 320, PICTURE_H = 240;

// Pixels of the GUI's white text: every channel at least this.
const u32 TEXT_CHANNEL_MIN = 240;
// Pixels a glyph covers at least half: every channel at least this.
const u32 GLYPH_CHANNEL_MIN = 128;
// The eyes above the feet, world units.
const f32 EYE_UNITS = 15.0f;

class GamePicture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string why;
		device = m_window.open(PICTURE_W, PICTURE_H, &why);
		if (device == NULL)
			GTEST_SKIP() << why;
		device->setEventReceiver(&receiver);
		g_data_dir = std::string(GM_SOURCE_DIR) + "/data";
		m_dir = makeTempDir("gm_game_picture_test");
		dout_server_ptr = &dummyout;

		window.device = device;
		window.driver = device->getVideoDriver();
		window.smgr = device->getSceneManager();
		window.guienv = device->getGUIEnvironment();
		window.loading_text = NULL;
		setUpSkin(window);
		seededworld::setUpMaterials(window.driver, materials, g_data_dir);

		server.reset(new Server(m_dir + "/map"));
		port = startOnFreePort(*server);
		ASSERT_NE(port, 0);
		client.reset(new Client(device, materials));
		client->getLocalPlayer()->updateName("Ada");
		client->connect(nettest::loopback(port));
		loop.reset(new GameLoop(window, receiver, client.get(), server.get()));
		ASSERT_TRUE(loop->begin());
		ASSERT_TRUE(framesUntil(0.05f, [&]() { return client->connectedAndInitialized(); }));
	}
	void TearDown() override
	{
		for (auto &k : m_kept) {
			if (::testing::Test::HasFailure())
				window.driver->writeImageToFile(k.first, k.second.c_str());
			k.first->drop();
		}
		loop.reset();
		client.reset();
		server.reset();
		m_window.close();
		g_selected_material = m_old_material;
		dout_server_ptr = m_old_server;
		g_data_dir = m_old_data_dir;
		if (m_dir.size() > 5)
			removeTree(m_dir);
	}

	// Frames of dtime each (the device's events taken first), with short
	// real pauses for the server's and the client's threads, until done()
	// or the wall-time limit (a hang guard: a softpipe frame under
	// ThreadSanitizer on a busy machine takes a good part of a second).
	template <class F> bool framesUntil(f32 dtime, F done, double limit_s = 40.0)
	{
		return eventually([&]() {
			device->run();
			loop->frame(dtime);
			return done();
		}, limit_s);
	}

	// A key press (and release) through the device, as the window's own
	// events arrive.
	void press(EKEY_CODE key, wchar_t c)
	{
		for (bool down : {true, false})
			device->postEventFromUser(keyEvent(key, down, c));
	}
	void type(const std::wstring &text)
	{
		for (wchar_t c : text)
			press(c == L' ' ? KEY_SPACE : (EKEY_CODE)(KEY_KEY_A + (towupper(c) - L'A')), c);
	}

	// One frame of no time; its picture (dropped by the caller).
	video::IImage *shot()
	{
		device->run();
		loop->frame(0);
		return window.driver->createScreenShot();
	}

	// White text pixels of image within box.
	static u32 textPixels(video::IImage *image, const core::rect<s32> &box)
	{
		u32 n = 0;
		for (s32 y = core::max_(box.UpperLeftCorner.Y, 0);
				y < core::min_(box.LowerRightCorner.Y, (s32)PICTURE_H); y++)
			for (s32 x = core::max_(box.UpperLeftCorner.X, 0);
					x < core::min_(box.LowerRightCorner.X, (s32)PICTURE_W); x++) {
				video::SColor c = image->getPixel(x, y);
				n += c.getRed() >= TEXT_CHANNEL_MIN && c.getGreen() >= TEXT_CHANNEL_MIN &&
						c.getBlue() >= TEXT_CHANNEL_MIN;
			}
		return n;
	}

	// The white pixels the GUI's font draws for text alone on black.
	u32 fontPixels(const std::wstring &text)
	{
		window.driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
		window.guienv->getSkin()->getFont()->draw(text.c_str(),
				core::rect<s32>(0, 0, PICTURE_W, PICTURE_H), video::SColor(255, 255, 255, 255));
		window.driver->endScene();
		video::IImage *image = window.driver->createScreenShot();
		u32 n = image ? textPixels(image, core::rect<s32>(0, 0, PICTURE_W, PICTURE_H)) : 0;
		if (image)
			image->drop();
		return n;
	}

	// Which pixels the GUI's font makes white for text alone on black.
	std::vector<bool> fontMask(const std::wstring &text)
	{
		window.driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
		window.guienv->getSkin()->getFont()->draw(text.c_str(),
				core::rect<s32>(0, 0, PICTURE_W, PICTURE_H), video::SColor(255, 255, 255, 255));
		window.driver->endScene();
		std::vector<bool> mask(PICTURE_W * PICTURE_H, false);
		video::IImage *image = window.driver->createScreenShot();
		if (image == nullptr)
			return mask;
		for (u32 y = 0; y < PICTURE_H; y++)
			for (u32 x = 0; x < PICTURE_W; x++) {
				video::SColor c = image->getPixel(x, y);
				mask[y * PICTURE_W + x] = c.getRed() >= GLYPH_CHANNEL_MIN &&
						c.getGreen() >= GLYPH_CHANNEL_MIN && c.getBlue() >= GLYPH_CHANNEL_MIN;
			}
		image->drop();
		return mask;
	}

	// Pictures written to the working directory if the test fails.
	void keep(video::IImage *image, const std::string &name) { m_kept.emplace_back(image, name); }

	// The box of a GUI element on the screen.
	static core::rect<s32> boxOf(gui::IGUIElement *e) { return e->getAbsolutePosition(); }

	PictureWindow m_window;
	std::vector<std::pair<video::IImage *, std::string>> m_kept;
	LogCapture log; // outlives the client
	RangeSettings range{16, 16};
	std::string m_old_data_dir = g_data_dir;
	u16 m_old_material = g_selected_material;
	std::string m_dir;
	std::ostream *m_old_server = dout_server_ptr;
	MyEventReceiver receiver;
	IrrlichtDevice *device = nullptr;
	GameWindow window;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	std::unique_ptr<Server> server;
	unsigned short port = 0;
	std::unique_ptr<Client> client;
	std::unique_ptr<GameLoop> loop;
};

// T opens the chat line at the bottom, with what is typed in it; after
// Enter the message comes back from the server and shows at the top left.
TEST_F(GamePicture, TheChatLineAndTheMessagesShowInTheWindow)
{
	press(KEY_KEY_T, L't');
	type(L"hello there");
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return loop->chatLineText()->isVisible(); }));
	ASSERT_EQ(std::wstring(loop->chatLineText()->getText()), L"Chat: hello there_");

	core::rect<s32> line_box = boxOf(loop->chatLineText());
	EXPECT_GE(line_box.LowerRightCorner.Y, (s32)PICTURE_H - 10) << "not at the bottom";
	video::IImage *open = shot();
	ASSERT_NE(open, nullptr);
	u32 line_pixels = textPixels(open, line_box);
	keep(open, "picture_chat_line.png");
	u32 line_font = fontPixels(L"Chat: hello there_");
	ASSERT_GT(line_font, 50u);
	// The text on its dark box is all the white there is (a little of the
	// key help line may stand above it).
	EXPECT_GE(line_pixels, line_font * 9 / 10);
	EXPECT_LE(line_pixels, line_font * 13 / 10);

	press(KEY_RETURN, L'\r');
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		return loop->chatLogText()->isVisible() &&
				std::wstring(loop->chatLogText()->getText()) == L"Ada: hello there";
	}));
	EXPECT_FALSE(loop->chatLineText()->isVisible());
	core::rect<s32> log_box = boxOf(loop->chatLogText());
	EXPECT_LT(log_box.UpperLeftCorner.Y, (s32)PICTURE_H / 3) << "not at the top";
	EXPECT_LE(log_box.UpperLeftCorner.X, 5);
	video::IImage *sent = shot();
	ASSERT_NE(sent, nullptr);
	u32 log_pixels = textPixels(sent, log_box);
	u32 line_pixels_after = textPixels(sent, line_box);
	keep(sent, "picture_chat_log.png");
	u32 log_font = fontPixels(L"Ada: hello there");
	EXPECT_GE(log_pixels, log_font * 9 / 10);
	EXPECT_LE(log_pixels, log_font * 13 / 10);
	// The line is gone from the bottom: what white is left there is less
	// than its text was.
	EXPECT_LT(line_pixels_after, line_font / 2);
}

// A remote player's name in the window: drawn in the open, not drawn
// while a wall the host built stands between the eyes and it.
TEST_F(GamePicture, AWallHidesARemotePlayersName)
{
	TestClient bob;
	ASSERT_TRUE(bob.connect(port));
	ASSERT_EQ(bob.handshake(SER_FMT_VER_HIGHEST, "Bob"), SER_FMT_VER_HIGHEST);
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		bob.drain(0.001);
		return client->getLocalPlayer()->touching_ground && client->outstandingRequests() == 0;
	}));
	// Open sky whatever the terrain: the host is held 30 nodes above the
	// ground, Bob 8 nodes ahead of where it looks, standing on a stone
	// (a player in the open air falls between its reports, on both ends).
	Player *host = client->getLocalPlayer();
	const v3f high = host->getPosition() + v3f(0, 300, 0);
	v3f eye = high + v3f(0, 15, 0);
	v3f ahead = loop->camera()->getTarget() - loop->camera()->getPosition();
	ahead.Y = 0;
	ahead.normalize();
	const v3f bob_feet = high + ahead * 80.0f;
	const v3s16 platform = Map::floatToInt(bob_feet) - v3s16(0, 1, 0);
	// Between two reports a player in the air falls on the server: about
	// 4 units in the 0.2 s between a client's reports.
	const f32 ARRIVED_WITHIN = 10.0f;
	// Bob says where it stands once its stone is there: the server takes
	// a player's first report as given, and would not build into it.
	bool bob_up = false;
	auto hold = [&]() {
		host->setPosition(high);
		host->speed = v3f(0, 0, 0);
		if (bob_up)
			bob.send(TestClient::playerPos(bob_feet, v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
		bob.drain(0.001);
	};
	// The server lets players rise no faster than a jump: the host's edits
	// reach from up there once the server has it there too.
	auto hostArrived = [&]() {
		core::list<PlayerInfo> infos = server->getPlayerInfo();
		for (core::list<PlayerInfo>::Iterator i = infos.begin(); i != infos.end(); i++)
			if (i->id != bob.peerId() && i->position.getDistanceFrom(high) <= ARRIVED_WITHIN)
				return true;
		return false;
	};
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		hold();
		return hostArrived() && client->outstandingRequests() == 0;
	}));
	client->addNode(platform, MapNode(MATERIAL_STONE));
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		hold();
		return client->getNode(platform).d == MATERIAL_STONE;
	}));
	bob_up = true;
	Player *remote = nullptr;
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		hold();
		for (Player *p : client->getPlayers())
			if (p->peer_id == bob.peerId())
				remote = p;
		return remote != nullptr && remote->getPosition().getDistanceFrom(bob_feet) < 1.0f &&
				client->outstandingRequests() == 0;
	}));

	// The wall: 3 x 5 x 1 nodes of stone across the middle of the line of sight.
	v3f label_at = remote->getLabelPosition();
	v3s16 mid = Map::floatToInt((eye + label_at) * 0.5f);
	std::vector<v3s16> wall;
	for (s16 dy = -2; dy <= 2; dy++)
		for (s16 dx = -1; dx <= 1; dx++)
			wall.push_back(mid + v3s16(dx, dy, 0));

	// Pixels where the frame differs with the label shown and hidden; the
	// frame's own choice in drawn.
	auto labelPixels = [&](const std::string &name, bool *drawn) {
		hold();
		remote->setPosition(bob_feet);
		video::IImage *frame = shot();
		scene::ITextSceneNode *label = remote->getLabel();
		*drawn = label->isVisible();
		label->setVisible(!*drawn);
		loop->draw();
		video::IImage *other = window.driver->createScreenShot();
		label->setVisible(*drawn);
		u32 n = 0;
		for (u32 y = 0; y < PICTURE_H; y++)
			for (u32 x = 0; x < PICTURE_W; x++)
				n += frame->getPixel(x, y) != other->getPixel(x, y);
		keep(frame, name);
		other->drop();
		return n;
	};

	struct Case
	{
		const char *what;
		bool wall;
	} cases[] = {{"in the open", false}, {"behind the wall", true}, {"the wall dug away", false}};
	for (auto &c : cases) {
		for (v3s16 p : wall) {
			if (c.wall) {
				MapNode stone(MATERIAL_STONE);
				client->addNode(p, stone);
			} else if (client->getNode(p).d != MATERIAL_AIR) {
				client->removeNode(p);
			}
		}
		bool built = framesUntil(0.05f, [&]() {
			hold();
			for (v3s16 p : wall)
				if ((client->getNode(p).d == MATERIAL_STONE) != c.wall)
					return false;
			return true;
		});
		ASSERT_TRUE(built) << c.what;
		bool drawn = false;
		u32 pixels = labelPixels(std::string("picture_label_") + (c.wall ? "wall" : "open") + ".png",
				&drawn);
		EXPECT_EQ(drawn, !c.wall) << c.what;
		// Drawn or not, the name is in view: shown anyway, it would show
		// through the wall.
		EXPECT_GE(pixels, 10u) << c.what;
	}
}

// Shown text with its line breaks back as the spaces they replaced (a
// word broken inside gains a space).
std::wstring unwrapped(const std::wstring &shown)
{
	std::wstring s(shown);
	std::replace(s.begin(), s.end(), L'\n', L' ');
	return s;
}

// Chat in three scripts arrives and is drawn: every character shows its own
// glyph (none blank, none the box of a character no font has).
TEST_F(GamePicture, ChatInEveryScriptIsDrawn)
{
	const std::string latin = "Gr\xc3\xbc\xc3\x9f" "e", greek = "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc"
			"\xce\xad\xcf\x81\xce\xb1", cyrillic = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
			cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
	server->sayToAll(latin + " " + greek + " " + cyrillic + " " + cjk);
	std::wstring expected = L"server: Gr\u00fc\u00dfe \u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 "
			L"\u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c\u8a9e";
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		return loop->chatLogText()->isVisible() &&
				unwrapped(loop->chatLogText()->getText()) == expected;
	}));
	video::IImage *image = shot();
	ASSERT_NE(image, nullptr);
	keep(image, "picture_chat_scripts.png");
	u32 shown = textPixels(image, boxOf(loop->chatLogText()));
	u32 font = fontPixels(expected);
	EXPECT_GE(shown, font * 9 / 10);
	EXPECT_LE(shown, font * 13 / 10);

	// Each character alone: some white, and a picture of its own, unlike
	// the box drawn for a character no font has and unlike the others.
	std::vector<bool> box = fontMask(std::wstring(1, (wchar_t)0x10FFFD));
	u32 box_pixels = std::count(box.begin(), box.end(), true);
	EXPECT_GT(box_pixels, 10u) << "the box of a missing glyph is visible";
	std::vector<std::vector<bool>> seen;
	for (wchar_t c : std::wstring(L"\u00fc\u00df\u039a\u03bb\u041f\u0436\u65e5\u672c\u8a9e")) {
		std::vector<bool> mask = fontMask(std::wstring(1, c));
		EXPECT_GT(std::count(mask.begin(), mask.end(), true), 10) << "U+" << std::hex << (u32)c;
		EXPECT_NE(mask, box) << "U+" << std::hex << (u32)c << " drawn as the missing box";
		for (const std::vector<bool> &other : seen)
			EXPECT_NE(mask, other) << "U+" << std::hex << (u32)c << " looks like another";
		seen.push_back(mask);
	}
}

// A word longer than the window's width wraps inside the chat log instead
// of running past the edge; a full chat line says so.
TEST_F(GamePicture, LongWordsWrapAndAFullChatLineSaysSo)
{
	std::string word(120, 'W');
	server->sayToAll(word);
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return loop->chatLogText()->isVisible(); }));
	std::wstring shown = loop->chatLogText()->getText();
	gui::IGUIFont *font = window.guienv->getSkin()->getFont();
	s32 width = boxOf(loop->chatLogText()).getWidth();
	size_t lines = 1, start = 0;
	for (size_t nl; (nl = shown.find(L'\n', start)) != std::wstring::npos; start = nl + 1) {
		EXPECT_LE((s32)font->getDimension(shown.substr(start, nl - start).c_str()).Width, width);
		lines++;
	}
	EXPECT_LE((s32)font->getDimension(shown.substr(start).c_str()).Width, width);
	EXPECT_GE(lines, 3u) << "120 W do not fit in two lines of " << width << " pixels";
	EXPECT_EQ(unwrapped(shown).substr(0, 9), L"server: W");
	EXPECT_EQ(std::count(shown.begin(), shown.end(), L'W'), 120);

	press(KEY_KEY_T, L't');
	for (int i = 0; i < CHAT_MESSAGE_MAX + 5; i++)
		press(KEY_KEY_X, L'x');
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return loop->chatLineText()->isVisible(); }));
	std::wstring line = loop->chatLineText()->getText();
	EXPECT_EQ(unwrapped(line).rfind(L"Chat (full): xxx", 0), 0u) << "the prompt says it is full";
	press(KEY_BACK, 0);
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		return unwrapped(loop->chatLineText()->getText()).rfind(L"Chat: xxx", 0) == 0;
	}));
}

// The hotbar at the bottom: each filled slot shows its material's texture,
// the empty ones none, and the frame of the chosen slot follows keys 1-9.
TEST_F(GamePicture, TheHotbarShowsTheMaterialsAndTheChosenSlot)
{
	// The key help above the hotbar goes after its first seconds.
	ASSERT_TRUE(framesUntil(1.0f, [&]() { return !loop->helpLine()->isVisible(); }));
	// Mean colour of a box of the picture.
	auto mean = [](video::IImage *image, const core::rect<s32> &box) {
		u32 r = 0, g = 0, b = 0, n = 0;
		for (s32 y = box.UpperLeftCorner.Y; y < box.LowerRightCorner.Y; y++)
			for (s32 x = box.UpperLeftCorner.X; x < box.LowerRightCorner.X; x++) {
				video::SColor c = image->getPixel(x, y);
				r += c.getRed();
				g += c.getGreen();
				b += c.getBlue();
				n++;
			}
		return video::SColor(255, r / n, g / n, b / n);
	};
	// Yellow frame pixels of a slot.
	auto yellow = [](video::IImage *image, const core::rect<s32> &box) {
		u32 n = 0;
		for (s32 y = box.UpperLeftCorner.Y; y < box.LowerRightCorner.Y; y++)
			for (s32 x = box.UpperLeftCorner.X; x < box.LowerRightCorner.X; x++) {
				video::SColor c = image->getPixel(x, y);
				n += c.getRed() > 200 && c.getGreen() > 180 && c.getBlue() < 100;
			}
		return n;
	};
	core::dimension2d<u32> screen(PICTURE_W, PICTURE_H);
	struct Slot
	{
		const char *what;
		bool (*looks)(video::SColor);
	} slots[] = {
		{"stone grey", [](video::SColor c) {
			 return std::abs((s32)c.getRed() - (s32)c.getBlue()) < 20 && c.getRed() > 80;
		 }},
		{"grass green", [](video::SColor c) {
			 return c.getGreen() > c.getRed() + 30 && c.getGreen() > c.getBlue() + 30;
		 }},
		{"water blue", [](video::SColor c) { return c.getBlue() > c.getRed() + 60; }},
		{"a torch's flame", [](video::SColor c) { return c.getRed() > c.getBlue() + 10; }},
	};
	for (u32 key : {KEY_KEY_2, KEY_KEY_4, KEY_KEY_1, KEY_KEY_3}) {
		press((EKEY_CODE)key, (wchar_t)(L'1' + key - KEY_KEY_1));
		s32 chosen = key - KEY_KEY_1;
		ASSERT_TRUE(framesUntil(0.05f, [&]() { return g_selected_material == hotbarMaterial(chosen); }));
		video::IImage *image = shot();
		ASSERT_NE(image, nullptr);
		keep(image, "picture_hotbar_" + std::to_string(chosen + 1) + ".png");
		for (s32 slot = 0; slot < HOTBAR_SLOTS; slot++) {
			core::rect<s32> box = hotbarSlotBox(slot, screen, window.text_height);
			ASSERT_GE(box.UpperLeftCorner.X, 0);
			ASSERT_LE(box.LowerRightCorner.Y, (s32)PICTURE_H);
			u32 frame = yellow(image, box);
			if (slot == chosen) {
				EXPECT_GE(frame, (u32)(4 * (box.getWidth() - 6))) << "slot " << slot;
			} else {
				EXPECT_LT(frame, 4u) << "slot " << slot << " with " << chosen << " chosen";
			}
			core::rect<s32> inner(box.UpperLeftCorner + core::position2d<s32>(8, 8),
					box.LowerRightCorner - core::position2d<s32>(8, 8));
			video::SColor m = mean(image, inner);
			if (slot < 4) {
				EXPECT_TRUE(slots[slot].looks(m)) << slots[slot].what << ": " << m.getRed() << ","
												  << m.getGreen() << "," << m.getBlue();
			}
		}
		// An empty slot is the scene darkened, no texture in it.
		core::rect<s32> empty = hotbarSlotBox(HOTBAR_SLOTS - 1, screen, window.text_height);
		video::SColor e = mean(image, core::rect<s32>(empty.UpperLeftCorner + core::position2d<s32>(8, 8),
				empty.LowerRightCorner - core::position2d<s32>(8, 8)));
		EXPECT_LT(e.getRed() + e.getGreen() + e.getBlue(), 3 * 110u);
	}
	// The HUD names the chosen one.
	EXPECT_NE(std::wstring(loop->hudLine()->getText()).find(L"water"), std::wstring::npos);
}

// The frame loop's sounds on a real OpenAL device (its null output): + and
// - set the volume and say so in the window, and a player walking on the
// ground makes footsteps.
TEST_F(GamePicture, VolumeKeysAndFootsteps)
{
	setenv("ALSOFT_DRIVERS", "null", 1);
	SoundOutput sound;
	std::string why;
	ASSERT_TRUE(sound.open("", g_data_dir, &why)) << why;
	loop->setSound(&sound);
	struct Case
	{
		EKEY_CODE key;
		wchar_t c;
		int presses;
		const wchar_t *shown;
	} cases[] = {
		{KEY_PLUS, L'+', 1, L"Volume 90 %"},
		{KEY_PLUS, L'+', 3, L"Volume 100 %"},
		{KEY_MINUS, L'-', 4, L"Volume 60 %"},
		{KEY_SUBTRACT, L'-', 10, L"Volume 0 %"},
	};
	for (auto &c : cases) {
		for (int i = 0; i < c.presses; i++)
			press(c.key, c.c);
		ASSERT_TRUE(framesUntil(0.05f, [&]() {
			return loop->volumeLine()->isVisible() &&
					std::wstring(loop->volumeLine()->getText()) == c.shown;
		})) << std::wstring(loop->volumeLine()->getText()).size();
	}
	// The line goes after a moment of frames.
	ASSERT_TRUE(framesUntil(0.5f, [&]() { return !loop->volumeLine()->isVisible(); }));

	// Walking on the ground; a wall ahead cannot stop every direction: two
	// seconds each way, in turn, until a step.
	Player *player = client->getLocalPlayer();
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return player->touching_ground; }));
	u32 before = sound.started();
	bool stepped = false;
	for (int round = 0; round < 3 && !stepped; round++)
		for (EKEY_CODE k : {KEY_KEY_W, KEY_KEY_A, KEY_KEY_S, KEY_KEY_D}) {
			receiver.keyIsDown[k] = true;
			int frames = 0;
			stepped = framesUntil(0.05f, [&]() { return sound.started() > before || ++frames > 40; }) &&
					sound.started() > before;
			receiver.keyIsDown[k] = false;
			if (stepped)
				break;
		}
	EXPECT_TRUE(stepped) << "no footstep";
	loop->setSound(nullptr);
}

// With the eyes in a water node the whole view is tinted blue; the same
// place with the water dug away is not.
TEST_F(GamePicture, TheViewIsTintedUnderWater)
{
	Player *player = client->getLocalPlayer();
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		return player->touching_ground && client->outstandingRequests() == 0;
	}));
	// A water node three nodes above the player's head, where nothing
	// stands; the feet held so that the eyes are in it.
	v3s16 feet_node = Map::floatToInt(player->getPosition());
	v3s16 water = feet_node + v3s16(0, 4, 0);
	const v3f held = Map::intToFloat(water) - v3f(0, EYE_UNITS, 0);
	auto hold = [&]() {
		player->setPosition(held);
		player->speed = v3f(0, 0, 0);
	};
	auto meanOf = [](video::IImage *image) {
		f32 r = 0, b = 0;
		for (u32 y = 0; y < PICTURE_H; y++)
			for (u32 x = 0; x < PICTURE_W; x++) {
				video::SColor c = image->getPixel(x, y);
				r += c.getRed();
				b += c.getBlue();
			}
		return std::make_pair(r / (PICTURE_W * PICTURE_H), b / (PICTURE_W * PICTURE_H));
	};
	struct Case
	{
		const char *what;
		bool water;
	} cases[] = {{"eyes in water", true}, {"the water dug away", false}};
	std::pair<f32, f32> seen[2];
	for (int i = 0; i < 2; i++) {
		if (cases[i].water) {
			MapNode w(MATERIAL_WATER);
			client->addNode(water, w);
		} else {
			client->removeNode(water);
		}
		ASSERT_TRUE(framesUntil(0.05f, [&]() {
			hold();
			return (client->getNode(water).d == MATERIAL_WATER) == cases[i].water;
		})) << cases[i].what;
		hold();
		video::IImage *image = shot();
		ASSERT_NE(image, nullptr);
		keep(image, std::string("picture_tint_") + (cases[i].water ? "water" : "air") + ".png");
		seen[i] = meanOf(image);
	}
	// Red falls and blue leads by more under water.
	EXPECT_LT(seen[0].first, seen[1].first - 10) << "red " << seen[0].first << " vs " << seen[1].first;
	EXPECT_GT(seen[0].second - seen[0].first, seen[1].second - seen[1].first + 10);
}

// More than the upper half of the window can hold: the log keeps to that
// half and shows its newest message at the bottom of its box.
TEST_F(GamePicture, TheNewestMessageStaysInViewWhenMoreCame)
{
	std::string words;
	for (int i = 0; i < 40; i++)
		words += "word ";
	for (int i = 0; i < 7; i++)
		server->sayToAll(words);
	server->sayToAll("the newest one");
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		std::wstring log = loop->chatLogText()->getText();
		return loop->chatLogText()->isVisible() && log.find(L"newest") != std::wstring::npos;
	}));
	core::rect<s32> box = boxOf(loop->chatLogText());
	EXPECT_LE(box.LowerRightCorner.Y, (s32)PICTURE_H / 2);
	video::IImage *image = shot();
	ASSERT_NE(image, nullptr);
	keep(image, "picture_chat_newest.png");
	core::rect<s32> last_row(box.UpperLeftCorner.X, box.LowerRightCorner.Y - window.text_height,
			box.LowerRightCorner.X, box.LowerRightCorner.Y);
	u32 shown = textPixels(image, last_row);
	u32 font = fontPixels(L"server: the newest one");
	EXPECT_GE(shown, font * 9 / 10);
	EXPECT_LE(shown, font * 13 / 10);
}

} // namespace
