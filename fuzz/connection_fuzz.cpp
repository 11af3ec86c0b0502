// Arbitrary datagrams through a connection's receive path, driven by hand
// (no socket, no waiting).
//
// Input: byte 0 chooses the side (bit 0: 0 a server, 1 a client connected
// to the sender) and the step time run between datagrams (bits 1-7, tenths
// of a second); then datagrams, each a big-endian u16 length and its bytes,
// until the input ends. All datagrams come from one address, so a
// newcomer's id, once assigned, is accepted from it.

#include "connection.h"
#include <cstddef>
#include <cstdint>

namespace
{

const size_t DATAGRAMS_MAX = 64;
const u32 RECEIVE_BUFFER_SIZE = 10000; // what the game passes
const int RECEIVES_MAX = 256;          // per datagram, to bound a run
const Address SENDER(127, 0, 0, 1, 30001);

void receiveAll(con::Connection &c, u8 *buf)
{
	for (int i = 0; i < RECEIVES_MAX; i++) {
		u16 peer_id;
		u32 size;
		if (!c.pollMessage(peer_id, buf, RECEIVE_BUFFER_SIZE, size))
			return;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	bool client_side = data[0] & 1;
	float dtime = (data[0] >> 1) * 0.1;
	static u8 buf[RECEIVE_BUFFER_SIZE];

	con::Connection c(con::PROTOCOL_ID, 512, 20.0, con::Connection::Transport::BY_HAND);
	if (client_side)
		c.Connect(SENDER);
	else
		c.Serve(30000);

	size_t at = 1;
	for (size_t n = 0; n < DATAGRAMS_MAX && at + 2 <= size; n++) {
		size_t len = ((size_t)data[at] << 8) | data[at + 1];
		at += 2;
		if (len > size - at)
			len = size - at;
		c.processDatagram(SENDER, data + at, len);
		at += len;
		receiveAll(c, buf);
		c.RunTimeouts(dtime);
		// Our own sending to what the datagrams made of the peer table.
		for (u16 id = 1; id < 8; id++) {
			if (c.GetPeerNoEx(id) != NULL)
				c.Send(id, n % con::CHANNEL_COUNT, SharedBuffer<u8>(n * 100), n & 1);
		}
		// Whatever the connection sent back is taken away.
		c.takeSent();
	}
	return 0;
}
