#include "game.h"
#include "client.h"
#include "exceptions.h"
#include "gamecontrols.h"
#include "globals.h"
#include "inputhandler.h"
#include "server.h"
#include "socket.h"
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <irrlicht.h>
#include <memory>
#include <string>
#include <vector>

#define GAME_MAP_DIR "../map"
#define FONT_FILE "../data/fontlucida.png"
#define LOADING_TEXT L"Loading and connecting..."
// Half the width of the loading text's box, pixels.
#define LOADING_TEXT_HALF_WIDTH 150
// The HUD line's box: from (5, 5), this wide, as high as the loading text.
#define HUD_TEXT_LEFT 5
#define HUD_TEXT_WIDTH 300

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
#define HILIGHT_LINE_THICKNESS 10
#define SKY_COLOUR video::SColor(255, 90, 140, 200)

namespace
{

// SIGINT, SIGTERM and SIGHUP are blocked before any thread exists, so no
// thread is cut short by them; the loops below take them when they look.
// SIGPIPE is ignored: a console that went away ends nothing.
sigset_t g_stop_signals;

void blockStopSignals()
{
	signal(SIGPIPE, SIG_IGN);
	sigemptyset(&g_stop_signals);
	sigaddset(&g_stop_signals, SIGINT);
	sigaddset(&g_stop_signals, SIGTERM);
	sigaddset(&g_stop_signals, SIGHUP);
	sigprocmask(SIG_BLOCK, &g_stop_signals, NULL);
}

// Waits at most wait_ns for a stop signal; the signal, or 0.
int takeStopSignal(long wait_ns)
{
	struct timespec wait = {0, wait_ns};
	int sig = sigtimedwait(&g_stop_signals, NULL, &wait);
	return sig == SIGINT || sig == SIGTERM || sig == SIGHUP ? sig : 0;
}

// The hosted world's last save, so that a failure or a run whose changes
// were never kept ends with an ERROR line and status 1, not as success.
int finishHosting(Server *server, int status)
{
	if (server == NULL)
		return status;
	server->stop();
	try {
		server->saveMapFinal();
	} catch (std::exception &e) {
		std::cout << "ERROR: Saving the map failed: " << e.what() << std::endl;
		status = 1;
	}
	std::string lost = server->mapNotSavingReason();
	if (lost.empty() == false) {
		std::cout << "ERROR: This run's changes were not kept: " << lost << "." << std::endl;
		status = 1;
	}
	return status;
}

void reportStopSignal(int sig)
{
	std::cout << "Got signal " << sig << ", ending the game." << std::endl;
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

// The engine's window and everything the frame loop draws with.
struct GameWindow
{
	IrrlichtDevice *device;
	video::IVideoDriver *driver;
	scene::ISceneManager *smgr;
	gui::IGUIEnvironment *guienv;
	gui::IGUIStaticText *loading_text;
	s32 text_height; // of the loading text, reused for the HUD line
};

// The frame loop, until Escape, the window's close or a stop signal.
// Returns the exit status.
int runGameLoop(GameWindow &w, MyEventReceiver &receiver, Client *client, Server *server)
{
	scene::ICameraSceneNode *camera =
			w.smgr->addCameraSceneNode(0, CAMERA_START, CAMERA_START_TARGET);
	if (camera == NULL)
		return 1;
	u32 fov_bits = CAMERA_FOV_BITS;
	f32 fov;
	memcpy(&fov, &fov_bits, sizeof(fov));
	camera->setFOV(fov);
	camera->setFarValue(CAMERA_FAR_UNITS);

	gui::ICursorControl *cursor = w.device->getCursorControl();
	cursor->setVisible(false);

	w.loading_text->remove();
	w.loading_text = NULL;
	gui::IGUIStaticText *guitext = w.guienv->addStaticText(L"Gravelmoor",
			core::rect<s32>(HUD_TEXT_LEFT, HUD_TEXT_LEFT, HUD_TEXT_LEFT + HUD_TEXT_WIDTH,
					HUD_TEXT_LEFT + w.text_height),
			false, false);

	// A run whose world is not saved says so in the window, under the HUD.
	if (server != NULL) {
		std::string lost = server->mapNotSavingReason();
		if (lost.empty() == false) {
			std::string line = "WARNING: changes will not be kept: " + lost;
			std::wstring wline(line.begin(), line.end());
			s32 width = HUD_TEXT_WIDTH;
			if (gui::IGUIFont *font = w.guienv->getSkin()->getFont())
				width = core::max_(width, (s32)font->getDimension(wline.c_str()).Width);
			w.guienv->addStaticText(wline.c_str(),
					core::rect<s32>(HUD_TEXT_LEFT, HUD_TEXT_LEFT + w.text_height,
							HUD_TEXT_LEFT + width, HUD_TEXT_LEFT + 2 * w.text_height),
					false, false);
		}
	}

	ITimer *timer = w.device->getTimer();
	MouseLook look;
	s32 lastFPS = -1;
	u32 lasttime = timer->getTime();
	core::list<core::aabbox3d<f32>> hilightboxes;

	static v3s16 nodepos_old(-1, -1, -1);
	static u8 old_selected_material = 254;
	static bool old_vr_all = false;

	NodeReader readNode = [client](v3s16 p) { return client->getNode(p); };

	while (w.device->run()) {
		u32 time = timer->getTime();
		f32 dtime = time > lasttime ? (time - lasttime) * 0.001f : 0;

		updateViewingRange(dtime, client);

		if (g_esc_pressed)
			break;
		if (int sig = takeStopSignal(0)) {
			reportStopSignal(sig);
			break;
		}

		Player *player = client->getLocalPlayer();
		WalkKeys keys;
		keys.forward = receiver.IsKeyDown(KEY_KEY_W);
		keys.backward = receiver.IsKeyDown(KEY_KEY_S);
		keys.left = receiver.IsKeyDown(KEY_KEY_A);
		keys.right = receiver.IsKeyDown(KEY_KEY_D);
		keys.jump = receiver.IsKeyDown(KEY_SPACE);
		steerPlayer(player->speed, player->touching_ground, keys, look.camera_yaw, dtime);

		client->step(dtime);
		if (server)
			server->step(dtime);

		core::position2d<s32> cp = cursor->getPosition();
		if (look.frame(w.device->isWindowActive(), v2s32(cp.X, cp.Y)))
			cursor->setPosition(MOUSE_CENTRE_X, MOUSE_CENTRE_Y);

		v3f camera_direction = cameraDirection(look.camera_yaw, look.camera_pitch);
		v3f camera_position = player->getPosition() + v3f(0, EYE_HEIGHT_UNITS, 0);
		camera->setPosition(camera_position);
		camera->setTarget(camera_position + camera_direction);
		client->updateCamera(camera_position, camera_direction);

		PointedFace face = findPointedFace(camera_position, camera_direction,
				player->getPosition(), readNode);
		if (face.found) {
			if (face.node != nodepos_old) {
				std::cout << "Pointing at (" << face.node.X << "," << face.node.Y << ","
						  << face.node.Z << ")" << std::endl;
				nodepos_old = face.node;
			}
			hilightboxes.push_back(face.box);

			if (receiver.leftclicked) {
				std::cout << "Removing block (MapNode)" << std::endl;
				u32 t0 = timer->getRealTime();
				client->removeNode(face.node);
				std::cout << "Took " << timer->getRealTime() - t0 << "ms" << std::endl;
			}
			if (receiver.rightclicked) {
				std::cout << "Placing block (MapNode)" << std::endl;
				u32 t0 = timer->getRealTime();
				MapNode n;
				n.d = g_selected_material;
				client->addNode(face.neighbour, n);
				std::cout << "Took " << timer->getRealTime() - t0 << "ms" << std::endl;
			}
		}
		// A click with nothing under the crosshair is forgotten.
		receiver.leftclicked = false;
		receiver.rightclicked = false;

		// Only this thread writes g_viewing_range_all.
		if (g_selected_material != old_selected_material || g_viewing_range_all != old_vr_all) {
			old_selected_material = g_selected_material;
			old_vr_all = g_viewing_range_all;
			std::wstring text = hudText(g_selected_material, g_viewing_range_all);
			guitext->setText(text.c_str());
			// At least the usual width, and as wide as the font needs.
			s32 width = HUD_TEXT_WIDTH;
			if (gui::IGUIFont *font = w.guienv->getSkin()->getFont())
				width = core::max_(width, (s32)font->getDimension(text.c_str()).Width);
			guitext->setRelativePosition(core::rect<s32>(HUD_TEXT_LEFT, HUD_TEXT_LEFT,
					HUD_TEXT_LEFT + width, HUD_TEXT_LEFT + w.text_height));
		}

		core::dimension2d<u32> screensize = w.driver->getScreenSize();
		s32 sw = screensize.Width, sh = screensize.Height;
		if (sh > 0) // a minimised window has no height
			camera->setAspectRatio((f32)sw / sh);
		w.driver->beginScene(true, true, SKY_COLOUR);
		w.smgr->drawAll();
		video::SColor white(255, 255, 255, 255);
		w.driver->draw2DLine(core::position2d<s32>(sw / 2 - CROSSHAIR_HALF_PX, sh / 2),
				core::position2d<s32>(sw / 2 + CROSSHAIR_HALF_PX, sh / 2), white);
		w.driver->draw2DLine(core::position2d<s32>(sw / 2, sh / 2 - CROSSHAIR_HALF_PX),
				core::position2d<s32>(sw / 2, sh / 2 + CROSSHAIR_HALF_PX), white);
		video::SMaterial m;
		m.Lighting = false;
		m.Thickness = HILIGHT_LINE_THICKNESS;
		w.driver->setMaterial(m);
		// The boxes are in world coordinates, whatever node was drawn last.
		w.driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
		for (core::list<core::aabbox3d<f32>>::Iterator i = hilightboxes.begin();
				i != hilightboxes.end(); i++)
			w.driver->draw3DBox(*i, video::SColor(255, 0, 0, 0));
		w.guienv->drawAll();
		w.driver->endScene();

		u16 fps = w.driver->getFPS();
		if (fps != lastFPS) {
			core::stringw caption = L"Gravelmoor [";
			caption += w.driver->getName();
			caption += L"] FPS:";
			caption += (s32)fps;
			w.device->setWindowCaption(caption.c_str());
			lastFPS = fps;
		}

		lasttime = time;
		hilightboxes.clear();
	}
	return 0;
}

} // namespace

void updateViewingRange(f32 frametime, Client *client)
{
	static ViewingRangeControl control;
	control.update(frametime, [client] { return client->isFetchingBlocks(); }, std::cout);
}

int runGame(const StartupAnswers &a)
{
	blockStopSignals();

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
	w.driver = w.device->getVideoDriver();
	w.smgr = w.device->getSceneManager();
	w.guienv = w.device->getGUIEnvironment();
	gui::IGUISkin *skin = w.guienv->getSkin();

	gui::IGUIFont *font = w.guienv->getFont(FONT_FILE);
	if (font)
		skin->setFont(font);
	else
		font = skin->getFont(); // the built-in one
	skin->setColor(gui::EGDC_BUTTON_TEXT, video::SColor(255, 255, 255, 255));
	skin->setColor(gui::EGDC_3D_HIGH_LIGHT, video::SColor(255, 0, 0, 0));
	skin->setColor(gui::EGDC_3D_SHADOW, video::SColor(255, 0, 0, 0));

	core::dimension2d<u32> textsize(0, 0);
	if (font)
		textsize = font->getDimension(LOADING_TEXT);
	std::cout << "Text w=" << textsize.Width << " h=" << textsize.Height << std::endl;
	w.text_height = textsize.Height;
	s32 sw = a.screenW(), sh = a.screenH();
	w.loading_text = w.guienv->addStaticText(LOADING_TEXT,
			core::rect<s32>(sw / 2 - LOADING_TEXT_HALF_WIDTH, sh / 2 - w.text_height / 2,
					sw / 2 + LOADING_TEXT_HALF_WIDTH, sh / 2 + w.text_height / 2),
			false, false);
	w.loading_text->setTextAlignment(gui::EGUIA_CENTER, gui::EGUIA_UPPERLEFT);
	w.driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
	w.guienv->drawAll();
	w.driver->endScene();

	// The client and its map keep a pointer to these: they outlive it.
	std::vector<video::SMaterial> materials(MATERIAL_ID_COUNT);
	for (u16 i = 0; i < MATERIAL_ID_COUNT; i++) {
		video::SMaterial &m = materials[i];
		m.Lighting = false;
		m.BackfaceCulling = false;
		const char *filename = g_material_filenames[i];
		if (filename) {
			video::ITexture *t = w.driver->getTexture(filename);
			if (t == NULL) {
				std::cout << "Texture could not be loaded: \"" << filename << "\"" << std::endl;
				return 1;
			}
			m.setTexture(0, t);
		}
		m.setFlag(video::EMF_BILINEAR_FILTER, false);
	}

	std::cout << "Creating server and client" << std::endl;

	// Destroyed in reverse: the client first, then the server, which saves
	// what changed, then (by the holder above) the window.
	SharedPtr<Server> server;
	std::unique_ptr<Client> client;
	try {
		if (a.hosting) {
			server = new Server(GAME_MAP_DIR);
			try {
				server->start(a.port);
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

		std::cout << "Connecting to server..." << std::endl;
		client->connect(connect_address);

		try {
			// Ends when the server has answered our init, or when the
			// connection gives the server up after its time-out.
			for (;;) {
				if (client->connectedAndInitialized())
					break;
				client->step(CONNECT_WAIT_STEP_S);
				if (server != NULL)
					server->step(CONNECT_WAIT_STEP_S);
				if (int sig = takeStopSignal(CONNECT_WAIT_NS)) {
					reportStopSignal(sig);
					return finishHosting(server != NULL ? &*server : NULL, 0);
				}
			}
		} catch (con::PeerNotFoundException &) {
			std::cout << "Timed out." << std::endl;
			return 1;
		}

		Server *s = server != NULL ? &*server : NULL;
		return finishHosting(s, runGameLoop(w, receiver, client.get(), s));
	} catch (con::PeerNotFoundException &) {
		std::cout << "Connection timed out." << std::endl;
		return 1;
	} catch (std::exception &e) {
		// Ending here still destroys client and server in order, so the
		// world is saved.
		std::cout << "ERROR: " << e.what() << std::endl;
		return 1;
	}
}
