#include "game.h"
#include "stopsignals.h"
#include "client.h"
#include "clientmap.h"
#include "dedicated.h"
#include "exceptions.h"
#include "freetypefont.h"
#include "gamecontrols.h"
#include "globals.h"
#include "inputhandler.h"
#include "knownservers.h"
#include "server.h"
#include "socket.h"
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <irrlicht.h>
#include <memory>
#include <sstream>
#include <cmath>
#include <sodium.h>
#include <string>
#include <vector>

#define FONT_FILE "fontlucida.png"
#define LOADING_TEXT L"Loading and connecting..."
// Half the width of the loading text's box, pixels.
#define LOADING_TEXT_HALF_WIDTH 150
// The HUD line's box: from (5, 5), this wide, as high as the loading text.
#define HUD_TEXT_LEFT 5
#define HUD_TEXT_WIDTH 300
// The key help's box: above the hotbar, this many rows high, wrapped to the
// window's width (the bottom row is left to a chat line).
#define HELP_LINE_ROWS 2
// How long the window shows the message a game ends with, seconds; its
// frames are this far apart.
#define END_MESSAGE_S 3.0
#define END_MESSAGE_FRAME_NS 50000000L

// Chat: the log starts this many text rows below the top (under the HUD
// line and the not-saving WARNING), up to two rows per message; the chat
// line takes the bottom row, more rows up to this many for a long text.
// All on a translucent dark box.
#define CHAT_LOG_TOP_LINES 2
#define CHAT_LINE_LINES 4
#define PLAYER_LIST_HALF_WIDTH 120
#define CHAT_BOX_COLOUR video::SColor(140, 0, 0, 0)
#define CHAT_LINE_PROMPT L"Chat: "
// The prompt once the line holds all a message may (CHAT_MESSAGE_MAX bytes).
#define CHAT_LINE_FULL_PROMPT L"Chat (full): "

// While waiting for the server's answer: fixed steps, this far apart.
#define CONNECT_WAIT_STEP_S 0.1f
#define CONNECT_WAIT_NS 100000000L

// The camera: its start (overwritten in the first frame), a field of view
// of 1.256636 radians given by its bits, and the far plane.
#define CAMERA_START v3f(1000, 20, 1000)
#define CAMERA_START_TARGET v3f(1001, 20, 1000)
#define CAMERA_FOV_BITS 0x3FA0D973u
#define CAMERA_FAR_UNITS 10000.0f
// The eyes are 1.5 nodes above the feet.
#define EYE_HEIGHT_UNITS 15.0f

#define CROSSHAIR_HALF_PX 10

// The volume line: in this text row from the top, for this long after a
// change, seconds.
#define VOLUME_LINE_ROW 2
#define VOLUME_SHOW_S 2.0f

// The hotbar's looks: a dark translucent slot, its texture this far inside,
// a thin grey frame, the chosen slot's frame thicker and yellow.
#define HOTBAR_SLOT_COLOUR video::SColor(150, 0, 0, 0)
#define HOTBAR_INSET_PX 4
#define HOTBAR_FRAME_COLOUR video::SColor(255, 150, 150, 150)
#define HOTBAR_CHOSEN_COLOUR video::SColor(255, 255, 220, 40)
#define HOTBAR_CHOSEN_FRAME_PX 3
#define TORCH_PICTURE_FILE "torch.png"

// Over the whole view while the eyes are in water.
#define UNDER_WATER_TINT video::SColor(120, 20, 60, 170)
#define HILIGHT_LINE_THICKNESS 10

namespace
{

// The hosted world's last save, so that a failure or a run whose changes
// were never kept ends with an ERROR line and status 1, not as success.
int finishHosting(Server *server, int status)
{
	if (server == NULL)
		return status;
	server->stop();
	return saveAtTheEnd(*server, status);
}

// A game that ends in order leaves in order: the server is told (and its
// acknowledgement awaited briefly), so that the player goes from the other
// players' screens at once. Then the hosted world's last save.
int leaveInOrder(Client &client, Server *server, int status)
{
	client.leave();
	return finishHosting(server, status);
}

void reportStopSignal(int sig)
{
	std::cout << "Got signal " << sig << ", ending the game." << std::endl;
}

// A frame of the GUI alone on black, for the screens before and after the
// game.
void drawGuiFrame(GameWindow &w)
{
	w.driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
	w.guienv->drawAll();
	w.driver->endScene();
}

// Shows the message a game ends with in the middle of the window, for a
// moment or until Escape, the window's close or a stop signal.
void showEndMessage(GameWindow &w, const char *message)
{
	w.guienv->clear();
	w.loading_text = NULL;
	std::string text(message);
	gui::IGUIStaticText *line = w.guienv->addStaticText(L"", core::rect<s32>(0, 0, 1, 1));
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(END_MESSAGE_S);
	while (std::chrono::steady_clock::now() < end && w.device->run() && !g_esc_pressed) {
		s32 h = w.driver->getScreenSize().Height;
		setCentredLine(w, line, utf8ToWide(text), h / 2 - w.text_height / 2);
		drawGuiFrame(w);
		if (takeStopSignal(END_MESSAGE_FRAME_NS))
			break;
	}
}

// Drops the device when the game leaves, after the client and server
// (declared later, so destroyed first) are gone.
struct DeviceHolder
{
	IrrlichtDevice *device = NULL;
	~DeviceHolder()
	{
		if (device)
			device->drop();
	}
};

// The frame loop, until Escape, the window's close or a stop signal.
// Returns the exit status.
int runGameLoop(GameLoop &loop, IrrlichtDevice *device, u16 fps_cap)
{
	if (!loop.begin())
		return 1;
	ITimer *timer = device->getTimer();
	u32 lasttime = timer->getTime();
	FrameCap cap(fps_cap);
	while (device->run()) {
		u32 time = timer->getTime();
		f32 dtime = time > lasttime ? (time - lasttime) * 0.001f : 0;
		loop.updateRange(dtime);
		if (g_esc_pressed)
			break;
		if (int sig = takeStopSignal(0)) {
			reportStopSignal(sig);
			break;
		}
		loop.frame(dtime);
		lasttime = time;
		// The rest of the frame's time is slept out waiting for a stop
		// signal, which then ends the game at once.
		f64 now_s = std::chrono::duration<f64>(
				std::chrono::steady_clock::now().time_since_epoch()).count();
		f64 rest_s = cap.sleepAfterFrame(now_s);
		if (rest_s > 0) {
			if (int sig = takeStopSignal((long)(rest_s * 1e9))) {
				reportStopSignal(sig);
				break;
			}
		}
	}
	return 0;
}

} // namespace

WalkKeys readWalkKeys(const MyEventReceiver &receiver)
{
	WalkKeys keys;
	keys.forward = receiver.IsKeyDown(KEY_KEY_W);
	keys.backward = receiver.IsKeyDown(KEY_KEY_S);
	keys.left = receiver.IsKeyDown(KEY_KEY_A);
	keys.right = receiver.IsKeyDown(KEY_KEY_D);
	keys.jump = receiver.IsKeyDown(KEY_SPACE);
	return keys;
}

gui::IGUIStaticText *addTextLine(GameWindow &w, const std::wstring &text, s32 x, s32 y,
		s32 min_width)
{
	gui::IGUIStaticText *line = w.guienv->addStaticText(L"", core::rect<s32>(x, y, x + 1, y + 1),
			false, false);
	setTextLine(w, line, text, x, y, min_width);
	return line;
}

// The width of text in the GUI's font, pixels.
static s32 textWidth(GameWindow &w, const std::wstring &text)
{
	if (gui::IGUIFont *font = w.guienv->getSkin()->getFont())
		return (s32)font->getDimension(text.c_str()).Width;
	return 0;
}

void setTextLine(GameWindow &w, gui::IGUIStaticText *line, const std::wstring &text, s32 x,
		s32 y, s32 min_width)
{
	line->setText(text.c_str());
	s32 width = core::max_(min_width, textWidth(w, text));
	line->setRelativePosition(core::rect<s32>(x, y, x + width, y + w.text_height));
}

void setCentredLine(GameWindow &w, gui::IGUIStaticText *line, const std::wstring &text, s32 y)
{
	s32 sw = (s32)w.driver->getScreenSize().Width;
	setTextLine(w, line, text, (sw - textWidth(w, text)) / 2, y);
}

GameLoop::GameLoop(GameWindow &window, MyEventReceiver &receiver, Client *client, Server *server,
		u16 fps_cap)
	: m_w(window),
	  m_receiver(receiver),
	  m_client(client),
	  m_server(server),
	  m_camera(NULL),
	  m_cursor(NULL),
	  m_hudtext(NULL),
	  m_range(fps_cap),
	  m_last_fps(-1),
	  m_pointed_old(-1, -1, -1),
	  m_hud_material(254),
	  m_hud_range_all(false),
	  m_hud_node(0, 0, 0),
	  m_helptext(NULL),
	  m_statustext(NULL),
	  m_chat_clock(0),
	  m_chat_log_text(NULL),
	  m_chat_line_text(NULL),
	  m_player_list_text(NULL)
{
}

bool GameLoop::begin()
{
	m_camera = m_w.smgr->addCameraSceneNode(0, CAMERA_START, CAMERA_START_TARGET);
	if (m_camera == NULL)
		return false;
	u32 fov_bits = CAMERA_FOV_BITS;
	f32 fov;
	memcpy(&fov, &fov_bits, sizeof(fov));
	m_camera->setFOV(fov);
	m_camera->setFarValue(CAMERA_FAR_UNITS);

	m_cursor = m_w.device->getCursorControl();
	if (m_cursor)
		m_cursor->setVisible(false);

	if (m_w.loading_text) {
		m_w.loading_text->remove();
		m_w.loading_text = NULL;
	}
	m_hudtext = addTextLine(m_w, L"Gravelmoor", HUD_TEXT_LEFT, HUD_TEXT_LEFT, HUD_TEXT_WIDTH);
	// A torch is drawn in the world without a texture; its slot has a
	// picture of its own.
	for (u16 m : placeableMaterials()) {
		const char *file = m == MATERIAL_TORCH ? TORCH_PICTURE_FILE
				: m < MATERIAL_ID_COUNT ? g_material_filenames[m] : NULL;
		if (file)
			m_hotbar_textures[m] = m_w.driver->getTexture(dataFile(file).c_str());
	}
	m_helptext = m_w.guienv->addStaticText(keyHelpText().c_str(), core::rect<s32>(0, 0, 1, 1),
			false, true);
	placeHelp();
	m_statustext = addTextLine(m_w, L"", 0, 0);
	m_volume_text = addTextLine(m_w, L"", 0, 0);
	m_volume_text->setVisible(false);

	for (gui::IGUIStaticText **t : {&m_chat_log_text, &m_chat_line_text, &m_player_list_text}) {
		*t = m_w.guienv->addStaticText(L"", core::rect<s32>(0, 0, 1, 1), false, true);
		(*t)->setBackgroundColor(CHAT_BOX_COLOUR);
		(*t)->setDrawBackground(true);
		(*t)->setVisible(false);
	}
	// Text longer than its box shows its end: the newest messages, and
	// where the typing is.
	m_chat_log_text->setTextAlignment(gui::EGUIA_UPPERLEFT, gui::EGUIA_LOWERRIGHT);
	m_chat_line_text->setTextAlignment(gui::EGUIA_UPPERLEFT, gui::EGUIA_LOWERRIGHT);

	// A run whose world is not saved says so in the window, under the HUD.
	if (m_server != NULL) {
		std::string lost = m_server->mapNotSavingReason();
		if (lost.empty() == false) {
			std::string line = "WARNING: changes will not be kept: " + lost;
			addTextLine(m_w, utf8ToWide(line), HUD_TEXT_LEFT,
					HUD_TEXT_LEFT + m_w.text_height, HUD_TEXT_WIDTH);
		}
	}
	return true;
}

void GameLoop::updateRange(f32 dtime)
{
	// Requests in flight hold the growth only while the present range
	// still lacks blocks: growing meanwhile would only ask for more.
	Client *client = m_client;
	m_range.update(dtime,
			[client] {
				return client->getMap().blocksMissingInViewingRange() &&
						client->isFetchingBlocks();
			},
			std::cout);
}

void GameLoop::frame(f32 dtime)
{
	steer(readWalkKeys(m_receiver), dtime);
	stepWorld(dtime);
	chat(dtime);
	look();
	point();
	sound(dtime);
	updateHud();
	updateStatus(dtime);
	draw();
	updateCaption();
}

void GameLoop::steer(const WalkKeys &keys, f32 dtime)
{
	Player *player = m_client->getLocalPlayer();
	steerPlayer(player->speed, player->touching_ground, keys, m_look.camera_yaw, dtime,
			player->water);
}

void GameLoop::stepWorld(f32 dtime)
{
	m_client->step(dtime);
	if (m_server)
		m_server->step(dtime);
}

void GameLoop::look()
{
	if (m_cursor) {
		core::position2d<s32> cp = m_cursor->getPosition();
		if (m_look.frame(m_w.device->isWindowActive(), v2s32(cp.X, cp.Y)))
			m_cursor->setPosition(MOUSE_CENTRE_X, MOUSE_CENTRE_Y);
	}
	m_camera_direction = cameraDirection(m_look.camera_yaw, m_look.camera_pitch);
	m_camera_position = m_client->getLocalPlayer()->getPosition() + v3f(0, EYE_HEIGHT_UNITS, 0);
	m_camera->setPosition(m_camera_position);
	m_camera->setTarget(m_camera_position + m_camera_direction);
	m_client->updateCamera(m_camera_position, m_camera_direction);
	m_client->updateLabelSight(m_camera_position);
}

void GameLoop::point()
{
	Client *client = m_client;
	NodeReader readNode = [client](v3s16 p) { return client->getNode(p); };
	m_hilightboxes.clear();
	PointedFace face = findPointedFace(m_camera_position, m_camera_direction,
			m_client->getLocalPlayer()->getPosition(), readNode);
	m_dug = face.found && m_receiver.leftclicked;
	m_placed = face.found && m_receiver.rightclicked;
	if (face.found) {
		if (face.node != m_pointed_old) {
			std::cout << "Pointing at (" << face.node.X << "," << face.node.Y << ","
					  << face.node.Z << ")" << std::endl;
			m_pointed_old = face.node;
		}
		m_hilightboxes.push_back(face.box);

		ITimer *timer = m_w.device->getTimer();
		if (m_receiver.leftclicked) {
			std::cout << "Removing block (MapNode)" << std::endl;
			u32 t0 = timer->getRealTime();
			m_client->removeNode(face.node);
			std::cout << "Took " << timer->getRealTime() - t0 << "ms" << std::endl;
		}
		if (m_receiver.rightclicked) {
			std::cout << "Placing block (MapNode)" << std::endl;
			u32 t0 = timer->getRealTime();
			MapNode n;
			n.d = g_selected_material;
			m_client->addNode(face.neighbour, n);
			std::cout << "Took " << timer->getRealTime() - t0 << "ms" << std::endl;
		}
	}
	// A click with nothing under the crosshair is forgotten.
	m_receiver.leftclicked = false;
	m_receiver.rightclicked = false;
}

namespace
{

// Shows text in t, wrapped to the columns left...right, as high as it
// needs up to max_h: from y down, or up from y when upward. Hidden when
// empty; set only on a change.
void showText(gui::IGUIStaticText *t, const std::wstring &unwrapped, s32 left, s32 right,
		s32 y, s32 max_h, bool upward)
{
	t->setVisible(!unwrapped.empty());
	if (unwrapped.empty())
		return;
	// Wrapped here, words longer than a line too (the static text breaks
	// only at spaces).
	gui::IGUIFont *font = t->getActiveFont();
	std::wstring text = font == NULL ? unwrapped
			: wrapText(unwrapped, right - left, [font](const std::wstring &s) {
				  return (s32)font->getDimension(s.c_str()).Width;
			  });
	if (text != t->getText() || t->getRelativePosition().getWidth() != right - left) {
		// Wrapped at the box's width first, then as high as the lines.
		t->setRelativePosition(core::rect<s32>(left, 0, right, max_h));
		t->setText(text.c_str());
	}
	s32 h = core::min_(t->getTextHeight(), max_h);
	core::rect<s32> box = upward ? core::rect<s32>(left, y - h, right, y)
								 : core::rect<s32>(left, y, right, y + h);
	if (t->getRelativePosition() != box)
		t->setRelativePosition(box);
}

std::wstring joinLines(const std::vector<std::string> &lines)
{
	std::wstring out;
	for (const std::string &l : lines) {
		if (!out.empty())
			out += L'\n';
		out += utf8ToWide(l);
	}
	return out;
}

} // namespace

void GameLoop::chat(f32 dtime)
{
	m_chat_clock += dtime;
	for (const std::string &text : m_receiver.chat_outbox)
		m_client->sendChatMessage(text);
	m_receiver.chat_outbox.clear();
	for (const Client::ChatMessage &m : m_client->takeChatMessages())
		m_chat_log.add(m.sender, m.text, m_chat_clock);

	Client *client = m_client;
	NameOf name_of = [client](u16 id) { return client->playerName(id); };
	core::dimension2d<u32> screen = m_w.driver->getScreenSize();
	s32 sw = screen.Width, sh = screen.Height, th = m_w.text_height;
	s32 left = HUD_TEXT_LEFT, right = core::max_(sw - HUD_TEXT_LEFT, left + 1);

	s32 top = HUD_TEXT_LEFT + CHAT_LOG_TOP_LINES * th;
	// Up to two rows a message, within the upper half of the window.
	s32 log_h = core::max_(core::min_(2 * CHAT_LINES_MAX * th, sh / 2 - top), th);
	showText(m_chat_log_text, joinLines(m_chat_log.lines(m_chat_clock, name_of)), left, right,
			top, log_h, false);

	std::wstring line;
	if (m_receiver.chat.isOpen())
		line = (m_receiver.chat.full() ? CHAT_LINE_FULL_PROMPT : CHAT_LINE_PROMPT) +
				m_receiver.chat.text() + L"_";
	showText(m_chat_line_text, line, left, right, sh, CHAT_LINE_LINES * th, true);

	std::wstring list;
	if (m_receiver.IsKeyDown(KEY_TAB) && !m_receiver.chat.isOpen())
		list = joinLines(playerListLines(m_client->connectedPlayerIds(), name_of));
	s32 rows = 1;
	for (wchar_t c : list)
		rows += c == L'\n';
	showText(m_player_list_text, list, sw / 2 - PLAYER_LIST_HALF_WIDTH,
			sw / 2 + PLAYER_LIST_HALF_WIDTH, sh / 2 - rows * th / 2, sh / 2, false);
}

void GameLoop::sound(f32 dtime)
{
	Player *player = m_client->getLocalPlayer();
	SoundCues::Frame f;
	f.dtime = dtime;
	f.speed = player->speed;
	f.touching_ground = player->touching_ground;
	try {
		f.in_water = m_client->getNode(Map::floatToInt(player->getPosition())).d == MATERIAL_WATER;
	} catch (InvalidPositionException &) {
		// Not loaded: no water to hear.
	}
	f.dug = m_dug;
	f.placed = m_placed;
	for (SoundId id : m_cues.step(f))
		m_sound->play(id);

	if (m_receiver.volume_steps != 0) {
		m_sound->setVolume(m_sound->volume() + m_receiver.volume_steps * VOLUME_STEP);
		m_receiver.volume_steps = 0;
		std::wostringstream text;
		text << L"Volume " << (int)std::lround(m_sound->volume() * 100) << L" %";
		if (!m_sound->active())
			text << L" (no sound)";
		setTextLine(m_w, m_volume_text, text.str(), HUD_TEXT_LEFT,
				HUD_TEXT_LEFT + VOLUME_LINE_ROW * m_w.text_height);
		m_volume_shown_s = VOLUME_SHOW_S;
	}
	m_volume_shown_s -= dtime;
	m_volume_text->setVisible(m_volume_shown_s > 0);
}

void GameLoop::updateHud()
{
	// Only this thread writes g_viewing_range_all.
	v3s16 node = Map::floatToInt(m_client->getLocalPlayer()->getPosition());
	if (g_selected_material == m_hud_material && g_viewing_range_all == m_hud_range_all &&
			node == m_hud_node)
		return;
	m_hud_material = g_selected_material;
	m_hud_range_all = g_viewing_range_all;
	m_hud_node = node;
	setTextLine(m_w, m_hudtext, hudText(g_selected_material, g_viewing_range_all, node),
			HUD_TEXT_LEFT, HUD_TEXT_LEFT, HUD_TEXT_WIDTH);
}

void GameLoop::placeHelp()
{
	// Kept at the bottom of a window that changed its size, above the hotbar.
	core::dimension2d<u32> size = m_w.driver->getScreenSize();
	s32 top = hotbarSlotBox(0, size, m_w.text_height).UpperLeftCorner.Y - HOTBAR_GAP_PX -
			HELP_LINE_ROWS * m_w.text_height;
	core::rect<s32> box(HUD_TEXT_LEFT, top, (s32)size.Width - HUD_TEXT_LEFT,
			top + HELP_LINE_ROWS * m_w.text_height);
	if (box != m_helptext->getRelativePosition())
		m_helptext->setRelativePosition(box);
}

void GameLoop::updateStatus(f32 dtime)
{
	s32 sh = (s32)m_w.driver->getScreenSize().Height;
	if (m_helptext->isVisible()) {
		m_helptext->setVisible(m_help.step(dtime));
		placeHelp();
	}
	std::wstring lost = connectionLostText(m_client->serverSilenceSeconds());
	m_statustext->setVisible(!lost.empty());
	if (!lost.empty())
		setCentredLine(m_w, m_statustext, lost, sh / 2 - m_w.text_height / 2);
}

void GameLoop::draw()
{
	video::IVideoDriver *driver = m_w.driver;
	core::dimension2d<u32> screensize = driver->getScreenSize();
	s32 sw = screensize.Width, sh = screensize.Height;
	if (sh > 0) // a minimised window has no height
		m_camera->setAspectRatio((f32)sw / sh);
	// The sky of the client's time of day, as the fog has it.
	driver->beginScene(true, true, skyColour(m_client->getMap().meshDaylight()));
	m_w.smgr->drawAll();
	if (eyesUnderWater())
		driver->draw2DRectangle(UNDER_WATER_TINT, core::rect<s32>(0, 0, sw, sh));
	drawHotbar();
	video::SColor white(255, 255, 255, 255);
	driver->draw2DLine(core::position2d<s32>(sw / 2 - CROSSHAIR_HALF_PX, sh / 2),
			core::position2d<s32>(sw / 2 + CROSSHAIR_HALF_PX, sh / 2), white);
	driver->draw2DLine(core::position2d<s32>(sw / 2, sh / 2 - CROSSHAIR_HALF_PX),
			core::position2d<s32>(sw / 2, sh / 2 + CROSSHAIR_HALF_PX), white);
	video::SMaterial m;
	m.Lighting = false;
	m.Thickness = HILIGHT_LINE_THICKNESS;
	driver->setMaterial(m);
	// The boxes are in world coordinates, whatever node was drawn last.
	driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
	for (core::list<core::aabbox3d<f32>>::Iterator i = m_hilightboxes.begin();
			i != m_hilightboxes.end(); i++)
		driver->draw3DBox(*i, video::SColor(255, 0, 0, 0));
	m_w.guienv->drawAll();
	driver->endScene();
}

bool GameLoop::eyesUnderWater()
{
	try {
		return m_client->getNode(Map::floatToInt(m_camera_position)).d == MATERIAL_WATER;
	} catch (InvalidPositionException &) {
		return false; // not loaded
	}
}

void GameLoop::drawHotbar()
{
	video::IVideoDriver *driver = m_w.driver;
	core::dimension2d<u32> screen = driver->getScreenSize();
	for (s32 slot = 0; slot < HOTBAR_SLOTS; slot++) {
		core::rect<s32> box = hotbarSlotBox(slot, screen, m_w.text_height);
		driver->draw2DRectangle(HOTBAR_SLOT_COLOUR, box);
		u16 m = hotbarMaterial(slot);
		video::ITexture *t = m < MATERIAL_ID_COUNT ? m_hotbar_textures[m] : NULL;
		if (t != NULL) {
			core::dimension2d<u32> ts = t->getOriginalSize();
			core::rect<s32> inner(box.UpperLeftCorner + core::position2d<s32>(HOTBAR_INSET_PX,
										  HOTBAR_INSET_PX),
					box.LowerRightCorner - core::position2d<s32>(HOTBAR_INSET_PX, HOTBAR_INSET_PX));
			driver->draw2DImage(t, inner, core::rect<s32>(0, 0, ts.Width, ts.Height), NULL, NULL,
					true);
		}
		bool chosen = m != MATERIAL_AIR && m == g_selected_material;
		s32 w = chosen ? HOTBAR_CHOSEN_FRAME_PX : 1;
		video::SColor c = chosen ? HOTBAR_CHOSEN_COLOUR : HOTBAR_FRAME_COLOUR;
		const core::position2d<s32> &a = box.UpperLeftCorner, &b = box.LowerRightCorner;
		driver->draw2DRectangle(c, core::rect<s32>(a.X, a.Y, b.X, a.Y + w));
		driver->draw2DRectangle(c, core::rect<s32>(a.X, b.Y - w, b.X, b.Y));
		driver->draw2DRectangle(c, core::rect<s32>(a.X, a.Y, a.X + w, b.Y));
		driver->draw2DRectangle(c, core::rect<s32>(b.X - w, a.Y, b.X, b.Y));
	}
}

void GameLoop::updateCaption()
{
	u16 fps = m_w.driver->getFPS();
	if (fps == m_last_fps)
		return;
	core::stringw caption = L"Gravelmoor [";
	caption += m_w.driver->getName();
	caption += L"] FPS:";
	caption += (s32)fps;
	m_w.device->setWindowCaption(caption.c_str());
	m_last_fps = fps;
}

void setUpSkin(GameWindow &w, const std::vector<std::string> &font_files)
{
	gui::IGUISkin *skin = w.guienv->getSkin();
	gui::IGUIFont *font = FreeTypeFont::create(w.driver, font_files);
	if (font) {
		skin->setFont(font);
		font->drop(); // the skin keeps its own reference
	} else {
		// No font file: the bitmap font of the data folder (ASCII only).
		std::cout << "No font file found; text is drawn with the bitmap font" << std::endl;
		font = w.guienv->getFont(dataFile(FONT_FILE).c_str());
		if (font)
			skin->setFont(font);
		else
			font = skin->getFont(); // the built-in one
	}
	skin->setColor(gui::EGDC_BUTTON_TEXT, video::SColor(255, 255, 255, 255));
	skin->setColor(gui::EGDC_3D_HIGH_LIGHT, video::SColor(255, 0, 0, 0));
	skin->setColor(gui::EGDC_3D_SHADOW, video::SColor(255, 0, 0, 0));

	core::dimension2d<u32> textsize(0, 0);
	if (font)
		textsize = font->getDimension(LOADING_TEXT);
	std::cout << "Text w=" << textsize.Width << " h=" << textsize.Height << std::endl;
	w.text_height = textsize.Height;
}

int runGame(const Options &a)
{
	blockStopSignals();

	std::string password;
	if (!a.password_file.empty()) {
		std::string error;
		if (!readPasswordFile(a.password_file, password, error)) {
			std::cout << "ERROR: The password file: " << error << std::endl;
			return 1;
		}
	}

	MyEventReceiver receiver;
	DeviceHolder holder;
	holder.device = createDevice(video::EDT_OPENGL,
			core::dimension2d<u32>(a.screenW(), a.screenH()), 16, a.fullscreen(), false, false,
			&receiver);
	if (holder.device == NULL) {
		std::cout << "ERROR: Could not create the game window" << std::endl;
		return 1;
	}
	GameWindow w;
	w.device = holder.device;
	w.device->setResizable(true);
	// The frame loop adds the driver and the frame rate.
	w.device->setWindowCaption(L"Gravelmoor");
	w.driver = w.device->getVideoDriver();
	w.smgr = w.device->getSceneManager();
	w.guienv = w.device->getGUIEnvironment();
	setUpSkin(w);
	s32 sw = a.screenW(), sh = a.screenH();
	w.loading_text = w.guienv->addStaticText(LOADING_TEXT,
			core::rect<s32>(sw / 2 - LOADING_TEXT_HALF_WIDTH, sh / 2 - w.text_height / 2,
					sw / 2 + LOADING_TEXT_HALF_WIDTH, sh / 2 + w.text_height / 2),
			false, false);
	w.loading_text->setTextAlignment(gui::EGUIA_CENTER, gui::EGUIA_UPPERLEFT);
	drawGuiFrame(w);

	// The client and its map keep a pointer to these: they outlive it.
	std::vector<video::SMaterial> materials(MATERIAL_ID_COUNT);
	for (u16 i = 0; i < MATERIAL_ID_COUNT; i++) {
		video::SMaterial &m = materials[i];
		m.Lighting = false;
		m.BackfaceCulling = false;
		if (g_material_filenames[i]) {
			std::string filename = dataFile(g_material_filenames[i]);
			video::ITexture *t = w.driver->getTexture(filename.c_str());
			if (t == NULL) {
				std::cout << "Texture could not be loaded: \"" << filename << "\"" << std::endl;
				return 1;
			}
			m.setTexture(0, t);
		}
		m.setFlag(video::EMF_BILINEAR_FILTER, false);
	}

	// Silent when muted or when no device opens; the game goes on.
	SoundOutput sound;
	if (!a.mute) {
		std::string why;
		if (!sound.open("", g_data_dir, &why))
			std::cout << "No sound: " << why << std::endl;
	}

	std::cout << "Creating server and client" << std::endl;

	// Destroyed in reverse: the client first, then the server, which saves
	// what changed, then (by the holder above) the window.
	SharedPtr<Server> server;
	std::unique_ptr<Client> client;
	try {
		if (a.hosting) {
			std::string world_name;
			std::unique_ptr<WorldStore> store = openOptionsStore(a, world_name);
			server = new Server(std::move(store), world_name);
			applyServerOptions(*server, a);
			try {
				server->start(a.port, a.bind_address);
			} catch (SocketException &e) {
				std::cout << "ERROR: Cannot run the server on port " << a.port << ": "
						  << e.what() << std::endl;
				return 1;
			}
		}

		client.reset(new Client(w.device, &materials[0]));
		client->getLocalPlayer()->updateName(a.playername);

		Address connect_address(0, 0, 0, 0, a.port);
		try {
			connect_address.Resolve(a.connect_name);
		} catch (ResolveError &) {
			std::cout << "Couldn't resolve address" << std::endl;
			return 1;
		}

		client->setLoginServer(std::string(a.connect_name) + ":" + std::to_string(a.port),
				knownServersPath());
		if (!password.empty()) {
			client->setPassword(password);
			sodium_memzero(&password[0], password.size());
		}

		std::cout << "Connecting to server..." << std::endl;
		client->connect(connect_address);

		try {
			// Ends when the server has answered our init, or when the
			// connection gives the server up after its time-out; a server
			// that keeps answering with nothing we can use is given up
			// after as long. The window shows the wait and ends it on
			// Escape or its close, as a stop signal does.
			float waited = 0;
			bool prompting = false;
			for (;;) {
				if (client->connectedAndInitialized())
					break;
				bool window_open = w.device->run();
				std::wstring line;
				if (client->loginState() == Client::LOGIN_NEEDS_PASSWORD) {
					// The password is typed into the chat line, shown as
					// stars; Enter sends it, Escape ends the wait.
					if (!prompting) {
						receiver.chat_outbox.clear();
						receiver.chat.open();
						prompting = true;
						std::cout << "Password for " << a.playername << " at " << a.connect_name
								  << ":" << a.port << ": asked in the window" << std::endl;
					}
					if (!receiver.chat_outbox.empty()) {
						client->setPassword(receiver.chat_outbox.front());
						for (std::string &t : receiver.chat_outbox)
							sodium_memzero(&t[0], t.size());
						receiver.chat_outbox.clear();
						prompting = false;
					} else if (!receiver.chat.isOpen()) {
						return leaveInOrder(*client, server != NULL ? &*server : NULL, 0);
					}
					line = passwordPromptText(a.playername, a.connect_name, a.port,
							receiver.chat.text().size());
				} else {
					// No chat line is drawn before the game: no keys go
					// into one, so Escape ends the wait.
					if (receiver.chat.isOpen())
						receiver.chat.cancel();
					line = connectWaitText(a.connect_name, a.port, waited);
				}
				if (!window_open || g_esc_pressed)
					return leaveInOrder(*client, server != NULL ? &*server : NULL, 0);
				setCentredLine(w, w.loading_text, line,
						(s32)w.driver->getScreenSize().Height / 2 - w.text_height / 2);
				drawGuiFrame(w);
				// A person typing is not a server that does not answer.
				if (prompting)
					waited = 0;
				if (waited >= GAME_PEER_TIMEOUT_S) {
					std::cout << "Timed out." << std::endl;
					showEndMessage(w, "Timed out.");
					return finishHosting(server != NULL ? &*server : NULL, 1);
				}
				waited += CONNECT_WAIT_STEP_S;
				client->step(CONNECT_WAIT_STEP_S);
				if (server != NULL)
					server->step(CONNECT_WAIT_STEP_S);
				if (int sig = takeStopSignal(CONNECT_WAIT_NS)) {
					reportStopSignal(sig);
					return leaveInOrder(*client, server != NULL ? &*server : NULL, 0);
				}
			}
		} catch (con::PeerNotFoundException &) {
			std::cout << "Timed out." << std::endl;
			showEndMessage(w, "Timed out.");
			return 1;
		}
		// Clicks and keys of the wait are not the game's.
		receiver.leftclicked = false;
		receiver.rightclicked = false;

		Server *s = server != NULL ? &*server : NULL;
		GameLoop loop(w, receiver, client.get(), s, a.fps);
		loop.setSound(&sound);
		return leaveInOrder(*client, s, runGameLoop(loop, w.device, a.fps));
	} catch (con::PeerNotFoundException &) {
		std::cout << "Connection timed out." << std::endl;
		showEndMessage(w, "Connection timed out.");
		return 1;
	} catch (ServerDisconnectedException &e) {
		// The server has forgotten us already: nothing to leave.
		std::cout << "Disconnected: " << e.what() << std::endl;
		showEndMessage(w, e.what());
		return finishHosting(server != NULL ? &*server : NULL, 1);
	} catch (ServerKeyChangedException &e) {
		std::cout << e.what() << std::endl;
		showEndMessage(w, e.what());
		return leaveInOrder(*client, server != NULL ? &*server : NULL, 1);
	} catch (std::exception &e) {
		// Ending here still destroys client and server in order, so the
		// world is saved.
		std::cout << "ERROR: " << e.what() << std::endl;
		return 1;
	}
}
