// The game as a player runs it: the real executable in a directory of its
// own (bin/ beside data/, so that "../data" and "../map" land inside it),
// its questions answered through a pipe, its window on a virtual X server
// of the test's own, driven with xdotool and looked at through screenshots.

#include "app/program.h"
#include "app/xclose.h"
#include "client.h"
#include "clientserver.h"
#include "net/net_test_util.h"
#include "xserver.h"
#include "tempdir.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <atomic>
#include <gtest/gtest.h>
#include <irrlicht.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace irr;

namespace
{

typedef std::chrono::steady_clock Clock;

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &path)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(path.c_str())) {
		while (dirent *e = readdir(d))
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				names.push_back(e->d_name);
		closedir(d);
	}
	return names;
}

// A UDP port nobody uses at the moment.
int freeUdpPort()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	int port = -1;
	if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
		port = ntohs(a.sin_port);
	close(fd);
	return port;
}

class GameTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_root = makeTempDir("gm_game");
		std::string why;
		if (!m_x.start(&why))
			GTEST_SKIP() << why;
	}
	void TearDown() override
	{
		if (m_null)
			m_null->drop();
		if (!m_root.empty() && !HasFailure())
			removeTree(m_root);
		else if (!m_root.empty())
			std::cerr << "left for a look: " << m_root << std::endl;
	}

	// A game directory under the root: bin/gravelmoor and data/ with every
	// data file but `leave_out`.
	std::string gameDir(const std::string &name, const std::string &leave_out = "")
	{
		std::string dir = m_root + "/" + name;
		mkdir(dir.c_str(), 0755);
		mkdir((dir + "/bin").c_str(), 0755);
		mkdir((dir + "/data").c_str(), 0755);
		EXPECT_EQ(symlink(GM_BINARY, (dir + "/bin/gravelmoor").c_str()), 0);
		std::string data = std::string(GM_SOURCE_DIR) + "/data";
		for (auto &f : listDir(data)) {
			if (f != leave_out) {
				EXPECT_EQ(symlink((data + "/" + f).c_str(), (dir + "/data/" + f).c_str()), 0);
			}
		}
		return dir;
	}

	// Runs xdotool on our display; its standard output.
	std::string xdo(const std::string &args)
	{
		std::string cmd = "DISPLAY=" + m_x.display() + " xdotool " + args + " 2>/dev/null";
		std::string out;
		if (FILE *p = popen(cmd.c_str(), "r")) {
			char buf[256];
			size_t n;
			while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
				out.append(buf, n);
			pclose(p);
		}
		return out;
	}

	// The game window, once its caption is set by the frame loop (or, with
	// the other pattern, as soon as it exists).
	std::string waitWindow(double max_s, const std::string &caption = "^Gravelmoor \\[")
	{
		auto end = Clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		while (Clock::now() < end) {
			std::string id = xdo("search --name '" + caption + "'");
			if (!id.empty())
				return id.substr(0, id.find('\n'));
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		return "";
	}

	// Share of the 640x480 window's pixels that are neither sky nor black:
	// the terrain. A screenshot from outside, since the driver's own reads
	// the front buffer, which is black under llvmpipe.
	double terrainShare(const std::string &png)
	{
		std::string cmd = "DISPLAY=" + m_x.display() + " import -window root '" + png + "'";
		if (std::system(cmd.c_str()) != 0)
			return -1;
		if (!m_null)
			m_null = createDevice(video::EDT_NULL);
		video::IImage *img = m_null->getVideoDriver()->createImageFromFile(png.c_str());
		double share = -1;
		if (img) {
			u32 terrain = 0;
			for (u32 y = 0; y < 480; y++)
				for (u32 x = 0; x < 640; x++) {
					video::SColor c = img->getPixel(x, y);
					bool sky = c.getRed() == 90 && c.getGreen() == 140 && c.getBlue() == 200;
					bool black = c.getRed() + c.getGreen() + c.getBlue() < 30;
					if (!sky && !black)
						terrain++;
				}
			share = terrain / (640.0 * 480.0);
			img->drop();
		}
		return share;
	}

	// A screenshot of the screen from outside; null when it failed.
	video::IImage *shot(const std::string &png)
	{
		std::string cmd = "DISPLAY=" + m_x.display() + " import -window root '" + png + "'";
		if (std::system(cmd.c_str()) != 0)
			return nullptr;
		if (!m_null)
			m_null = createDevice(video::EDT_NULL);
		return m_null->getVideoDriver()->createImageFromFile(png.c_str());
	}

	// Near-white pixels in the rows across the middle of the 640x480
	// window, the crosshair's columns left out: a line of text centred
	// there (the GUI's text is white; the world has nothing so bright).
	// -1 without a screenshot.
	int centreTextPixels(const std::string &png)
	{
		video::IImage *img = shot(png);
		if (!img)
			return -1;
		int white = 0;
		for (u32 y = 240 - 12; y < 240 + 12; y++)
			for (u32 x = 0; x < 640; x++) {
				video::SColor c = img->getPixel(x, y);
				if ((x < 320 - 14 || x > 320 + 14) && c.getRed() > 200 && c.getGreen() > 200 &&
						c.getBlue() > 200)
					white++;
			}
		img->drop();
		return white;
	}

	std::string m_root;
	XServer m_x;
	IrrlichtDevice *m_null = nullptr; // decodes the screenshots
};

// The last "Pointing at (...)" line of the output from position from on.
std::string lastPointing(const std::string &out, size_t from = 0)
{
	size_t at = out.rfind("Pointing at (");
	if (at == std::string::npos || at < from)
		return "";
	return out.substr(at, out.find('\n', at) - at);
}

TEST_F(GameTest, HostedGameDrawsTerrainAnswersTheControlsAndEndsOnEscape)
{
	int port = freeUdpPort();
	std::string dir = gameDir("host");
	Program game(dir, "n\n" + std::to_string(port) + "\n\nTester\n1\n", m_x.display());

	std::string win = waitWindow(60);
	ASSERT_FALSE(win.empty()) << game.output();
	std::string caption = xdo("getwindowname " + win);
	EXPECT_TRUE(std::regex_match(caption, std::regex("Gravelmoor \\[OpenGL.*\\] FPS:[0-9]+\n")))
			<< caption;
	std::string out = game.output();
	EXPECT_NE(out.find("Text w="), std::string::npos) << out;
	EXPECT_NE(out.find("Creating server and client\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Connecting to server...\n"), std::string::npos) << out;

	// Terrain arrives block by block; wait until it fills a good part of the view.
	double share = 0;
	std::string shot = dir + "/shot.png";
	auto end = Clock::now() + std::chrono::seconds(60);
	while (Clock::now() < end && (share = terrainShare(shot)) < 0.2)
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_GE(share, 0.2) << "see " << shot;

	// Focus, then look straight down at the node under the feet (each
	// frame puts the cursor back, so every move turns by 44 degrees until
	// the pitch stops at its limit). The player may still be falling toward
	// ground that is loading: the face comes within reach on landing.
	size_t pointing = std::string::npos;
	end = Clock::now() + std::chrono::seconds(60);
	while (pointing == std::string::npos && Clock::now() < end) {
		xdo("windowfocus --sync " + win);
		for (int i = 0; i < 3; i++) {
			xdo("mousemove --window " + win + " 320 460");
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		}
		pointing = game.waitFor("Pointing at (", 5);
	}
	if (pointing == std::string::npos)
		terrainShare(dir + "/shot-looking-down.png");
	ASSERT_NE(pointing, std::string::npos) << "focus " << xdo("getwindowfocus") << " window "
										   << win << "\n" << game.output();

	// Walking carries the node under the feet along. The world is new each
	// time and terrain may stand in one way, so each of W, S, A and D gets a
	// turn, with Space held to jump over single steps (straight down, a
	// jump alone points at the same node).
	bool moved = false;
	for (const char *key : {"w", "s", "a", "d"}) {
		std::string before_walk = lastPointing(game.output());
		size_t mark = game.output().size();
		xdo(std::string("keydown ") + key + " space");
		end = Clock::now() + std::chrono::seconds(4);
		while (!moved && Clock::now() < end) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			std::string now = lastPointing(game.output(), mark);
			moved = !now.empty() && now != before_walk;
		}
		xdo(std::string("keyup ") + key + " space");
		if (moved)
			break;
	}
	EXPECT_TRUE(moved) << game.output();
	std::this_thread::sleep_for(std::chrono::milliseconds(500)); // come to a stop

	// Dig: the server's broadcast changes the map, so the face under the
	// crosshair moves to what lay behind the dug node.
	std::string pointed = lastPointing(game.output());
	size_t dug = game.output().size();
	xdo("click 1");
	ASSERT_NE(game.waitFor("Removing block (MapNode)\nTook ", 10, dug), std::string::npos)
			<< game.output();
	ASSERT_NE(game.waitFor("Pointing at (", 20, dug), std::string::npos) << game.output();
	EXPECT_NE(lastPointing(game.output(), dug), pointed);

	// Select grass and place it.
	size_t mark = game.output().size();
	xdo("key f");
	EXPECT_NE(game.waitFor("Selected material: 1\n", 10, mark), std::string::npos);
	xdo("click 3");
	EXPECT_NE(game.waitFor("Placing block (MapNode)\nTook ", 10, mark), std::string::npos)
			<< game.output();
	xdo("key r");
	EXPECT_NE(game.waitFor("Enabled full viewing range\n", 10, mark), std::string::npos);

	xdo("key Escape");
	EXPECT_EQ(game.waitExit(30), 0) << game.output();
	EXPECT_NE(game.output().find("ESC pressed\n"), std::string::npos);
	// The hosted server saved its world on the way out.
	EXPECT_TRUE(exists(dir + "/map/master_heightmap"));
	EXPECT_FALSE(listDir(dir + "/map/sectors").empty());
}

TEST_F(GameTest, TerminationSignalEndsTheGameInOrder)
{
	int port = freeUdpPort();
	std::string dir = gameDir("host");
	Program game(dir, "n\n" + std::to_string(port) + "\n\nTester\n1\n", m_x.display());
	ASSERT_FALSE(waitWindow(60).empty()) << game.output();
	game.signal(SIGTERM);
	EXPECT_EQ(game.waitExit(30), 0) << game.output();
	EXPECT_NE(game.output().find("Got signal 15, ending the game.\n"), std::string::npos)
			<< game.output();
	EXPECT_TRUE(exists(dir + "/map/master_heightmap"));
}

TEST_F(GameTest, StartFailuresAreReportedWithStatusOne)
{
	struct Case
	{
		const char *what;
		std::string address;
		const char *leave_out;
		bool port_taken;
		const char *message;
	} cases[] = {
		{"a missing texture", "", "grass.png", false,
				"Texture could not be loaded: \"../data/grass.png\"\n"},
		// A label longer than 63 bytes is refused by the resolver itself.
		{"an address that cannot be resolved", std::string(70, 'a') + ".example", "", false,
				"Couldn't resolve address\n"},
		{"the hosting port taken", "", "", true, "ERROR: Cannot run the server on port "},
	};
	int n = 0;
	for (auto &c : cases) {
		std::string dir = gameDir("case" + std::to_string(n++), c.leave_out);
		int port = freeUdpPort();
		int holder = -1;
		if (c.port_taken) {
			holder = socket(AF_INET, SOCK_DGRAM, 0);
			sockaddr_in a = {};
			a.sin_family = AF_INET;
			a.sin_addr.s_addr = htonl(INADDR_ANY);
			a.sin_port = htons(port);
			ASSERT_EQ(bind(holder, (sockaddr *)&a, sizeof(a)), 0) << strerror(errno);
		}
		Program game(dir, "n\n" + std::to_string(port) + "\n" + c.address + "\nT\n1\n",
				m_x.display());
		EXPECT_EQ(game.waitExit(60), 1) << c.what << "\n" << game.output();
		EXPECT_NE(game.output().find(c.message), std::string::npos) << c.what << "\n"
																	  << game.output();
		if (c.leave_out[0]) { // before the server: no world was made
			EXPECT_FALSE(exists(dir + "/map")) << c.what;
		}
		if (holder >= 0)
			close(holder);
	}
}

TEST_F(GameTest, ServerThatNeverAnswersTimesOut)
{
	// Nobody listens on the port: the connection gives the server up after
	// its time-out (20 s of the wait's steps).
	std::string dir = gameDir("join");
	int port = freeUdpPort();
	Program game(dir, "n\n" + std::to_string(port) + "\n127.0.0.1\nT\n1\n", m_x.display());
	EXPECT_EQ(game.waitExit(90), 1) << game.output();
	EXPECT_NE(game.output().find("Connecting to server...\nTimed out.\n"), std::string::npos)
			<< game.output();
}

// A server that answers every init with a version the client cannot use
// keeps the connection alive: the wait still gives up after its 20 s.
TEST_F(GameTest, ServerAnsweringAnUnsupportedVersionTimesOut)
{
	nettest::TestConnection server(con::PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	server.setTimeoutMs(10);
	int port = server.port();
	std::atomic<bool> running(true);
	std::thread answerer([&]() {
		auto start = std::chrono::steady_clock::now();
		auto last = start;
		u8 buf[10000];
		while (running && std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
			u16 peer_id;
			u32 size;
			if (server.pollMessage(peer_id, buf, sizeof(buf), size) && size >= 2
					&& buf[0] == 0 && buf[1] == TOSERVER_INIT) {
				u8 init[3] = {0, TOCLIENT_INIT, 255};
				server.Send(peer_id, 0, SharedBuffer<u8>(init, 3), true);
			}
			auto now = std::chrono::steady_clock::now();
			server.RunTimeouts(std::chrono::duration<float>(now - last).count());
			last = now;
		}
	});
	std::string dir = gameDir("join");
	Program game(dir, "n\n" + std::to_string(port) + "\n127.0.0.1\nT\n1\n", m_x.display());
	EXPECT_EQ(game.waitExit(90), 1) << game.output();
	running = false;
	answerer.join();
	EXPECT_NE(game.output().find("Connecting to server...\nTimed out.\n"), std::string::npos)
			<< game.output();
}

// While nobody answers, the window shows the wait; Escape or the window's
// close ends it at once (the wait would give up only after 20 s), as a
// stop signal does: status 0, no "Timed out.".
TEST_F(GameTest, ConnectionWaitShowsInTheWindowAndEndsAtOnce)
{
	struct Case
	{
		const char *what;
		const char *keys_first; // for xdotool
		bool escape; // else the window is asked to close
	} cases[] = {
		{"Escape", "", true},
		{"the window's close", "", false},
		// No chat line before the game: T takes no keys away from Escape.
		{"T, then Escape", "t", true},
	};
	int n = 0;
	for (auto &c : cases) {
		std::string dir = gameDir("wait" + std::to_string(n++));
		int port = freeUdpPort();
		Program game(dir, "n\n" + std::to_string(port) + "\n127.0.0.1\nT\n1\n", m_x.display());
		std::string win = waitWindow(60, "^Gravelmoor$");
		ASSERT_FALSE(win.empty()) << c.what << "\n" << game.output();
		ASSERT_NE(game.waitFor("Connecting to server...\n", 30), std::string::npos) << game.output();
		int text = -1;
		auto end = Clock::now() + std::chrono::seconds(10);
		while (Clock::now() < end && (text = centreTextPixels(dir + "/wait.png")) < 50)
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		EXPECT_GE(text, 50) << c.what << ": no text in the middle, see " << dir << "/wait.png";

		if (c.escape) {
			xdo("windowfocus --sync " + win);
			if (c.keys_first[0]) {
				xdo(std::string("key ") + c.keys_first);
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
			}
			xdo("key Escape");
		} else {
			ASSERT_TRUE(askWindowToClose(m_x.display(), std::stoul(win)));
		}
		EXPECT_EQ(game.waitExit(10), 0) << c.what << "\n" << game.output();
		EXPECT_EQ(game.output().find("Timed out."), std::string::npos) << c.what << "\n"
																	  << game.output();
		if (c.escape) {
			EXPECT_NE(game.output().find("ESC pressed\n"), std::string::npos) << game.output();
		}
	}
}

// The login in the window: the server's question shows in the middle as a
// prompt that takes the typed password; the server's reason for sending the
// player away is shown there, printed as "Disconnected: REASON", and ends
// the game with status 1.
TEST_F(GameTest, ThePasswordIsAskedInTheWindowAndTheReasonShown)
{
	// Known servers go to a folder of the test's own.
	ScopedEnv xdg("XDG_DATA_HOME", m_root + "/xdg");
	std::string sdir = gameDir("server");
	int port = freeUdpPort();
	Launch sl = Launch::commandLine(
			{"--dedicated", "--port", std::to_string(port), "--accounts", "--operators", "Ada"});
	sl.stdin_from = Launch::PIPE;
	sl.errname = "";
	Program server(sdir, sl);
	ASSERT_NE(server.waitFor("Server started on port", 30), std::string::npos) << server.output();
	server.input("account add Ada wonderland\n");
	ASSERT_NE(server.waitFor("Added the account Ada.\n", 30), std::string::npos) << server.output();

	struct Case
	{
		const char *typed;
		bool logs_in;
		const char *line;
	} cases[] = {
		{"wonderland", true, "Disconnected: Kicked by an operator.\n"},
		{"wonderlnad", false, "Disconnected: Wrong name or password.\n"},
	};
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.typed);
		std::string dir = gameDir("login" + std::to_string(n++));
		Launch gl = Launch::commandLine({"--address", "127.0.0.1", "--port", std::to_string(port),
				"--name", "Ada", "--resolution", "1"});
		gl.display = m_x.display();
		gl.errname = "";
		size_t from = server.output().size();
		Program game(dir, gl);
		std::string win = waitWindow(60, "^Gravelmoor$");
		ASSERT_FALSE(win.empty()) << game.output();
		// The server asked (its challenge went with the init): the prompt.
		ASSERT_NE(server.waitFor("logs in as \"Ada\"", 30, from), std::string::npos)
				<< server.output();
		ASSERT_NE(game.waitFor("Password for Ada at 127.0.0.1:" + std::to_string(port)
								  + ": asked in the window\n",
						  30),
				std::string::npos)
				<< game.output();
		int text = -1;
		auto end = Clock::now() + std::chrono::seconds(10);
		while (Clock::now() < end && (text = centreTextPixels(dir + "/prompt.png")) < 50)
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		EXPECT_GE(text, 50) << "no prompt in the middle, see " << dir << "/prompt.png";
		xdo("windowfocus --sync " + win);
		xdo(std::string("type --delay 20 ") + c.typed);
		xdo("key Return");
		if (c.logs_in) {
			ASSERT_NE(server.waitFor("(logged in as \"Ada\")", 30, from), std::string::npos)
					<< server.output() << game.output();
			ASSERT_FALSE(waitWindow(60).empty()) << game.output();
			server.input("kick Ada\n");
		}
		ASSERT_NE(game.waitFor(c.line, 30), std::string::npos) << game.output();
		EXPECT_FALSE(game.exited()) << "the window closed with the reason";
		EXPECT_GE(centreTextPixels(dir + "/reason.png"), 50) << "see " << dir << "/reason.png";
		EXPECT_EQ(game.waitExit(30), 1) << game.output();
		EXPECT_EQ(game.output().find("Connection timed out."), std::string::npos) << game.output();
	}
}

// A server that stops answering shows as lost in the window and comes back
// when it answers again; once it is gone for good the game ends with
// "Connection timed out.", which the window shows for a moment first.
TEST_F(GameTest, LosingTheServerInGameEndsWithConnectionTimedOut)
{
	std::string sdir = gameDir("server");
	int port = freeUdpPort();
	Program server(sdir, "y\n" + std::to_string(port) + "\n", "");
	ASSERT_NE(server.waitFor("Server started on port", 30), std::string::npos) << server.output();

	std::string dir = gameDir("join");
	Program game(dir, "n\n" + std::to_string(port) + "\n127.0.0.1\nT\n1\n", m_x.display());
	ASSERT_FALSE(waitWindow(60).empty()) << game.output();
	ASSERT_NE(server.waitFor("\"T\" (", 30), std::string::npos) << server.output();
	EXPECT_LT(centreTextPixels(dir + "/playing.png"), 50) << "see " << dir << "/playing.png";

	// Silent: stopped, not gone.
	server.signal(SIGSTOP);
	int text = -1;
	auto end = Clock::now() + std::chrono::seconds(10);
	while (Clock::now() < end && (text = centreTextPixels(dir + "/lost.png")) < 50)
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_GE(text, 50) << "no text in the middle, see " << dir << "/lost.png";
	server.signal(SIGCONT);
	end = Clock::now() + std::chrono::seconds(10);
	while (Clock::now() < end && (text = centreTextPixels(dir + "/back.png")) >= 50)
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_LT(text, 50) << "the text stayed, see " << dir << "/back.png";

	server.signal(SIGKILL);
	ASSERT_NE(game.waitFor("Connection timed out.\n", 60), std::string::npos) << game.output();
	EXPECT_FALSE(game.exited()) << "the window closed with the message";
	EXPECT_GE(centreTextPixels(dir + "/end.png"), 50) << "see " << dir << "/end.png";
	EXPECT_EQ(game.waitExit(30), 1) << game.output();
}

// A real client in this process that watches who else is in the game: its
// own thread steps it as the game loop would and counts the remote players.
class Watcher
{
public:
	Watcher(int port) : m_device(createDevice(video::EDT_NULL)), m_materials(MATERIAL_ID_COUNT)
	{
		m_client.reset(new Client(m_device, &m_materials[0]));
		m_client->getLocalPlayer()->updateName("watcher");
		m_client->connect(Address(127, 0, 0, 1, port));
		m_thread = std::thread([this]() {
			Clock::time_point last = Clock::now();
			while (m_run) {
				Clock::time_point now = Clock::now();
				try {
					m_client->step(std::chrono::duration<float>(now - last).count());
				} catch (con::PeerNotFoundException &) {
					break;
				}
				last = now;
				int n = 0;
				for (Player *p : m_client->getPlayers())
					n += !p->isLocal();
				m_remotes = n;
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
		});
	}
	~Watcher()
	{
		m_run = false;
		m_thread.join();
		m_client.reset();
		m_device->drop();
	}
	// Waits at most max_s for that many remote players; false if they
	// were not reached.
	bool waitRemotes(int n, double max_s)
	{
		Clock::time_point end = Clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		while (m_remotes != n) {
			if (Clock::now() > end)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return true;
	}

private:
	IrrlichtDevice *m_device;
	std::vector<video::SMaterial> m_materials;
	std::unique_ptr<Client> m_client;
	std::atomic<bool> m_run{true};
	std::atomic<int> m_remotes{0};
	std::thread m_thread;
};

// A player who quits in order goes from another player's screen at once
// (the server's time-out would take 20 s and more): the game by a stop
// signal, Escape or the window's close, the headless clients at their end
// (counted from the end of their process).
TEST_F(GameTest, AnOrderlyQuitGoesFromAnotherClientAtOnce)
{
	std::string sdir = gameDir("server");
	int port = freeUdpPort();
	Program server(sdir, "y\n" + std::to_string(port) + "\n", "");
	ASSERT_NE(server.waitFor("Server started on port", 30), std::string::npos) << server.output();
	Watcher watcher(port);
	const double bound_s = 10; // far below the time-out, far above the second it takes

	struct Case
	{
		const char *what;
		bool window;
		std::function<void(Program &, const std::string &window)> quit;
	} cases[] = {
		{"SIGTERM", true, [](Program &p, const std::string &) { p.signal(SIGTERM); }},
		{"Escape", true,
				[this](Program &, const std::string &win) {
					xdo("windowfocus --sync " + win);
					xdo("key Escape");
				}},
		{"window close", true,
				[this](Program &, const std::string &win) {
					EXPECT_TRUE(askWindowToClose(m_x.display(), std::stoul(win)));
				}},
		{"bots at their end", false, [](Program &p, const std::string &) { p.waitExit(30); }},
	};
	for (auto &c : cases) {
		std::string dir = gameDir("leaver" + std::to_string(&c - cases));
		std::unique_ptr<Program> leaver;
		std::string win;
		if (c.window) {
			leaver.reset(new Program(dir, "n\n" + std::to_string(port) + "\n127.0.0.1\nT\n1\n",
					m_x.display()));
			win = waitWindow(60);
			ASSERT_FALSE(win.empty()) << c.what << "\n" << leaver->output();
		} else {
			leaver.reset(new Program(dir, Launch::commandLine({"--bot", "--address", "127.0.0.1",
					"--port", std::to_string(port), "--bots", "2", "--seconds", "3",
					"--range", "16"})));
		}
		ASSERT_TRUE(watcher.waitRemotes(c.window ? 1 : 2, 60)) << c.what;
		Clock::time_point quit = Clock::now();
		c.quit(*leaver, win);
		if (!c.window)
			quit = Clock::now(); // from the end of the process
		EXPECT_TRUE(watcher.waitRemotes(0, bound_s)) << c.what << "\n" << leaver->output();
		std::cout << c.what << ": gone from the other client after "
				  << std::chrono::duration<double>(Clock::now() - quit).count() << " s"
				  << std::endl;
		EXPECT_EQ(leaver->waitExit(30), 0) << c.what << "\n" << leaver->output();
	}
}

} // namespace
