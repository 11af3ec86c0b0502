#ifndef TESTS_BYHAND_HEADER
#define TESTS_BYHAND_HEADER

// Two ends of the game driven by hand, with no socket and no waiting: a
// plain connection (the far end) and a Server or Client built with
// Transport::BY_HAND (the near end, or anything with its receiveDatagram
// and takeSent). For tests and the game-message fuzz targets.

#include "connection.h"
#include <vector>

namespace byhand
{

// Rounds of the exchange at most; every round moves what each side sent so
// far, and the exchange ends when both are quiet.
const int PUMP_ROUNDS_MAX = 64;

// Moves datagrams between far (at far_address) and near (at near_address)
// until neither sends more. Every message far receives goes to on_message
// (u16 peer id, u8 *data, u32 size), which may send.
template <class Near, class OnMessage>
void pump(con::Connection &far, const Address &far_address, Near &near,
		const Address &near_address, OnMessage on_message)
{
	static thread_local u8 buf[10000];
	for (int round = 0; round < PUMP_ROUNDS_MAX; round++) {
		std::vector<con::Datagram> to_near = far.takeSent();
		for (auto &d : to_near)
			near.receiveDatagram(far_address, d.data.data(), d.data.size());
		std::vector<con::Datagram> to_far = near.takeSent();
		for (auto &d : to_far)
			far.processDatagram(near_address, d.data.data(), d.data.size());
		u16 peer_id;
		u32 size;
		while (far.pollMessage(peer_id, buf, sizeof(buf), size))
			on_message(peer_id, buf, size);
		if (to_near.empty() && to_far.empty())
			return;
	}
}

} // namespace byhand

#endif
