#ifndef CLIENTSERVER_HEADER
#define CLIENTSERVER_HEADER

// The game protocol: the messages shared by client and server, their sizes
// and limits, and one struct per message that encodes and decodes it (the
// only code that reads or writes message bytes). Every message is one
// payload of the connection layer: a u16 command, then the fields below,
// all big-endian. Block and node positions are three s16 (X, Y, Z); player
// positions and speeds travel as s32 hundredths of a world unit, truncated
// toward zero. A receiver ignores trailing bytes and drops a message that
// is shorter than the size given for it here.

#include "common_irrlicht.h"
#include "map.h"
#include "mapblock.h"
#include "mapnode.h"
#include "utility.h"
#include <cstring>
#include <string>
#include <vector>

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
	// u8 deployed serialization version; then, to a client that announced
	// features, u32 deployed feature mask. 3 (7) bytes, channel 0, reliable.
	TOCLIENT_INIT = 0x10,
	// v3s16 block position, block bytes in the peer's deployed version.
	// 8 + block length, channel 1, reliable. To a peer whose deployed mask
	// has FEATURE_COMPRESSED_BLOCKS the block bytes are instead one zstd
	// frame (content size in its header, checksum) of exactly those bytes:
	// 8 + frame length.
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
	// u16 sender peer id (0: the server itself), u16 length L, L bytes of
	// UTF-8 text, 1 <= L <= CHAT_MESSAGE_MAX. 6 + L, channel 0, reliable.
	TOCLIENT_CHAT_MESSAGE = 0x30,
	// Only to a peer that announced FEATURE_DISCONNECT_REASON: u16 length L,
	// L bytes of UTF-8 reason with the chat text rules (1 <= L <=
	// CHAT_MESSAGE_MAX). The server forgets the peer once this is
	// acknowledged (or after DISCONNECT_ACK_WAIT_S). 4 + L, channel 0,
	// reliable.
	TOCLIENT_DISCONNECT = 0x32,
	// Only to a peer that announced FEATURE_TIME_OF_DAY: u16 time of day
	// 0-23999 (0 midnight, 12000 noon), u16 day length in seconds
	// (1-65535; a longer day is sent as 65535). At the handshake and every
	// TIME_OF_DAY_SEND_INTERVAL_S. 6 bytes, channel 0, reliable.
	TOCLIENT_TIME_OF_DAY = 0x33,
	// Only to a peer that announced FEATURE_SPAWN_POSITION: s32 x3
	// position x100 (as in TOCLIENT_PLAYERPOS), where the client puts its
	// player. At the handshake. 14 bytes, channel 0, reliable.
	TOCLIENT_MOVE_PLAYER = 0x34,
};

enum ToServerCommand
{
	// u8 highest serialization version of the client, 20-byte name, then
	// u32 feature mask (ours always sends it). 27 bytes (3 and 23 accepted),
	// channel 0, unreliable.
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
	// u16 length L, L bytes of UTF-8 text, 1 <= L <= CHAT_MESSAGE_MAX.
	// 4 + L, channel 0, reliable.
	TOSERVER_CHAT_MESSAGE = 0x30,
	// The command alone: the player quits in order and its peer may go at
	// once. 2 bytes, channel 0, reliable. A server that does not know it
	// drops it, and the player goes with its peer's time-out.
	TOSERVER_LEAVE = 0x31,
};

// Sizes in bytes, command included.
#define GAME_COMMAND_SIZE 2
#define TOSERVER_INIT_MIN_SIZE 3
#define TOSERVER_INIT_SIZE 23
#define TOSERVER_INIT_FEATURES_SIZE 27
#define TOCLIENT_INIT_SIZE 3
#define TOCLIENT_INIT_FEATURES_SIZE 7
#define POSITION_MESSAGE_SIZE 8 // command + v3s16; node or block bytes follow
#define TOSERVER_PLAYERPOS_SIZE 26
#define PLAYERPOS_RECORD_SIZE 26
#define PLAYERINFO_RECORD_SIZE 22
#define TOSERVER_CHAT_HEADER_SIZE 4 // command, length; the text follows
#define TOCLIENT_CHAT_HEADER_SIZE 6 // command, sender, length
// Longest chat text, bytes.
#define CHAT_MESSAGE_MAX 400
#define TOSERVER_LEAVE_SIZE 2
#define TOCLIENT_DISCONNECT_HEADER_SIZE 4 // command, length; the reason follows
#define TOCLIENT_TIME_OF_DAY_SIZE 6
#define TOCLIENT_MOVE_PLAYER_SIZE 14
// A day's time of day runs over this many units.
#define TIME_OF_DAY_UNITS 24000
// Seconds between two TOCLIENT_TIME_OF_DAY to a peer.
#define TIME_OF_DAY_SEND_INTERVAL_S 5.0f

// Protocol features beyond the base messages (the table on the architecture
// page). A client announces its mask in TOSERVER_INIT, the server answers
// with the bits both have; a feature is used with a peer only when its bit
// is in that deployed mask, and nothing new is ever sent to a peer without
// it. Unknown bits are ignored.
enum ProtocolFeature : u32
{
	FEATURE_COMPRESSED_BLOCKS = 1u << 0, // TOCLIENT_BLOCKDATA compressed
	FEATURE_DISCONNECT_REASON = 1u << 1, // TOCLIENT_DISCONNECT (0x32)
	FEATURE_LOGIN = 1u << 2,             // 0x40-0x47 after the init
	FEATURE_TIME_OF_DAY = 1u << 3,       // TOCLIENT_TIME_OF_DAY (0x33)
	FEATURE_SPAWN_POSITION = 1u << 4,    // TOCLIENT_MOVE_PLAYER (0x34)
	FEATURE_LOOK_DIRECTION = 1u << 5,    // 0x35
};

// The features this build speaks, on either end; a bit joins it once its
// feature is built on both ends.
static const u32 GAME_FEATURES = FEATURE_COMPRESSED_BLOCKS | FEATURE_DISCONNECT_REASON |
		FEATURE_LOGIN | FEATURE_TIME_OF_DAY | FEATURE_SPAWN_POSITION;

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

// Copies a name into a 20-byte field: at most 19 bytes, cut at a
// character boundary, then zeros to the end of the field.
inline void writePlayerName(u8 *field, const char *name)
{
	memset(field, 0, PLAYERNAME_SIZE);
	// name is zero-terminated: byte 19 is read only when 0-18 are there.
	size_t len = strnlen(name, PLAYERNAME_SIZE);
	memcpy(field, name, utf8CutLength(name, len, PLAYERNAME_SIZE - 1));
}


// Limits a player's state must keep, on both ends: a position whose node
// position fits in s16, and a speed far beyond any walk or fall (1000 nodes
// per second).
static const f32 PLAYER_POS_LIMIT = 32767.0f * NODE_SIZE; // world units
static const f32 PLAYER_SPEED_LIMIT = 10000.0f;           // world units per second

// Both within their limits; NaN never is.
bool playerStateWithinLimits(v3f position, v3f speed);
// Block and node positions that a map can hold (blocks -2048...2047 each way).
inline bool blockPosWithinWorld(v3s16 p) { return !blockPosOverLimit(p); }
inline bool nodePosWithinWorld(v3s16 p) { return !blockPosOverLimit(Map::getNodeBlockPos(p)); }
// Whether node p, made solid, would share space with the collision box of a
// player whose feet are at feet; faces that only touch share none (the
// node under the feet). No node is placed where this holds for a player.
bool nodeMeetsPlayer(v3s16 p, v3f feet);

// Chat text as it may be relayed and shown: valid UTF-8 in which every
// broken sequence (a byte that starts none, or a start and the continuation
// bytes it took) and every control character is U+FFFD, cut at a character
// boundary to at most max_bytes. Never empty for a non-empty input.
std::string chatTextSanitized(const std::string &bytes, size_t max_bytes = CHAT_MESSAGE_MAX);

// UTF-8 to code points, one per wchar_t, as the window draws text (a broken
// sequence becomes U+FFFD).
std::wstring utf8ToWide(const std::string &utf8);
// Code points to UTF-8 (one that is none becomes U+FFFD).
std::string wideToUtf8(const std::wstring &wide);

/*
	One struct per message. encode() builds the whole payload, command
	included. decode() takes the whole payload (command included, already
	known to be this message's), fills the fields and returns DECODE_TOO_SHORT,
	reading nothing beyond size, when the message is shorter than its size;
	trailing bytes are ignored. Versioned messages take the deployed
	serialization version, which must be one this build reads.
*/

enum DecodeResult
{
	DECODE_OK,
	DECODE_TOO_SHORT,
	// A length field that is out of its bounds or disagrees with the size.
	DECODE_BAD_LENGTH,
	// Compressed data that does not give exactly what it must.
	DECODE_DAMAGED,
	// A field holding a value its message never carries.
	DECODE_BAD_VALUE,
};

// The command of a message; DECODE_TOO_SHORT below GAME_COMMAND_SIZE.
DecodeResult decodeCommand(u8 *data, u32 size, u16 &command);

struct ToServerInit
{
	u8 max_version; // highest serialization version of the client
	bool has_name;  // the name field came along (a 3-byte init has none)
	char name[PLAYERNAME_SIZE]; // always zero-terminated
	// The mask came along (27 bytes or more); encode() always sends it
	// unless has_features is false, which gives the 23 bytes of a client
	// that knows no features.
	bool has_features;
	u32 features;

	ToServerInit();
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToClientInit
{
	u8 deployed; // serialization version both ends use from now on
	// The deployed feature mask; sent only when has_features (the client
	// announced a mask), so a client without one gets the 3 bytes it knows.
	bool has_features;
	u32 features;

	ToClientInit() : deployed(SER_FMT_VER_INVALID), has_features(false), features(0) {}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

// The messages that are a command and one v3s16.
struct PositionMessage
{
	u16 command;
	v3s16 p;

	PositionMessage(u16 command, v3s16 p) : command(command), p(p) {}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToServerGetBlock : PositionMessage
{
	ToServerGetBlock(v3s16 p = v3s16(0, 0, 0)) : PositionMessage(TOSERVER_GETBLOCK, p) {}
};
struct ToServerRemoveNode : PositionMessage
{
	ToServerRemoveNode(v3s16 p = v3s16(0, 0, 0)) : PositionMessage(TOSERVER_REMOVENODE, p) {}
};
struct ToClientRemoveNode : PositionMessage
{
	ToClientRemoveNode(v3s16 p = v3s16(0, 0, 0)) : PositionMessage(TOCLIENT_REMOVENODE, p) {}
};

// The messages that are a command, a v3s16 node position and a node.
struct NodeMessage
{
	u16 command;
	v3s16 p;
	MapNode n;

	NodeMessage(u16 command, v3s16 p, MapNode n) : command(command), p(p), n(n) {}
	SharedBuffer<u8> encode(u8 version) const;
	DecodeResult decode(u8 *data, u32 size, u8 version);
};

struct ToServerAddNode : NodeMessage
{
	ToServerAddNode(v3s16 p = v3s16(0, 0, 0), MapNode n = MapNode())
		: NodeMessage(TOSERVER_ADDNODE, p, n)
	{
	}
};
struct ToClientAddNode : NodeMessage
{
	ToClientAddNode(v3s16 p = v3s16(0, 0, 0), MapNode n = MapNode())
		: NodeMessage(TOCLIENT_ADDNODE, p, n)
	{
	}
};

struct ToClientBlockData
{
	v3s16 p;
	// The serialized block, MapBlock::serializedLength(version) bytes inside
	// the decoded message, or in this struct when it came compressed (valid
	// while both are).
	u8 *block_bytes;

	ToClientBlockData() : p(0, 0, 0), block_bytes(NULL) {}
	// compressed: as to a peer with FEATURE_COMPRESSED_BLOCKS deployed.
	static SharedBuffer<u8> encode(v3s16 p, MapBlock &block, u8 version, bool compressed = false);
	// The same message from a block already serialized in version
	// (MapBlock::serializedLength(version) bytes at block).
	static SharedBuffer<u8> encodeSerialized(v3s16 p, const u8 *block, u8 version,
			bool compressed);
	// A compressed message decompresses into at most one block's bytes;
	// anything but exactly one block is DECODE_DAMAGED, with p decoded (so
	// that the block can be asked again).
	DecodeResult decode(u8 *data, u32 size, u8 version, bool compressed = false);

private:
	std::string m_inflated; // a compressed message's block
};

struct ToServerPlayerPos
{
	v3f position;
	v3f speed;

	ToServerPlayerPos() : position(0, 0, 0), speed(0, 0, 0) {}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

// Records follow the command; a partial last record is ignored.
struct ToClientPlayerPos
{
	struct Record
	{
		u16 peer_id;
		v3f position;
		v3f speed;
	};
	std::vector<Record> records;

	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToServerLeave
{
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToClientPlayerInfo
{
	struct Record
	{
		u16 peer_id;
		char name[PLAYERNAME_SIZE]; // always zero-terminated
	};
	std::vector<Record> records;

	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

// Chat: the length field must be within 1...CHAT_MESSAGE_MAX and say
// exactly what follows (no trailing bytes), else DECODE_BAD_LENGTH. The
// text is taken as it came; encode() writes it as given (1...400 bytes).
struct ToServerChatMessage
{
	std::string text;

	ToServerChatMessage(const std::string &text = "") : text(text) {}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

// The reason the server gives for forgetting a peer; the length rules of
// chat. encode() sends the reason made valid and cut as chat text is.
struct ToClientDisconnect
{
	std::string reason;

	ToClientDisconnect(const std::string &reason = "") : reason(reason) {}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

// A time out of range (24000 and over) decodes as DECODE_BAD_VALUE; a day
// length of 0 too. encode() sends a day length beyond u16 as 65535.
struct ToClientTimeOfDay
{
	u16 time;
	u32 day_length_s;

	ToClientTimeOfDay(u16 time = 0, u32 day_length_s = 1)
		: time(time), day_length_s(day_length_s)
	{
	}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToClientMovePlayer
{
	v3f position;

	ToClientMovePlayer(v3f position = v3f(0, 0, 0)) : position(position) {}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToClientChatMessage
{
	u16 sender; // peer id; 0 for the server itself
	std::string text;

	ToClientChatMessage(u16 sender = 0, const std::string &text = "")
		: sender(sender), text(text)
	{
	}
	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

#endif
