// Game messages from one player that has joined, to the real server driven
// by hand (no socket, no thread). A client connection of our own joins with
// the input's version, then sends each message of the input and
// acknowledges what the server sends back; the server steps between
// messages. Input format: game_fuzz_util.h.

#include "byhand.h"
#include "clientserver.h"
#include "debug.h"
#include "fuzz/game_fuzz_util.h"
#include "server.h"
#include "tempdir.h"
#include <iostream>

namespace
{

const Address SERVER_ADDRESS(127, 0, 0, 1, 30000);
const Address CLIENT_ADDRESS(127, 0, 0, 1, 30001);

void ignore(u16, u8 *, u32)
{
}

// The scratch directory of the process, removed at its end.
struct ScratchDir
{
	std::string path = makeTempDir("gm_server_messages_fuzz");
	~ScratchDir() { removeTree(path); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	gamefuzz::Input in;
	if (!gamefuzz::parseInput(data, size, in))
		return 0;
	static ScratchDir scratch;
	dout_server_ptr = &dummyout;
	// The map's load and save reports would only slow the runs down.
	std::cout.rdbuf(NULL);

	// A fresh world each run, so that a run's result is its own.
	std::string mapdir = scratch.path + "/map";
	{
		Server server(mapdir, con::Connection::Transport::BY_HAND);
		con::Connection client(con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
				con::Connection::Transport::BY_HAND);
		client.Connect(SERVER_ADDRESS);
		// Joined first (the server keeps nothing of a newcomer before that).
		byhand::pump(client, CLIENT_ADDRESS, server, SERVER_ADDRESS, ignore);

		ToServerInit init;
		init.max_version = in.version;
		writePlayerName((u8 *)init.name, "fuzz");
		client.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, init.encode(), true);
		byhand::pump(client, CLIENT_ADDRESS, server, SERVER_ADDRESS, ignore);

		for (auto &r : in.records) {
			if (!client.Connected())
				break;
			client.Send(con::PEER_ID_SERVER, r.channel,
					SharedBuffer<u8>(r.message.data(), r.message.size()), r.reliable);
			byhand::pump(client, CLIENT_ADDRESS, server, SERVER_ADDRESS, ignore);
			server.step(in.dtime);
			server.AsyncRunStep();
			client.RunTimeouts(in.dtime);
			byhand::pump(client, CLIENT_ADDRESS, server, SERVER_ADDRESS, ignore);
		}
	}
	removeTree(mapdir);
	return 0;
}
