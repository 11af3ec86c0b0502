#ifndef BYHAND_CLIENT_HEADER
#define BYHAND_CLIENT_HEADER

// A Client built with Transport::BY_HAND and the plain connection that
// plays its server, for the exchange of byhand.h (tests, fuzzing).

#include "byhand.h"
#include "client.h"
#include "clientserver.h"
#include <vector>

namespace byhand
{

const Address FAR_SERVER_ADDRESS(127, 0, 0, 1, 30000);
const Address NEAR_CLIENT_ADDRESS(127, 0, 0, 1, 30001);

// The client as the exchange sees it: a step handles what came in (and
// acknowledges it) before its datagrams are taken.
struct ClientEnd
{
	Client &client;
	void receiveDatagram(const Address &a, const u8 *data, size_t size)
	{
		client.receiveDatagram(a, data, size);
	}
	std::vector<con::Datagram> takeSent()
	{
		client.step(0);
		return client.takeSent();
	}
};

// The server end: answers the client's init with the version given (and,
// when features are given, to a client that announced a mask, those of
// them it announced) and otherwise sends what it is told.
class FarServer
{
public:
	FarServer(Client &client, u8 deployed, u32 features = 0)
		: m_near{client},
		  m_con(con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
				  con::Connection::Transport::BY_HAND),
		  m_deployed(deployed), m_features(features)
	{
		m_con.Serve(FAR_SERVER_ADDRESS.getPort());
	}
	// Moves datagrams both ways until both ends are quiet.
	void exchange()
	{
		pump(m_con, FAR_SERVER_ADDRESS, m_near, NEAR_CLIENT_ADDRESS,
				[this](u16 peer_id, u8 *m, u32 size) {
					u16 command;
					if (decodeCommand(m, size, command) != DECODE_OK)
						return;
					if (command != TOSERVER_INIT) {
						received.push_back(std::vector<u8>(m, m + size));
						return;
					}
					client_id = peer_id;
					ToServerInit init;
					ToClientInit reply;
					reply.deployed = m_deployed;
					if (m_features != 0 && init.decode(m, size) == DECODE_OK && init.has_features) {
						reply.has_features = true;
						reply.features = init.features & m_features;
						m_con.GetPeerNoEx(peer_id)->features = reply.features;
					}
					m_con.Send(peer_id, GAME_CHANNEL_MAIN, reply.encode(), true);
				});
	}
	// Sends to the client (once its init came); false when it is gone.
	bool send(u8 channel, SharedBuffer<u8> message, bool reliable)
	{
		if (client_id == 0 || m_con.GetPeerNoEx(client_id) == NULL)
			return false;
		m_con.Send(client_id, channel, message, reliable);
		return true;
	}
	con::Connection &connection() { return m_con; }

	u16 client_id = 0; // the client's peer id, once its init came
	// Every message from the client but its inits, oldest first.
	std::vector<std::vector<u8>> received;

private:
	ClientEnd m_near;
	con::Connection m_con;
	u8 m_deployed;
	u32 m_features;
};

} // namespace byhand

#endif
