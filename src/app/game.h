#ifndef GAME_HEADER
#define GAME_HEADER

// A hosted or joined game: the window and its loading screen, the render
// materials, the server when hosting, the client, the wait for the server's
// answer, the frame loop and the shut-down (the client leaves in order,
// then goes, then the server, then the window). Returns the process exit status: 0 when the game ended by
// Escape, by closing the window or by SIGINT/SIGTERM; 1 on every failure
// (no window, a missing texture, an unknown address, the port taken, the
// server lost or never answering), each but the first reported on
// standard output.

#include "chat.h"
#include "common_irrlicht.h"
#include "freetypefont.h"
#include "gamecontrols.h"
#include "inputhandler.h"
#include "options.h"
#include "sound.h"
#include <irrlicht.h>
#include <string>
#include <vector>

class Client;
class Server;

int runGame(const Options &options);

// The engine's window and everything the frame loop draws with.
struct GameWindow
{
	IrrlichtDevice *device;
	video::IVideoDriver *driver;
	scene::ISceneManager *smgr;
	gui::IGUIEnvironment *guienv;
	gui::IGUIStaticText *loading_text; // removed by GameLoop::begin; may be null
	s32 text_height; // of the loading text, reused for the HUD line
};

// The GUI's font and colours as the game draws them; text_height from that
// font. The font is drawn by FreeType from the first of font_files that
// opens (the others fill in what it lacks); when none opens, the bitmap
// font of the data folder, else the engine's built-in one.
void setUpSkin(GameWindow &w, const std::vector<std::string> &font_files = defaultFontFiles());

// The walking keys held now.
WalkKeys readWalkKeys(const MyEventReceiver &receiver);

// One line of text in the window's GUI with its top left at (x, y): one
// text height high, at least min_width wide and as wide as the font needs.
// The GUI environment owns it.
gui::IGUIStaticText *addTextLine(GameWindow &w, const std::wstring &text, s32 x, s32 y,
		s32 min_width = 0);
// A line's new text and place, sized the same way.
void setTextLine(GameWindow &w, gui::IGUIStaticText *line, const std::wstring &text, s32 x,
		s32 y, s32 min_width = 0);
// The same, centred across the window with its top at y.
void setCentredLine(GameWindow &w, gui::IGUIStaticText *line, const std::wstring &text, s32 y);

// The frame loop's state and its steps, owned by runGame for one game.
// Window, receiver, client and server (null when joining) are not owned and
// outlive it. Every step runs on the main thread.
class GameLoop
{
public:
	// fps_cap is the frame rate the range is steered against (0: none).
	GameLoop(GameWindow &window, MyEventReceiver &receiver, Client *client, Server *server,
			u16 fps_cap = DEFAULT_FPS_CAP);

	// Camera, hidden cursor, the HUD line instead of the loading text.
	// False when the camera cannot be made.
	bool begin();
	// Before each frame, with the frame's time step in seconds: the viewing
	// range follows the frame rate against the cap; pending block requests
	// hold its growth while blocks inside the range are still missing.
	void updateRange(f32 dtime);
	// One frame: the steps below in order.
	void frame(f32 dtime);

	// Walking from the keys at the view's yaw.
	void steer(const WalkKeys &keys, f32 dtime);
	// Time for the client and, when hosting, the server.
	void stepWorld(f32 dtime);
	// Mouse look; the camera to the eyes, and its pose to the client's map;
	// name labels hidden where terrain stands in front of them.
	void look();
	// The face under the crosshair; a click digs or places there.
	void point();
	// Chat: sends what the chat line queued, adds what arrived to the log,
	// and shows the log (top left), the open chat line (bottom) and, while
	// Tab is held, the player list (centre).
	void chat(f32 dtime);
	// The HUD line, when the material, the range switch or the player's
	// node changed.
	void updateHud();
	// The key help line for the game's first seconds; in the middle of the
	// window, a server silent for too long.
	void updateStatus(f32 dtime);
	// Scene, hotbar, crosshair, the pointed face's box, the GUI.
	void draw();
	// The hotbar's slots with their materials' textures, the chosen one
	// framed.
	void drawHotbar();
	// The node of the eyes (look() places them) is water: the view is tinted.
	bool eyesUnderWater();
	// The window caption, when the frame rate changed.
	void updateCaption();
	// The frame's sounds (steps, splash, the clicks point() acted on) and
	// the volume keys, with a line saying the volume for a moment.
	void sound(f32 dtime);
	// Where the sounds go (not owned; outlives the loop). Without one the
	// loop is silent.
	void setSound(SoundOutput *sound) { m_sound = sound != NULL ? sound : &m_silent; }
	gui::IGUIStaticText *volumeLine() const { return m_volume_text; }

	scene::ICameraSceneNode *camera() const { return m_camera; }
	gui::IGUIStaticText *hudLine() const { return m_hudtext; }
	gui::IGUIStaticText *helpLine() const { return m_helptext; }
	gui::IGUIStaticText *statusLine() const { return m_statustext; }
	gui::IGUIStaticText *chatLogText() const { return m_chat_log_text; }
	gui::IGUIStaticText *chatLineText() const { return m_chat_line_text; }
	gui::IGUIStaticText *playerListText() const { return m_player_list_text; }

private:
	// The key help's box at the window's bottom.
	void placeHelp();

	GameWindow &m_w;
	MyEventReceiver &m_receiver;
	Client *m_client;
	Server *m_server;

	scene::ICameraSceneNode *m_camera; // owned by the scene manager
	gui::ICursorControl *m_cursor;     // the device's; null without one
	gui::IGUIStaticText *m_hudtext;    // owned by the GUI environment
	MouseLook m_look;
	ViewingRangeControl m_range;
	v3f m_camera_position; // world units, set by look()
	v3f m_camera_direction;
	s32 m_last_fps; // in the caption; -1 before the first
	core::list<core::aabbox3d<f32>> m_hilightboxes; // of this frame
	v3s16 m_pointed_old; // the node last reported as pointed at
	u16 m_hud_material;  // what the HUD line shows
	bool m_hud_range_all;
	v3s16 m_hud_node;
	gui::IGUIStaticText *m_helptext;   // owned by the GUI environment
	KeyHelpTimer m_help;
	gui::IGUIStaticText *m_statustext; // owned by the GUI environment
	ChatLog m_chat_log;
	f64 m_chat_clock; // frame time so far, seconds
	// Owned by the GUI environment; hidden while empty.
	gui::IGUIStaticText *m_chat_log_text;
	gui::IGUIStaticText *m_chat_line_text;
	gui::IGUIStaticText *m_player_list_text;
	// Of the placeable materials, by id; null where none loads. The
	// driver's.
	video::ITexture *m_hotbar_textures[MATERIAL_ID_COUNT] = {};
	SoundOutput m_silent; // never opened
	SoundOutput *m_sound = &m_silent;
	SoundCues m_cues;
	bool m_dug = false, m_placed = false; // by this frame's clicks
	gui::IGUIStaticText *m_volume_text = NULL; // owned by the GUI environment
	f32 m_volume_shown_s = 0; // left to show it
};

#endif
