// Game messages from the server to the real client, driven by hand (no
// socket; the client's worker and map update threads run as in the game).
// A server connection of our own answers the client's init with the
// input's version, then sends each message of the input and acknowledges
// what the client sends back; the client steps and stores its queued
// blocks between messages. Input format: game_fuzz_util.h.

#include "client/byhand_client.h"
#include "debug.h"
#include "fuzz/game_fuzz_util.h"
#include <iostream>
#include <irrlicht.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	gamefuzz::Input in;
	if (!gamefuzz::parseInput(data, size, in))
		return 0;
	static IrrlichtDevice *device = createDevice(video::EDT_NULL);
	static video::SMaterial materials[MATERIAL_ID_COUNT];
	dout_client_ptr = &dummyout;
	// The client's console lines (round-trip reports) would only slow the
	// runs down.
	std::cout.rdbuf(NULL);

	Client client(device, materials, con::Connection::Transport::BY_HAND);
	byhand::FarServer server(client, in.version, in.compressed ? FEATURE_COMPRESSED_BLOCKS : 0);
	try {
		client.connect(byhand::FAR_SERVER_ADDRESS);
		server.exchange();
		server.exchange();
		if (server.client_id == 0)
			return 0;
		for (auto &r : in.records) {
			if (!server.send(r.channel, SharedBuffer<u8>(r.message.data(), r.message.size()),
						r.reliable))
				break;
			server.exchange();
			client.step(in.dtime);
			client.AsyncProcessData();
			server.connection().RunTimeouts(in.dtime);
			server.exchange();
		}
	} catch (con::PeerNotFoundException &) {
		// The server peer timed out within the input's step time: the game
		// ends there too.
	} catch (ServerDisconnectedException &) {
		// The server said why it ended the connection: the game ends there.
	} catch (ServerKeyChangedException &) {
		// Another server key than the one remembered: the game ends there.
	}
	return 0;
}
