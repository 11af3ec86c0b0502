/*
 * Builds and parses the bytes of the game messages, along with the checks and text conversions
 * that go with them. To send, a struct is filled and encode() allocates a buffer of the exact
 * length, writes the command at byte 0 and puts the fields at fixed offsets behind it. On receipt
 * decodeCommand() comes first, so that the caller can pick the struct; decode() then checks the
 * size before it reads, and does not look at the command again. Serialization version and
 * compression are not marked in the node and block messages, so both ends must pass the same
 * values. No state is shared between structs.
 */
#include "clientserver.h"
#include "compress.h"
#include <cstring>
#include <utf8proc.h>
#include "player.h"

// The limits are inclusive and hold for each axis alone, not for the vector's length: a speed of
// (10000, 10000, 10000) passes.
bool playerStateWithinLimits(v3f position, v3f speed)
{
	struct Bound
	{
		v3f v;
		f32 limit;
	} bounds[] = {{position, PLAYER_POS_LIMIT}, {speed, PLAYER_SPEED_LIMIT}};
	for (const Bound &b : bounds) {
		// Written so that a NaN fails too.
		if (!(b.v.X >= -b.limit && b.v.X <= b.limit && b.v.Y >= -b.limit && b.v.Y <= b.limit
					&& b.v.Z >= -b.limit && b.v.Z <= b.limit))
			return false;
	}
	return true;
}

bool nodeMeetsPlayer(v3s16 p, v3f feet)
{
	core::aabbox3d<f32> node = Map::getNodeBox(p);
	core::aabbox3d<f32> player = playerCollisionBox(feet);
	// Boxes overlap only when their intervals overlap on all three axes. The comparisons are
	// strict: with a node top and a player's lower edge both at Y 5, 5 < 5 is false and nothing is
	// shared.
	return node.MinEdge.X < player.MaxEdge.X && player.MinEdge.X < node.MaxEdge.X
			&& node.MinEdge.Y < player.MaxEdge.Y && player.MinEdge.Y < node.MaxEdge.Y
			&& node.MinEdge.Z < player.MaxEdge.Z && player.MinEdge.Z < node.MaxEdge.Z;
}

// On DECODE_TOO_SHORT command keeps the value the caller gave it.
DecodeResult decodeCommand(u8 *data, u32 size, u16 &command)
{
	if (size < GAME_COMMAND_SIZE)
		return DECODE_TOO_SHORT;
	command = readU16(&data[0]);
	return DECODE_OK;
}

/*
	Init
*/

ToServerInit::ToServerInit()
	: max_version(SER_FMT_VER_HIGHEST), has_name(false), has_features(true),
	  features(GAME_FEATURES)
{
	memset(name, 0, sizeof(name));
}

SharedBuffer<u8> ToServerInit::encode() const
{
	// The length alone tells the receiver whether a mask came along, so the buffer must not be 27
	// bytes without one.
	SharedBuffer<u8> data(has_features ? TOSERVER_INIT_FEATURES_SIZE : TOSERVER_INIT_SIZE);
	writeU16(&data[0], TOSERVER_INIT);
	writeU8(&data[2], max_version);
	writePlayerName(&data[3], name);
	if (has_features)
		writeU32(&data[TOSERVER_INIT_SIZE], features);
	return data;
}

// The size selects what is read: 3 to 22 bytes give the version only (a partial name is ignored),
// 23 to 26 add the name, 27 or more add the mask.
DecodeResult ToServerInit::decode(u8 *data, u32 size)
{
	if (size < TOSERVER_INIT_MIN_SIZE)
		return DECODE_TOO_SHORT;
	max_version = readU8(&data[2]);
	has_name = size >= TOSERVER_INIT_SIZE;
	// Clears what an earlier decode into this struct left, and supplies the closing zero that the
	// 19-byte copy below does not write.
	memset(name, 0, sizeof(name));
	if (has_name)
		// The field's last byte always ends the name.
		memcpy(name, &data[3], PLAYERNAME_SIZE - 1);
	has_features = size >= TOSERVER_INIT_FEATURES_SIZE;
	// A missing mask becomes 0, so a test for any feature bit fails without a look at
	// has_features.
	features = has_features ? readU32(&data[TOSERVER_INIT_SIZE]) : 0;
	return DECODE_OK;
}

SharedBuffer<u8> ToClientInit::encode() const
{
	SharedBuffer<u8> data(has_features ? TOCLIENT_INIT_FEATURES_SIZE : TOCLIENT_INIT_SIZE);
	writeU16(&data[0], TOCLIENT_INIT);
	writeU8(&data[2], deployed);
	if (has_features)
		writeU32(&data[TOCLIENT_INIT_SIZE], features);
	return data;
}

DecodeResult ToClientInit::decode(u8 *data, u32 size)
{
	if (size < TOCLIENT_INIT_SIZE)
		return DECODE_TOO_SHORT;
	deployed = readU8(&data[2]);
	has_features = size >= TOCLIENT_INIT_FEATURES_SIZE;
	features = has_features ? readU32(&data[TOCLIENT_INIT_SIZE]) : 0;
	return DECODE_OK;
}

/*
	Positions and nodes
*/

SharedBuffer<u8> PositionMessage::encode() const
{
	SharedBuffer<u8> data(POSITION_MESSAGE_SIZE);
	writeU16(&data[0], command);
	writeV3S16(&data[2], p);
	return data;
}

// The command field keeps what the constructor set; it is not compared with the one in data.
DecodeResult PositionMessage::decode(u8 *data, u32 size)
{
	if (size < POSITION_MESSAGE_SIZE)
		return DECODE_TOO_SHORT;
	p = readV3S16(&data[2]);
	return DECODE_OK;
}

// The node's length depends on version, so a receiver decoding with another version would expect
// another size or layout.
SharedBuffer<u8> NodeMessage::encode(u8 version) const
{
	SharedBuffer<u8> data(POSITION_MESSAGE_SIZE + MapNode::serializedLength(version));
	writeU16(&data[0], command);
	writeV3S16(&data[2], p);
	n.serialize(&data[POSITION_MESSAGE_SIZE], version);
	return data;
}

DecodeResult NodeMessage::decode(u8 *data, u32 size, u8 version)
{
	if (size < POSITION_MESSAGE_SIZE + MapNode::serializedLength(version))
		return DECODE_TOO_SHORT;
	p = readV3S16(&data[2]);
	n.deSerialize(&data[POSITION_MESSAGE_SIZE], version);
	return DECODE_OK;
}

SharedBuffer<u8> ToClientBlockData::encode(v3s16 p, MapBlock &block, u8 version, bool compressed)
{
	// An uncompressed block has a known length and is serialized straight into the message. A
	// compressed one needs all its bytes in a temporary first, as the frame's length is known only
	// after compression.
	if (!compressed) {
		SharedBuffer<u8> data(POSITION_MESSAGE_SIZE + MapBlock::serializedLength(version));
		writeU16(&data[0], TOCLIENT_BLOCKDATA);
		writeV3S16(&data[2], p);
		block.serialize(&data[POSITION_MESSAGE_SIZE], version);
		return data;
	}
	std::string raw(MapBlock::serializedLength(version), '\0');
	block.serialize((u8 *)&raw[0], version);
	return encodeSerialized(p, (const u8 *)raw.data(), version, true);
}

SharedBuffer<u8> ToClientBlockData::encodeSerialized(v3s16 p, const u8 *block, u8 version,
		bool compressed)
{
	u32 len = MapBlock::serializedLength(version);
	std::string body;
	if (compressed)
		compressFrame(block, len, COMPRESS_LEVEL_WIRE, body);
	else
		body.assign((const char *)block, len);
	SharedBuffer<u8> data(POSITION_MESSAGE_SIZE + body.size());
	writeU16(&data[0], TOCLIENT_BLOCKDATA);
	writeV3S16(&data[2], p);
	memcpy(&data[POSITION_MESSAGE_SIZE], body.data(), body.size());
	return data;
}

DecodeResult ToClientBlockData::decode(u8 *data, u32 size, u8 version, bool compressed)
{
	u32 len = MapBlock::serializedLength(version);
	if (!compressed) {
		if (size < POSITION_MESSAGE_SIZE + len)
			return DECODE_TOO_SHORT;
		p = readV3S16(&data[2]);
		// No copy is made here, so data must outlive the use of block_bytes.
		block_bytes = &data[POSITION_MESSAGE_SIZE];
		return DECODE_OK;
	}
	if (size < POSITION_MESSAGE_SIZE)
		return DECODE_TOO_SHORT;
	p = readV3S16(&data[2]);
	// The size comes from the version, not from the frame, so the message has no say in how much
	// is allocated here.
	m_inflated.resize(len);
	if (!decompressFrameExact(&data[POSITION_MESSAGE_SIZE], size - POSITION_MESSAGE_SIZE,
				(u8 *)&m_inflated[0], len))
		return DECODE_DAMAGED;
	// Set only after success: a damaged frame leaves the former pointer, NULL in a fresh struct.
	// Another compressed decode into this struct overwrites the block, and a copy of the struct
	// still points into the original's m_inflated.
	block_bytes = (u8 *)&m_inflated[0];
	return DECODE_OK;
}

/*
	Players
*/

// Position then speed (24 bytes), as in both position messages.
static void writePlayerState(u8 *data, v3f position, v3f speed)
{
	writeV3F100(&data[0], position);
	// Three s32 take 12 bytes, so speed starts there. Hundredths are all that survive: 12.345
	// travels as 1234 and reads back as about 12.34.
	writeV3F100(&data[12], speed);
}

static void readPlayerState(u8 *data, v3f &position, v3f &speed)
{
	position = readV3F100(&data[0]);
	speed = readV3F100(&data[12]);
}

SharedBuffer<u8> ToServerPlayerPos::encode() const
{
	SharedBuffer<u8> data(TOSERVER_PLAYERPOS_SIZE);
	writeU16(&data[0], TOSERVER_PLAYERPOS);
	writePlayerState(&data[GAME_COMMAND_SIZE], position, speed);
	return data;
}

// Ranges are not checked here. The s32 fields reach about 21474836 units, well past
// PLAYER_SPEED_LIMIT, so judging the result is left to playerStateWithinLimits().
DecodeResult ToServerPlayerPos::decode(u8 *data, u32 size)
{
	if (size < TOSERVER_PLAYERPOS_SIZE)
		return DECODE_TOO_SHORT;
	readPlayerState(&data[GAME_COMMAND_SIZE], position, speed);
	return DECODE_OK;
}

SharedBuffer<u8> ToClientPlayerPos::encode() const
{
	SharedBuffer<u8> data(GAME_COMMAND_SIZE + PLAYERPOS_RECORD_SIZE * records.size());
	writeU16(&data[0], TOCLIENT_PLAYERPOS);
	// With no records the buffer ends right here, so the pointer is formed by addition instead of
	// indexing an element that does not exist.
	u8 *r = &data[0] + GAME_COMMAND_SIZE;
	for (const Record &record : records) {
		writeU16(&r[0], record.peer_id);
		writePlayerState(&r[2], record.position, record.speed);
		r += PLAYERPOS_RECORD_SIZE;
	}
	return data;
}

DecodeResult ToClientPlayerPos::decode(u8 *data, u32 size)
{
	if (size < GAME_COMMAND_SIZE)
		return DECODE_TOO_SHORT;
	// Cannot wrap, thanks to the check above. A size of 60 gives 58 / 26 = 2 records with 6 bytes
	// left over; a size of 2 gives none and still succeeds, emptying records.
	u32 count = (size - GAME_COMMAND_SIZE) / PLAYERPOS_RECORD_SIZE;
	records.resize(count);
	for (u32 i = 0; i < count; i++) {
		u8 *r = &data[GAME_COMMAND_SIZE + i * PLAYERPOS_RECORD_SIZE];
		records[i].peer_id = readU16(&r[0]);
		readPlayerState(&r[2], records[i].position, records[i].speed);
	}
	return DECODE_OK;
}

SharedBuffer<u8> ToClientPlayerInfo::encode() const
{
	SharedBuffer<u8> data(GAME_COMMAND_SIZE + PLAYERINFO_RECORD_SIZE * records.size());
	writeU16(&data[0], TOCLIENT_PLAYERINFO);
	u8 *r = &data[0] + GAME_COMMAND_SIZE;
	for (const Record &record : records) {
		writeU16(&r[0], record.peer_id);
		writePlayerName(&r[2], record.name);
		r += PLAYERINFO_RECORD_SIZE;
	}
	return data;
}

DecodeResult ToClientPlayerInfo::decode(u8 *data, u32 size)
{
	if (size < GAME_COMMAND_SIZE)
		return DECODE_TOO_SHORT;
	u32 count = (size - GAME_COMMAND_SIZE) / PLAYERINFO_RECORD_SIZE;
	records.resize(count);
	for (u32 i = 0; i < count; i++) {
		u8 *r = &data[GAME_COMMAND_SIZE + i * PLAYERINFO_RECORD_SIZE];
		records[i].peer_id = readU16(&r[0]);
		memcpy(records[i].name, &r[2], PLAYERNAME_SIZE);
		// A field of 20 non-zero bytes would have no end; this cuts it to 19.
		records[i].name[PLAYERNAME_SIZE - 1] = 0;
	}
	return DECODE_OK;
}

/*
	Chat
*/

std::string chatTextSanitized(const std::string &bytes, size_t max_bytes)
{
	const utf8proc_uint8_t *s = (const utf8proc_uint8_t *)bytes.data();
	utf8proc_ssize_t left = bytes.size();
	std::string out;
	while (left > 0) {
		utf8proc_int32_t c;
		utf8proc_ssize_t n = utf8proc_iterate(s, left, &c);
		if (n < 0) {
			// The start byte and the continuation bytes it would take.
			u8 lead = s[0];
			// The lead byte tells how long the sequence should have been, and the loop below takes
			// only continuation bytes that are really there. E2 82 41 thus yields one U+FFFD for
			// the first two bytes and keeps the 41 as "A".
			utf8proc_ssize_t wanted = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
			n = 1;
			while (n < wanted && n < left && (s[n] & 0xc0) == 0x80)
				n++;
			c = 0xfffd;
		} else if (utf8proc_category(c) == UTF8PROC_CATEGORY_CC) {
			// Line breaks, tabs and zero bytes are control characters too, so they are replaced as
			// well.
			c = 0xfffd;
		}
		utf8proc_uint8_t encoded[4];
		utf8proc_ssize_t len = utf8proc_encode_char(c, encoded);
		// The limit counts output, which can outgrow the input: a broken byte becomes three. With
		// a limit of 400, 200 such bytes stop after 133 replacements, at 399 bytes.
		if (out.size() + len > max_bytes)
			break;
		out.append((const char *)encoded, len);
		s += n;
		left -= n;
	}
	return out;
}

// The length field at data[at] and the text after it.
static DecodeResult decodeChatText(u8 *data, u32 size, u32 at, std::string &text)
{
	if (size < at + 2)
		return DECODE_TOO_SHORT;
	u16 length = readU16(&data[at]);
	// The subtraction cannot wrap after the check above. For at = 2 and a size of 9 only a length
	// of 5 passes; on failure text stays as it was.
	if (length < 1 || length > CHAT_MESSAGE_MAX || size - (at + 2) != length)
		return DECODE_BAD_LENGTH;
	text.assign((const char *)&data[at + 2], length);
	return DECODE_OK;
}

SharedBuffer<u8> ToServerChatMessage::encode() const
{
	SharedBuffer<u8> data(TOSERVER_CHAT_HEADER_SIZE + text.size());
	writeU16(&data[0], TOSERVER_CHAT_MESSAGE);
	// The length is not checked here: an empty text goes out as 0, which decode() refuses.
	writeU16(&data[2], text.size());
	memcpy(*data + TOSERVER_CHAT_HEADER_SIZE, text.data(), text.size());
	return data;
}

DecodeResult ToServerChatMessage::decode(u8 *data, u32 size)
{
	return decodeChatText(data, size, GAME_COMMAND_SIZE, text);
}

SharedBuffer<u8> ToClientChatMessage::encode() const
{
	SharedBuffer<u8> data(TOCLIENT_CHAT_HEADER_SIZE + text.size());
	writeU16(&data[0], TOCLIENT_CHAT_MESSAGE);
	writeU16(&data[2], sender);
	writeU16(&data[4], text.size());
	memcpy(*data + TOCLIENT_CHAT_HEADER_SIZE, text.data(), text.size());
	return data;
}

DecodeResult ToClientChatMessage::decode(u8 *data, u32 size)
{
	// Needed besides the check in decodeChatText(), because sender is read first. That also means
	// sender has already changed when the text is refused.
	if (size < TOCLIENT_CHAT_HEADER_SIZE)
		return DECODE_TOO_SHORT;
	sender = readU16(&data[2]);
	return decodeChatText(data, size, 4, text);
}

/*
	Disconnect
*/

SharedBuffer<u8> ToClientDisconnect::encode() const
{
	// An empty reason would give length 0, which the receiver refuses, so a single space stands in
	// for it. Sanitizing also keeps the length within CHAT_MESSAGE_MAX.
	std::string text = chatTextSanitized(reason.empty() ? std::string(" ") : reason);
	SharedBuffer<u8> data(TOCLIENT_DISCONNECT_HEADER_SIZE + text.size());
	writeU16(&data[0], TOCLIENT_DISCONNECT);
	writeU16(&data[2], text.size());
	memcpy(*data + TOCLIENT_DISCONNECT_HEADER_SIZE, text.data(), text.size());
	return data;
}

DecodeResult ToClientDisconnect::decode(u8 *data, u32 size)
{
	return decodeChatText(data, size, GAME_COMMAND_SIZE, reason);
}

/*
	Leave
*/

SharedBuffer<u8> ToServerLeave::encode() const
{
	SharedBuffer<u8> data(TOSERVER_LEAVE_SIZE);
	writeU16(&data[0], TOSERVER_LEAVE);
	return data;
}

DecodeResult ToServerLeave::decode(u8 *data, u32 size)
{
	(void)data;
	return size < TOSERVER_LEAVE_SIZE ? DECODE_TOO_SHORT : DECODE_OK;
}

/*
	Time of day and where the player stands
*/

// The longest day length the u16 field holds, seconds.
static const u32 DAY_LENGTH_WIRE_MAX_S = 65535;

SharedBuffer<u8> ToClientTimeOfDay::encode() const
{
	SharedBuffer<u8> data(TOCLIENT_TIME_OF_DAY_SIZE);
	writeU16(&data[0], TOCLIENT_TIME_OF_DAY);
	writeU16(&data[2], time);
	// Without the cap the u16 would wrap: 70000 seconds would go out as 4464.
	writeU16(&data[4], day_length_s > DAY_LENGTH_WIRE_MAX_S ? DAY_LENGTH_WIRE_MAX_S
															: day_length_s);
	return data;
}

DecodeResult ToClientTimeOfDay::decode(u8 *data, u32 size)
{
	if (size < TOCLIENT_TIME_OF_DAY_SIZE)
		return DECODE_TOO_SHORT;
	time = readU16(&data[2]);
	day_length_s = readU16(&data[4]);
	// The fields are already filled at this point, so after DECODE_BAD_VALUE they hold the refused
	// values. The last valid time is 23999.
	if (time >= TIME_OF_DAY_UNITS || day_length_s == 0)
		return DECODE_BAD_VALUE;
	return DECODE_OK;
}

SharedBuffer<u8> ToClientMovePlayer::encode() const
{
	SharedBuffer<u8> data(TOCLIENT_MOVE_PLAYER_SIZE);
	writeU16(&data[0], TOCLIENT_MOVE_PLAYER);
	writeV3F100(&data[2], position);
	return data;
}

DecodeResult ToClientMovePlayer::decode(u8 *data, u32 size)
{
	if (size < TOCLIENT_MOVE_PLAYER_SIZE)
		return DECODE_TOO_SHORT;
	position = readV3F100(&data[2]);
	return DECODE_OK;
}

std::wstring utf8ToWide(const std::string &utf8)
{
	const utf8proc_uint8_t *s = (const utf8proc_uint8_t *)utf8.data();
	utf8proc_ssize_t left = utf8.size();
	std::wstring out;
	while (left > 0) {
		utf8proc_int32_t c;
		utf8proc_ssize_t n = utf8proc_iterate(s, left, &c);
		if (n < 0) {
			c = 0xfffd;
			// Skips one byte only, unlike chatTextSanitized(): E2 82 41 gives two U+FFFD and then
			// "A". The step must not be 0 or negative, or the loop would not end.
			n = 1;
		}
		out += (wchar_t)c;
		s += n;
		left -= n;
	}
	return out;
}

std::string wideToUtf8(const std::wstring &wide)
{
	std::string out;
	for (wchar_t w : wide) {
		utf8proc_int32_t c = (utf8proc_int32_t)w;
		// Surrogates (D800 to DFFF) and values above 10FFFF have no valid UTF-8 form. Each wchar_t
		// is judged alone, so a surrogate pair becomes two U+FFFD.
		if (!utf8proc_codepoint_valid(c))
			c = 0xfffd;
		utf8proc_uint8_t encoded[4];
		utf8proc_ssize_t len = utf8proc_encode_char(c, encoded);
		out.append((const char *)encoded, len);
	}
	return out;
}
