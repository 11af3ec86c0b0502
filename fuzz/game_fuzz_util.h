#ifndef GAME_FUZZ_UTIL_HEADER
#define GAME_FUZZ_UTIL_HEADER

// Shared by the two game-message fuzz targets: the input's records.
//
// Input: byte 0 is the serialization version the far end announces (the
// client target: deploys); byte 1 the step time run after each message
// (tenths of a second, bits 0-6) and (bit 7) whether the far end deploys
// compressed blocks (the client target). Then records until the input ends, each
// a flags byte (bits 0-1: channel, 3 meaning 0; bit 2: reliable), a
// big-endian u16 length and the message's bytes.

#include "connection.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gamefuzz
{

const size_t MESSAGES_MAX = 64;
const size_t MESSAGE_SIZE_MAX = 20000;

struct Record
{
	u8 channel;
	bool reliable;
	std::vector<u8> message;
};

struct Input
{
	u8 version;
	float dtime;
	bool compressed;
	std::vector<Record> records;
};

inline bool parseInput(const uint8_t *data, size_t size, Input &in)
{
	if (size < 2)
		return false;
	in.version = data[0];
	in.dtime = (data[1] & 0x7f) * 0.1f;
	in.compressed = (data[1] & 0x80) != 0;
	size_t at = 2;
	while (in.records.size() < MESSAGES_MAX && at + 3 <= size) {
		Record r;
		r.channel = data[at] & 3;
		if (r.channel == 3)
			r.channel = 0;
		r.reliable = (data[at] & 4) != 0;
		size_t len = ((size_t)data[at + 1] << 8) | data[at + 2];
		at += 3;
		if (len > size - at)
			len = size - at;
		if (len > MESSAGE_SIZE_MAX)
			len = MESSAGE_SIZE_MAX;
		r.message.assign(data + at, data + at + len);
		at += len;
		in.records.push_back(r);
	}
	return true;
}

} // namespace gamefuzz

#endif
