#include "bot.h"
#include "chat.h"
#include "client.h"
#include "clientmap.h"
#include "clientserver.h"
#include "exceptions.h"
#include "globals.h"
#include "knownservers.h"
#include "map.h"
#include "socket.h"
#include "spawn.h"
#include "stopsignals.h"
#include <chrono>
#include <cstdio>
#include <iostream>
#include <irrlicht.h>
#include <memory>
#include <thread>

// The clients are stepped together this often, milliseconds: each step
// takes what arrived, so this is the most it adds to a round trip.
static const int BOT_STEP_INTERVAL_MS = 2;
// How often a client's areas are looked at until they are ready, seconds.
static const double BOT_CHECK_INTERVAL_S = 0.01;
// The camera is where the game puts it: the eyes 1.5 nodes above the feet,
// looking along +Z (yaw and pitch 0).
static const f32 BOT_EYE_HEIGHT_UNITS = 15.0f;
static const v3f BOT_VIEW_DIRECTION(0, 0, 1);
// The first area: the 5 x 5 x 5 blocks around the block of the player's
// eyes, where its view is centred (the client asks nearest the camera
// first; around the feet it would never be complete when the feet stand in
// the block below the eyes' at a small range).
static const s16 BOT_FIRST_AREA_RADIUS = 2;

std::vector<std::string> botNames(const std::string &name, u32 k)
{
	std::vector<std::string> names;
	for (u32 i = 1; i <= k; i++) {
		std::string n = k == 1 ? name : name + std::to_string(i);
		n.resize(utf8CutLength(n.data(), n.size(), PLAYERNAME_SIZE - 1));
		names.push_back(n);
	}
	return names;
}

static std::string seconds(double s)
{
	if (s < 0)
		return "-";
	char buf[32];
	snprintf(buf, sizeof(buf), "%.2f", s);
	return buf;
}

std::string botLine(const std::string &name, u32 blocks, double first125_s, double view_s)
{
	return "bot " + name + ": blocks=" + std::to_string(blocks) + " first125=" +
			seconds(first125_s) + " view=" + seconds(view_s);
}

std::vector<v2s16> botPlaces(v2s16 center, u32 k)
{
	std::vector<v2s16> places;
	if (k > 0)
		places.push_back(center);
	for (s32 r = 1; places.size() < k; r++) {
		// The ring's 8r columns: its four sides, each from a corner on.
		s32 x = -r, z = -r;
		static const s32 SIDE_DIRECTIONS[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
		for (const auto &d : SIDE_DIRECTIONS)
			for (s32 step = 0; step < 2 * r && places.size() < k; step++) {
				places.push_back(v2s16(center.X + x * BOT_SPACING_NODES,
						center.Y + z * BOT_SPACING_NODES));
				x += d[0];
				z += d[1];
			}
	}
	return places;
}

namespace
{

typedef std::chrono::steady_clock Clock;

double since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Bot
{
	std::string name;
	std::unique_ptr<Client> client;
	Clock::time_point started;
	Clock::time_point last_step;
	Clock::time_point last_check;
	bool joined = false; // the server answered the init
	bool lost = false;   // the connection ended; no more steps
	double first125 = -1;
	double view = -1;
	bool said = false;
	std::vector<std::string> heard;
	// Held at hold (world units) until it is set on the ground.
	bool holding = false;
	v3f hold;
};

// Where the feet of a bot held above column (x, z) go once the blocks of
// its first area (top_y down to bottom_y) are there: on the top ground node
// of the column there; false when the column holds only air and water
// (it falls on from where it is held).
bool groundBelow(Client &client, s16 x, s16 z, s16 top_y, s16 bottom_y, v3f &feet)
{
	for (s32 y = top_y; y >= bottom_y; y--) {
		u8 d;
		try {
			d = client.getNode(v3s16(x, y, z)).d;
		} catch (InvalidPositionException &) {
			continue;
		}
		if (d != MATERIAL_AIR && d != MATERIAL_WATER) {
			feet = standingFeet(x, z, y);
			return true;
		}
	}
	return false;
}

// Puts the player of a held bot back where it is held, at rest.
void holdBot(Bot &b)
{
	Player *player = b.client->getLocalPlayer();
	JMutexAutoLock lock(b.client->getEnvMutex());
	player->setPosition(b.hold);
	player->speed = v3f(0, 0, 0);
}

// Steps one client by the time since its last step and follows its player
// with the camera; looks at its areas now and then until both are ready.
void stepBot(Bot &b, const std::string &say, bool all_joined)
{
	if (b.lost)
		return;
	if (b.holding)
		holdBot(b);
	f32 dtime = std::chrono::duration<f32>(Clock::now() - b.last_step).count();
	b.last_step = Clock::now();
	try {
		b.client->step(dtime);
	} catch (con::PeerNotFoundException &) {
		b.lost = true;
		return;
	} catch (ServerDisconnectedException &) {
		// Sent away (full, banned, a failed login): not connected.
		b.lost = true;
		b.joined = false;
		return;
	} catch (ServerKeyChangedException &e) {
		std::cout << "bot " << b.name << ": " << e.what() << std::endl;
		b.lost = true;
		b.joined = false;
		return;
	}
	if (!b.client->connectedAndInitialized())
		return;
	b.joined = true;
	// Once every bot has joined, so that each hears what all say.
	if (!say.empty() && !b.said && all_joined) {
		b.client->sendChatMessage(say);
		b.said = true;
	}
	Client *client = b.client.get();
	for (const Client::ChatMessage &m : b.client->takeChatMessages())
		b.heard.push_back(chatSenderName(m.sender,
				[client](u16 id) { return client->playerName(id); }) + ": " + m.text);
	Player *player = b.client->getLocalPlayer();
	v3f feet;
	{
		JMutexAutoLock lock(b.client->getEnvMutex());
		feet = player->getPosition();
	}
	b.client->updateCamera(feet + v3f(0, BOT_EYE_HEIGHT_UNITS, 0), BOT_VIEW_DIRECTION);

	if ((b.first125 >= 0 && b.view >= 0) || since(b.last_check) < BOT_CHECK_INTERVAL_S)
		return;
	b.last_check = Clock::now();
	if (b.first125 < 0) {
		v3s16 c = Map::getNodeBlockPos(
				Map::floatToInt(feet + v3f(0, BOT_EYE_HEIGHT_UNITS, 0)));
		v3s16 r(BOT_FIRST_AREA_RADIUS, BOT_FIRST_AREA_RADIUS, BOT_FIRST_AREA_RADIUS);
		if (b.client->areaReady(core::aabbox3d<s16>(c - r, c + r)))
			b.first125 = since(b.started);
		if (b.first125 >= 0 && b.holding) {
			v3s16 n = Map::floatToInt(b.hold);
			v3f ground;
			s16 top = (c.Y + BOT_FIRST_AREA_RADIUS + 1) * MAPBLOCK_SIDE - 1;
			s16 bottom = (c.Y - BOT_FIRST_AREA_RADIUS) * MAPBLOCK_SIDE;
			b.holding = false;
			if (groundBelow(*b.client, n.X, n.Z, top, bottom, ground)) {
				JMutexAutoLock lock(b.client->getEnvMutex());
				player->setPosition(ground);
			}
		}
	}
	if (b.view < 0 && b.client->areaReady(b.client->getMap().getDisplayedBlockArea()))
		b.view = since(b.started);
}

// Every client still connected leaves in order, all at once: the server
// hears each, and the wait for their acknowledgements is one bounded wait,
// not one per client.
void leaveTogether(std::vector<Bot> &bots)
{
	std::vector<Bot *> waiting;
	for (Bot &b : bots) {
		if (!b.lost && b.client->sendLeave())
			waiting.push_back(&b);
	}
	Clock::time_point start = Clock::now(), last = start;
	while (!waiting.empty() && since(start) < Client::LEAVE_WAIT_S) {
		f32 dtime = std::chrono::duration<f32>(Clock::now() - last).count();
		last = Clock::now();
		for (size_t i = 0; i < waiting.size();) {
			if (waiting[i]->client->pollLeave(dtime)) {
				waiting[i] = waiting.back();
				waiting.pop_back();
			} else {
				i++;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(BOT_STEP_INTERVAL_MS));
	}
}

} // namespace

std::vector<BotResult> runBotClients(const Address &server, const std::vector<std::string> &names,
		double seconds, u32 range_nodes, bool until_view, const std::string &say,
		const BotLogin &login, int *stopped_by, const BotPlace &place)
{
	{
		JMutexAutoLock lock(g_range_mutex);
		g_viewing_range_nodes = range_nodes;
		g_generating_range_nodes = range_nodes;
		g_viewing_range_all = false;
	}
	std::vector<BotResult> results(names.size());
	for (size_t i = 0; i < names.size(); i++)
		results[i].name = names[i];
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	if (device == NULL) {
		std::cout << "ERROR: Could not create the null device" << std::endl;
		return results;
	}
	// The clients keep pointers to these; nothing is drawn with them.
	std::vector<video::SMaterial> materials(MATERIAL_ID_COUNT);
	std::vector<Bot> bots(names.size());
	std::vector<v2s16> columns;
	if (place.given)
		columns = botPlaces(place.center, names.size());
	for (size_t i = 0; i < names.size(); i++) {
		bots[i].name = names[i];
		bots[i].client.reset(new Client(device, &materials[0]));
		if (place.given) {
			bots[i].holding = true;
			bots[i].hold = v3f(columns[i].X * NODE_SIZE, BOT_HOLD_Y_NODES * NODE_SIZE,
					columns[i].Y * NODE_SIZE);
			bots[i].client->setStartPosition(bots[i].hold);
			// The map asks for blocks around the camera from the moment
			// it connects: around our place, not the world's middle.
			bots[i].client->updateCamera(
					bots[i].hold + v3f(0, BOT_EYE_HEIGHT_UNITS, 0), BOT_VIEW_DIRECTION);
		}
		bots[i].client->getLocalPlayer()->updateName(names[i].c_str());
		bots[i].client->setLoginServer(login.server_name, login.known_servers_path);
		if (!login.password.empty())
			bots[i].client->setPassword(login.password);
	}
	for (Bot &b : bots) {
		b.started = b.last_step = b.last_check = Clock::now();
		b.client->connect(server);
	}

	Clock::time_point start = Clock::now();
	bool all_joined = false;
	while (since(start) < seconds) {
		bool all_viewed = true, joined = true, all_lost = true;
		for (Bot &b : bots) {
			stepBot(b, say, all_joined);
			all_viewed = all_viewed && b.view >= 0;
			joined = joined && (b.joined || b.lost);
			all_lost = all_lost && b.lost;
		}
		all_joined = joined;
		if (until_view && all_viewed)
			break;
		// Every one sent away or timed out: nothing more to wait for.
		if (all_lost)
			break;
		// The pause between steps is a look for a stop signal too.
		if (int sig = takeStopSignal(BOT_STEP_INTERVAL_MS * 1000000L)) {
			if (stopped_by != nullptr)
				*stopped_by = sig;
			break;
		}
	}

	leaveTogether(bots);
	for (size_t i = 0; i < bots.size(); i++) {
		results[i].name = bots[i].name;
		results[i].joined = bots[i].joined;
		results[i].blocks = bots[i].client->storedBlockCount();
		results[i].first125_s = bots[i].first125;
		results[i].view_s = bots[i].view;
		results[i].heard = bots[i].heard;
	}
	// The clients stop their threads and go before the device they use.
	bots.clear();
	device->drop();
	return results;
}

int runBots(const Options &o)
{
	// Before the clients' threads: a signal ends the bots' stay in order.
	blockStopSignals();
	Address address(0, 0, 0, 0, o.port);
	try {
		address.Resolve(o.connect_name);
	} catch (ResolveError &) {
		std::cout << "Couldn't resolve address" << std::endl;
		return 1;
	}
	BotLogin login;
	if (!o.password_file.empty()) {
		std::string error;
		if (!readPasswordFile(o.password_file, login.password, error)) {
			std::cout << "ERROR: The password file: " << error << std::endl;
			return 1;
		}
	}
	login.server_name = std::string(o.connect_name) + ":" + std::to_string(o.port);
	login.known_servers_path = knownServersPath();
	int stopped_by = 0;
	BotPlace place;
	place.given = o.bot_at_given;
	place.center = v2s16(o.bot_at_x, o.bot_at_z);
	std::vector<BotResult> results = runBotClients(address, botNames(o.playername, o.bots),
			o.bot_seconds, o.bot_range, false, o.bot_say, login, &stopped_by, place);
	int status = 0;
	for (const BotResult &r : results) {
		std::cout << botLine(r.name, r.blocks, r.first125_s, r.view_s) << std::endl;
		for (const std::string &h : r.heard)
			std::cout << "bot " << r.name << " heard: " << h << std::endl;
		// Asked to stop, they did so as asked, joined or not.
		if (!r.joined && stopped_by == 0)
			status = 1;
	}
	return status;
}
