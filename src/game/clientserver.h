#ifndef CLIENTSERVER_HEADER
#define CLIENTSERVER_HEADER

// The game messages shared by client and server. Every message is one
// payload of the connection layer: a u16 command, then the fields below,
// all big-endian. Block and node positions are three s16 (X, Y, Z); player
// positions and speeds travel as s32 hundredths of a world unit, truncated
// toward zero. A receiver ignores trailing bytes and drops a message that
// is shorter than the size given for it here.

#include "common_irrlicht.h"
#include "utility.h"

// Both ends build their connection with these (and con::PROTOCOL_ID).
#define GAME_MAX_PACKET_SIZE 512
#define GAME_PEER_TIMEOUT_S 20.0
// Receive buffer of both ends; a longer message is lost in the connection.
#define GAME_RECEIVE_BUFFER_SIZE 10000

// Channels: node edits, positions, names and init on 0; block traffic on 1.
#define GAME_CHANNEL_MAIN 0
#define GAME_CHANNEL_BLOCKS 1

// 20-byte name field: at most 19 characters and a terminating zero.
#define PLAYERNAME_SIZE 20

enum ToClientCommand
{
	// u8 deployed serialization version. 3 bytes, channel 0, reliable.
	TOCLIENT_INIT = 0x10,
	// v3s16 block position, block bytes in the peer's deployed version.
	// 8 + block length, channel 1, reliable.
	TOCLIENT_BLOCKDATA = 0x20,
	// v3s16 node position, node bytes in the receiving peer's version.
	// 8 + node length, channel 0, reliable.
	TOCLIENT_ADDNODE = 0x21,
	// v3s16 node position. 8 bytes, channel 0, reliable.
	TOCLIENT_REMOVENODE = 0x22,
	// n records of u16 peer id, s32 x3 position x100, s32 x3 speed x100.
	// 2 + 26 n, channel 0, unreliable.
	TOCLIENT_PLAYERPOS = 0x23,
	// n records of u16 peer id, 20-byte name. 2 + 22 n, channel 0, reliable.
	TOCLIENT_PLAYERINFO = 0x24,
};

enum ToServerCommand
{
	// u8 highest serialization version of the client, 20-byte name.
	// 23 bytes (3 accepted), channel 0, unreliable.
	TOSERVER_INIT = 0x10,
	// v3s16 block position. 8 bytes, channel 1, reliable.
	TOSERVER_GETBLOCK = 0x20,
	// v3s16 node position, node bytes in the deployed version.
	// 8 + node length, channel 0, reliable.
	TOSERVER_ADDNODE = 0x21,
	// v3s16 node position. 8 bytes, channel 0, reliable.
	TOSERVER_REMOVENODE = 0x22,
	// s32 x3 position x100, s32 x3 speed x100. 26 bytes, channel 0, unreliable.
	TOSERVER_PLAYERPOS = 0x23,
	// Never sent; treated as unknown.
	TOSERVER_DEPRECATED1 = 0x24,
};

// Sizes in bytes, command included.
#define GAME_COMMAND_SIZE 2
#define TOSERVER_INIT_MIN_SIZE 3
#define TOSERVER_INIT_SIZE 23
#define TOCLIENT_INIT_SIZE 3
#define POSITION_MESSAGE_SIZE 8 // command + v3s16; node or block bytes follow
#define TOSERVER_PLAYERPOS_SIZE 26
#define PLAYERPOS_RECORD_SIZE 26
#define PLAYERINFO_RECORD_SIZE 22

// World units to the wire: x100, truncated toward zero. Values beyond the
// s32 range saturate instead of overflowing the conversion.
inline s32 floatToWire100(f32 v)
{
	f32 w = v * 100.0f;
	if (w >= 2147483520.0f) // largest float below 2^31
		return 2147483647;
	if (w <= -2147483648.0f)
		return -2147483647 - 1;
	return (s32)w;
}

inline f32 wire100ToFloat(s32 i) { return (f32)i * 0.01f; }

inline void writeV3F100(u8 *data, v3f p)
{
	writeS32(&data[0], floatToWire100(p.X));
	writeS32(&data[4], floatToWire100(p.Y));
	writeS32(&data[8], floatToWire100(p.Z));
}

inline v3f readV3F100(u8 *data)
{
	return v3f(wire100ToFloat(readS32(&data[0])), wire100ToFloat(readS32(&data[4])),
			wire100ToFloat(readS32(&data[8])));
}

inline void writeV3S16(u8 *data, v3s16 p)
{
	writeS16(&data[0], p.X);
	writeS16(&data[2], p.Y);
	writeS16(&data[4], p.Z);
}

inline v3s16 readV3S16(u8 *data)
{
	return v3s16(readS16(&data[0]), readS16(&data[2]), readS16(&data[4]));
}

// Copies a name into a 20-byte field: at most 19 characters, then zeros
// to the end of the field.
inline void writePlayerName(u8 *field, const char *name)
{
	memset(field, 0, PLAYERNAME_SIZE);
	for (unsigned int i = 0; i < PLAYERNAME_SIZE - 1 && name[i] != 0; i++)
		field[i] = (u8)name[i];
}

#endif
