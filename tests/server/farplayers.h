#ifndef FARPLAYERS_HEADER
#define FARPLAYERS_HEADER

// Players of a server driven by hand (Transport::BY_HAND): each a plain
// connection at an address of its own that speaks the game messages, the
// login among them, with the server's datagrams routed to the end each is
// addressed to.

#include "byhand.h"
#include "clientserver.h"
#include "login.h"
#include "server.h"
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace farplayers
{

const Address SERVER_ADDRESS(127, 0, 0, 1, 30000);

typedef std::vector<u8> Msg;

inline u16 commandOf(const Msg &m)
{
	return m.size() >= 2 ? (u16)(m[0] << 8 | m[1]) : 0xffff;
}

// One player's end: its connection, its address and what it received.
struct Far
{
	Far(const Address &address) : address(address) {}
	con::Connection con{con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
			con::Connection::Transport::BY_HAND};
	Address address;
	std::vector<Msg> got;
	char name[PLAYERNAME_SIZE] = {0};
	Msg login; // the TOSERVER_LOGIN it sent, if any

	// The chat texts received so far from the server itself, taken away.
	std::vector<std::string> serverLines()
	{
		std::vector<std::string> lines;
		std::vector<Msg> rest;
		for (const Msg &m : got) {
			ToClientChatMessage c;
			if (commandOf(m) == TOCLIENT_CHAT_MESSAGE
					&& c.decode((u8 *)m.data(), m.size()) == DECODE_OK && c.sender == 0)
				lines.push_back(c.text);
			else
				rest.push_back(m);
		}
		got = rest;
		return lines;
	}
	// The texts of every chat message, whoever sent it, taken away.
	std::vector<std::string> chatLines()
	{
		std::vector<std::string> lines;
		std::vector<Msg> rest;
		for (const Msg &m : got) {
			ToClientChatMessage c;
			if (commandOf(m) == TOCLIENT_CHAT_MESSAGE
					&& c.decode((u8 *)m.data(), m.size()) == DECODE_OK)
				lines.push_back(c.text);
			else
				rest.push_back(m);
		}
		got = rest;
		return lines;
	}
	// The reason of a TOCLIENT_DISCONNECT received, or "".
	std::string reason()
	{
		for (const Msg &m : got) {
			ToClientDisconnect d;
			if (commandOf(m) == TOCLIENT_DISCONNECT
					&& d.decode((u8 *)m.data(), m.size()) == DECODE_OK)
				return d.reason;
		}
		return "";
	}
	bool gotInit()
	{
		for (const Msg &m : got)
			if (commandOf(m) == TOCLIENT_INIT)
				return true;
		return false;
	}
};

// The players of one server; the server must outlive them.
class FarPlayers
{
public:
	explicit FarPlayers(Server &server) : server(server) {}

	// Moves datagrams both ways until all are quiet, each of the server's
	// to the end it is addressed to.
	void pumpAll()
	{
		static u8 buf[10000];
		for (int round = 0; round < byhand::PUMP_ROUNDS_MAX; round++) {
			bool moved = false;
			for (auto &f : fars) {
				for (auto &d : f->con.takeSent()) {
					server.receiveDatagram(f->address, d.data.data(), d.data.size());
					moved = true;
				}
			}
			for (auto &d : server.takeSent()) {
				moved = true;
				for (auto &f : fars)
					if (f->address == d.address)
						f->con.processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
			}
			for (auto &f : fars) {
				u16 peer_id;
				u32 size;
				while (f->con.pollMessage(peer_id, buf, sizeof(buf), size))
					f->got.push_back(Msg(buf, buf + size));
			}
			if (!moved)
				return;
		}
	}
	// A player that sent its init with the disconnect reason announced,
	// from host 127.0.0.host (port 40000 + the count so far).
	Far &join(const char *name, u8 host = 1, u32 features = FEATURE_DISCONNECT_REASON)
	{
		fars.emplace_back(new Far(Address(127, 0, 0, host, 40000 + fars.size())));
		Far &f = *fars.back();
		f.con.Connect(SERVER_ADDRESS);
		pumpAll();
		ToServerInit init;
		writePlayerName((u8 *)init.name, name);
		memcpy(f.name, init.name, PLAYERNAME_SIZE);
		init.features = features;
		f.con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, init.encode(), true);
		pumpAll();
		return f;
	}
	void say(Far &f, const std::string &text)
	{
		f.con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, ToServerChatMessage(text).encode(),
				true);
		pumpAll();
	}
	// A player that joins with the login and gives password; the login's
	// check runs on this thread (AsyncRunStep of a server by hand). True
	// when the server accepted it.
	bool login(Far &f, const std::string &password)
	{
		ToClientLoginChallenge challenge;
		bool got = false;
		for (const Msg &m : f.got)
			if (commandOf(m) == TOCLIENT_LOGIN_CHALLENGE)
				got = challenge.decode((u8 *)m.data(), m.size()) == DECODE_OK;
		if (!got)
			return false;
		char name[PLAYERNAME_SIZE];
		memcpy(name, f.name, PLAYERNAME_SIZE);
		ToServerLogin message;
		LoginSession session;
		if (!message.seal(challenge, name, password, session))
			return false;
		f.login = bytesOf(message.encode());
		f.con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, message.encode(), true);
		pumpAll();
		server.AsyncRunStep();
		pumpAll();
		for (const Msg &m : f.got) {
			ToClientLoginAccepted a;
			if (commandOf(m) == TOCLIENT_LOGIN_ACCEPTED
					&& a.decode((u8 *)m.data(), m.size()) == DECODE_OK
					&& a.opensTo(session, challenge.challenge))
				return true;
		}
		return false;
	}
	// join with the login announced, then login.
	Far &joinAndLogIn(const char *name, const std::string &password, bool &accepted, u8 host = 1)
	{
		Far &f = join(name, host, FEATURE_DISCONNECT_REASON | FEATURE_LOGIN);
		accepted = login(f, password);
		return f;
	}
	static Msg bytesOf(const SharedBuffer<u8> &b) { return Msg(*b, *b + b.getSize()); }

	Server &server;
	std::vector<std::unique_ptr<Far>> fars;
};

} // namespace farplayers

#endif
