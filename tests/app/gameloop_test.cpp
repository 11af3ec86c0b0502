// The frame loop's steps on a null device with the real server and client in
// one process: what a hosted game's frames hand to its server (positions
// relayed, the world saved) and to its client's map (the camera it loads
// blocks around).

#include "client.h"
#include "client/client_test_util.h"
#include "game.h"
#include "keyevent.h"
#include "server.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <memory>
#include <ftw.h>
#include <chrono>
#include <thread>

using namespace clienttest;

namespace
{

size_t g_files_counted;

int countOne(const char *, const struct stat *, int type, struct FTW *)
{
	if (type == FTW_F)
		g_files_counted++;
	return 0;
}

// Regular files below dir.
size_t countFiles(const std::string &dir)
{
	g_files_counted = 0;
	nftw(dir.c_str(), countOne, 16, FTW_PHYS);
	return g_files_counted;
}

class GameLoopTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dir = makeTempDir("gm_gameloop_test");
		m_old_server = dout_server_ptr;
		dout_server_ptr = &dummyout;
		server.reset(new Server(mapDir()));
		server->setFeatures(m_server_features);
		port = startOnFreePort(*server);
		ASSERT_NE(port, 0);
		device = createDevice(video::EDT_NULL);
		ASSERT_NE(device, nullptr);
		window.device = device;
		window.driver = device->getVideoDriver();
		window.smgr = device->getSceneManager();
		window.guienv = device->getGUIEnvironment();
		window.loading_text = NULL;
		window.text_height = 10;

		client.reset(new Client(device, materials));
		client->connect(nettest::loopback(port));
		loop.reset(new GameLoop(window, receiver, client.get(), server.get()));
		ASSERT_TRUE(loop->begin());
	}
	void TearDown() override
	{
		loop.reset();
		client.reset();
		server.reset();
		if (device)
			device->drop();
		dout_server_ptr = m_old_server;
		if (m_dir.size() > 5)
			removeTree(m_dir);
	}

	std::string mapDir() { return m_dir + "/map"; }

	// Frames of dtime each, with short real pauses so that the server's
	// and the client's threads run, until done() or the wall-time limit.
	template <class F> bool framesUntil(f32 dtime, F done, double limit_s = 10.0)
	{
		return eventually([&]() {
			loop->frame(dtime);
			return done();
		}, limit_s);
	}

	bool blockLoaded(v3s16 blockpos)
	{
		try {
			client->getNode(blockpos * MAPBLOCK_SIDE);
			return true;
		} catch (InvalidPositionException &) {
			return false;
		}
	}
	bool cameraBlockLoaded()
	{
		v3f eye = client->getLocalPlayer()->getPosition() + v3f(0, 15, 0);
		return blockLoaded(Map::getNodeBlockPos(Map::floatToInt(eye)));
	}

	LogCapture log; // outlives the client
	RangeSettings range{16, 16}; // the 27 blocks around the camera's
	std::string m_dir;
	std::ostream *m_old_server = nullptr;
	std::unique_ptr<Server> server;
	u32 m_server_features = GAME_FEATURES; // what the hosted server deploys
	unsigned short port = 0;
	IrrlichtDevice *device = nullptr;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	GameWindow window;
	MyEventReceiver receiver;
	std::unique_ptr<Client> client;
	std::unique_ptr<GameLoop> loop;
};

// The hosted server's periodic work runs on the frames' time only: another
// player hears of the host's player, and the world reaches the disk.
TEST_F(GameLoopTest, HostedServerDoesItsPeriodicWorkInTheFrames)
{
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return client->connectedAndInitialized(); }));
	TestClient other;
	ASSERT_TRUE(other.connect(port));
	ASSERT_EQ(other.handshake(SER_FMT_VER_HIGHEST, "other"), SER_FMT_VER_HIGHEST);

	// The host's player id is its connection's, taken when it first sends
	// its position.
	bool heard = framesUntil(0.05f, [&]() {
		u16 host_id = client->getLocalPlayer()->peer_id;
		Msg m;
		while (other.poll(m)) {
			ToClientPlayerPos pos;
			if (msgCommand(m) != TOCLIENT_PLAYERPOS || pos.decode(&m[0], m.size()) != DECODE_OK)
				continue;
			for (auto &r : pos.records)
				if (host_id != 0 && r.peer_id == host_id)
					return true;
		}
		return false;
	});
	EXPECT_TRUE(heard) << "no position of the host's player reached another player";

	// A minute of frames saves what the client's map asked the server for.
	// It passes in well under a second: first the player lands and every
	// request is answered, or the server, busy with new ones, would see much
	// of the minute go by before it reads what the client sent meanwhile.
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		return cameraBlockLoaded() && client->getLocalPlayer()->touching_ground &&
				client->outstandingRequests() == 0;
	}));
	size_t files_before = countFiles(mapDir());
	for (int i = 0; i < 61; i++) {
		loop->frame(1.0f);
		// The server thread waits up to 50 ms for a datagram and then
		// takes all step time handed to it at once: twenty of these frames
		// within one wait look to it like twenty silent seconds.
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_TRUE(eventually([&]() { return countFiles(mapDir()) > files_before; }))
			<< "a minute of frames did not save the world";
}

// The client's map loads the blocks around the camera the frames set, even
// far from where its own camera starts.
TEST_F(GameLoopTest, TheMapLoadsAroundTheCameraOfTheFrames)
{
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return client->connectedAndInitialized(); }));
	const v3s16 far_block(40, 1, -40);
	client->getLocalPlayer()->setPosition(
			v3f(far_block.X * MAPBLOCK_SIDE + 8, 21, far_block.Z * MAPBLOCK_SIDE + 8) * NODE_SIZE);
	bool loaded = framesUntil(0.05f, [&]() { return blockLoaded(far_block); });
	EXPECT_TRUE(loaded) << "the block at the camera never arrived";
	v3f eye = client->getLocalPlayer()->getPosition() + v3f(0, 15, 0);
	EXPECT_EQ(loop->camera()->getPosition(), eye);
}

// The lines the frames keep in the window: the HUD with the player's node,
// the key help for the first ten seconds, and in the middle the silence of
// a server that stopped answering, once it is longer than two seconds.
// A server that says no goodbye when it stops (it deploys no disconnect
// reason), so that stopping it leaves the client facing silence.
class GameLoopSilentServerTest : public GameLoopTest
{
protected:
	void SetUp() override
	{
		m_server_features = GAME_FEATURES & ~FEATURE_DISCONNECT_REASON;
		GameLoopTest::SetUp();
	}
};

TEST_F(GameLoopSilentServerTest, TheWindowsLinesFollowTheGame)
{
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return client->connectedAndInitialized(); }));
	EXPECT_TRUE(loop->helpLine()->isVisible());
	EXPECT_FALSE(loop->statusLine()->isVisible());

	client->getLocalPlayer()->setPosition(v3f(123, 456, -789));
	loop->frame(0.05f);
	std::wstring hud = loop->hudLine()->getText();
	EXPECT_NE(hud.find(L"material=0 stone"), std::wstring::npos) << std::string(hud.begin(), hud.end());
	v3s16 node = Map::floatToInt(client->getLocalPlayer()->getPosition());
	std::wstring at = L"node (" + std::to_wstring(node.X) + L"," + std::to_wstring(node.Y) + L"," +
			std::to_wstring(node.Z) + L")";
	EXPECT_NE(hud.find(at), std::wstring::npos) << std::string(hud.begin(), hud.end());

	// The server goes silent: the client's time-out counts the frames'
	// time, so the line shows after two seconds of them whatever the wall
	// clock says. What the server sent before is taken first.
	server->stop();
	loop->frame(0.05f);
	ASSERT_LT(client->serverSilenceSeconds(), 1.0f);
	while (client->serverSilenceSeconds() < 1.9f) {
		loop->frame(0.1f);
		EXPECT_FALSE(loop->statusLine()->isVisible()) << client->serverSilenceSeconds();
	}
	for (int i = 0; i < 4; i++)
		loop->frame(1.0f);
	EXPECT_TRUE(loop->statusLine()->isVisible());
	std::wstring lost = loop->statusLine()->getText();
	std::wstring expected = connectionLostText(client->serverSilenceSeconds());
	EXPECT_EQ(lost, expected);
	EXPECT_EQ(lost.rfind(L"Connection lost, waiting 5 s", 0), 0u)
			<< std::string(lost.begin(), lost.end());

	// Ten seconds of frames in all hide the help line.
	EXPECT_TRUE(loop->helpLine()->isVisible());
	for (int i = 0; i < 4; i++)
		loop->frame(1.0f);
	EXPECT_FALSE(loop->helpLine()->isVisible());
	EXPECT_TRUE(loop->statusLine()->isVisible());
}

std::wstring shown(gui::IGUIStaticText *t) { return t->isVisible() ? t->getText() : L""; }

// Two players talk through the hosted server: the line typed in the
// window reaches the other player, what the other says shows under its
// number and then its name, each line goes after 10 s, and Tab lists both.
TEST_F(GameLoopTest, ChatTypedInTheWindowReachesOthersAndTheirsIsShown)
{
	client->getLocalPlayer()->updateName("Ada");
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return client->connectedAndInitialized(); }));
	TestClient bob;
	ASSERT_TRUE(bob.connect(port));
	ASSERT_EQ(bob.handshake(SER_FMT_VER_HIGHEST, "Bob"), SER_FMT_VER_HIGHEST);

	for (SEvent e : {keyEvent(KEY_KEY_T, true, L't'), keyEvent(KEY_KEY_H, true, L'h'),
				 keyEvent(KEY_KEY_I, true, L'i')})
		receiver.OnEvent(e);
	loop->frame(0.05f);
	EXPECT_EQ(shown(loop->chatLineText()), L"Chat: hi_");
	receiver.OnEvent(keyEvent(KEY_RETURN, true, L'\r'));

	u16 ada_id = client->connectedPlayerIds().front();
	Msg said;
	bool heard = framesUntil(0.05f, [&]() { return bob.waitFor(TOCLIENT_CHAT_MESSAGE, said, 0.01); });
	ASSERT_TRUE(heard);
	EXPECT_EQ(said, Msg({0x00, 0x30, (u8)(ada_id >> 8), (u8)ada_id, 0x00, 0x02, 'h', 'i'}));
	EXPECT_EQ(shown(loop->chatLineText()), L"");
	// Back from the server, under our own name.
	EXPECT_TRUE(framesUntil(0.05f, [&]() { return shown(loop->chatLogText()) == L"Ada: hi"; }));

	// Bob speaks before his name has come (names go out every 10 s of the
	// server's step time), 5 s into the game.
	for (int i = 0; i < 50; i++) {
		loop->frame(0.1f);
		bob.drain(0.005);
	}
	bob.send(Msg({0x00, 0x30, 0x00, 0x03, 'y', 'o', '!'}));
	std::wstring bob_number = L"#" + std::to_wstring(bob.peerId()) + L": yo!";
	EXPECT_TRUE(framesUntil(0.05f, [&]() {
		return shown(loop->chatLogText()) == L"Ada: hi\n" + bob_number;
	}));
	// Frame time goes on: Ada's line leaves, Bob's gets his name.
	EXPECT_TRUE(framesUntil(0.1f, [&]() {
		bob.drain(0.005);
		return shown(loop->chatLogText()) == L"Bob: yo!";
	}, 30.0)) << wideToUtf8(shown(loop->chatLogText()));

	receiver.OnEvent(keyEvent(KEY_TAB, true, L'\t'));
	loop->frame(0.05f);
	EXPECT_EQ(shown(loop->playerListText()), L"Players (2):\nAda\nBob");
	receiver.OnEvent(keyEvent(KEY_TAB, false, L'\t'));
	loop->frame(0.05f);
	EXPECT_EQ(shown(loop->playerListText()), L"");

	EXPECT_TRUE(framesUntil(0.5f, [&]() {
		bob.drain(0.005);
		return shown(loop->chatLogText()) == L"";
	}, 30.0));
}

// The frames hide a remote player's name label while the ground stands
// between the eyes and it, and show it in the open.
TEST_F(GameLoopTest, LabelsOfPlayersInTheGroundAreHidden)
{
	ASSERT_TRUE(framesUntil(0.05f, [&]() { return client->connectedAndInitialized(); }));
	TestClient bob;
	ASSERT_TRUE(bob.connect(port));
	ASSERT_EQ(bob.handshake(SER_FMT_VER_HIGHEST, "Bob"), SER_FMT_VER_HIGHEST);
	// The host's player falls from the sky onto the ground: the column
	// above it is air, the one below (in this terrain of heights) ground.
	ASSERT_TRUE(framesUntil(0.05f, [&]() {
		bob.drain(0.001);
		return cameraBlockLoaded() && client->getLocalPlayer()->touching_ground &&
				client->outstandingRequests() == 0;
	}));
	v3f feet = client->getLocalPlayer()->getPosition();
	struct Case
	{
		const char *what;
		v3f offset; // from the host's feet, world units
		bool shown;
	} cases[] = {
		{"high above", v3f(0, 40, 0), true},
		{"ten nodes down in the ground", v3f(0, -100, 0), false},
		{"back in the open", v3f(0, 60, 0), true},
	};
	for (auto &c : cases) {
		v3f at = feet + c.offset;
		ASSERT_TRUE(framesUntil(0.05f, [&]() { return blockLoaded(Map::getNodeBlockPos(Map::floatToInt(at))); }))
				<< c.what;
		bool seen = framesUntil(0.05f, [&]() {
			bob.send(TestClient::playerPos(at, v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
			bob.drain(0.001);
			// The client moves remote players too (gravity, collisions)
			// between the server's reports: near is enough.
			for (Player *p : client->getPlayers()) {
				if (p->peer_id == bob.peerId() && p->getPosition().getDistanceFrom(at) < 10.0f)
					return p->getLabel()->isVisible() == c.shown;
			}
			return false;
		});
		EXPECT_TRUE(seen) << c.what;
	}
}

} // namespace
