// Arbitrary datagrams through a connection's real receive path.
//
// Input: byte 0 chooses the side (bit 0: 0 a server, 1 a client connected
// to the sender) and the step time run between datagrams (bits 1-7, tenths
// of a second); then datagrams, each a big-endian u16 length and its bytes,
// until the input ends. All datagrams come from one loopback socket, so a
// newcomer's id, once assigned, is accepted from it.

#include "connection.h"
#include "net/net_test_util.h"
#include <cstddef>
#include <cstdint>

namespace
{

const size_t DATAGRAMS_MAX = 64;
const u32 RECEIVE_BUFFER_SIZE = 10000; // what the game passes
const int RECEIVES_MAX = 256;          // per datagram, to bound a run

nettest::RawPeer *g_sender;

void receiveAll(con::Connection &c, u8 *buf)
{
	for (int i = 0; i < RECEIVES_MAX; i++) {
		u16 peer_id;
		try {
			c.Receive(peer_id, buf, RECEIVE_BUFFER_SIZE);
		} catch (con::NoIncomingDataException &e) {
			return;
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	sockets_init();
	g_sender = new nettest::RawPeer();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	bool client_side = data[0] & 1;
	float dtime = (data[0] >> 1) * 0.1;
	static u8 buf[RECEIVE_BUFFER_SIZE];

	nettest::TestConnection c(con::PROTOCOL_ID, 512, 20.0);
	if (client_side) {
		c.Connect(g_sender->address());
	} else {
		c.Serve(0);
	}
	unsigned short port = c.port();

	size_t at = 1;
	for (size_t n = 0; n < DATAGRAMS_MAX && at + 2 <= size; n++) {
		size_t len = ((size_t)data[at] << 8) | data[at + 1];
		at += 2;
		if (len > size - at)
			len = size - at;
		g_sender->send(port, std::vector<u8>(data + at, data + at + len));
		at += len;
		receiveAll(c, buf);
		c.RunTimeouts(dtime);
		// Whatever the connection sent back is read away.
		g_sender->receiveAll();
		// Our own sending to what the datagrams made of the peer table.
		for (u16 id : c.peerIds()) {
			c.Send(id, n % con::CHANNEL_COUNT, SharedBuffer<u8>(n * 100), n & 1);
			g_sender->receiveAll();
		}
	}
	return 0;
}
