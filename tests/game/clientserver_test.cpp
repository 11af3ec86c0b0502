#include "clientserver.h"
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

namespace
{

TEST(Wire, HundredthsTruncateTowardZero)
{
	struct Case
	{
		f32 v;
		// The value times 100, with the fraction dropped: -1.239 gives -123.9 and so -123, not
		// -124. Results beyond 32 bits are held at the ends of the range, as 2.5e7 * 100 = 2.5e9
		// is above 2147483647. The lowest value is written as a subtraction because 2147483648
		// does not fit an int before the minus is applied.
		s32 wire;
	} cases[] = {
		{1.5f, 150}, {-1.5f, -150}, {0.004f, 0}, {-0.004f, 0}, {-1.239f, -123},
		{2.5e7f, 2147483647}, {-2.5e7f, -2147483647 - 1},
	};
	for (auto &c : cases) {
		EXPECT_EQ(floatToWire100(c.v), c.wire) << c.v;
		u8 b[12];
		writeV3F100(b, v3f(c.v, 0, 0));
		// X comes first in the vector, so its four bytes are at the start of the array.
		EXPECT_EQ(readS32(b), c.wire);
	}
	u8 b[12];
	writeV3F100(b, v3f(1.5, -2, 0));
	// Exact comparison works because 1.5 and -2 are whole hundredths (150 and -200) and lose
	// nothing on the way.
	EXPECT_EQ(readV3F100(b), v3f(1.5, -2, 0));
}

TEST(Wire, NamesFillTheirFieldWithZeros)
{
	struct Case
	{
		const char *name;
		// Elements not listed are zero, so "Ada" stands for three letters followed by zeros to the
		// end of the field. The 26-letter name keeps a to s, 19 letters, because the last byte
		// must stay zero.
		const char field[PLAYERNAME_SIZE];
	} cases[] = {
		{"", {0}},
		{"Ada", {'A', 'd', 'a'}},
		{"abcdefghijklmnopqrstuvwxyz",
				{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
						'q', 'r', 's', 0}},
	};
	for (auto &c : cases) {
		u8 field[PLAYERNAME_SIZE];
		// Filling with a nonzero byte first exposes any position the writer leaves untouched;
		// stale bytes would otherwise pass for padding.
		memset(field, 0xee, sizeof(field));
		writePlayerName(field, c.name);
		EXPECT_EQ(memcmp(field, c.field, PLAYERNAME_SIZE), 0) << c.name;
	}
}

TEST(Wire, PositionsAreXYZInSigned16)
{
	u8 b[6];
	writeV3S16(b, v3s16(-1, 2, -32768));
	// Two bytes per axis, high byte first: -1 is ff ff and -32768 is 80 00.
	const u8 want[6] = {0xff, 0xff, 0x00, 0x02, 0x80, 0x00};
	EXPECT_EQ(memcmp(b, want, 6), 0);
	EXPECT_EQ(readV3S16(b), v3s16(-1, 2, -32768));
}

} // namespace

namespace
{

typedef std::vector<u8> Bytes;

// Copies the bytes out, so the result stays valid after the temporary buffer returned by encode()
// is gone. Taking the address of the first element requires a buffer that is not empty.
Bytes bytesOf(const SharedBuffer<u8> &b)
{
	return Bytes(&b[0], &b[0] + b.getSize());
}

// Every message's exact bytes, then back; a copy one byte shorter than its
// size is refused without reading beyond it, and trailing bytes are ignored.
TEST(Messages, EncodeTheirBytesAndDecodeThemBack)
{
	MapNode stone;
	stone.d = MATERIAL_STONE;
	stone.param = -3;

	ToServerInit init;
	init.max_version = 1;
	init.has_features = false; // the init of a client that knows no features
	writePlayerName((u8 *)init.name, "Ada");
	ToClientInit init_reply;
	init_reply.deployed = 0;
	ToServerPlayerPos pos;
	pos.position = v3f(1.5f, -2, 0);
	pos.speed = v3f(0, 0.25f, -7);
	ToClientPlayerPos positions;
	positions.records.push_back({7, v3f(1, 2, 3), v3f(-1, 0, 0)});
	positions.records.push_back({9, v3f(0, 0, 0), v3f(0, 0, 0)});
	ToClientPlayerInfo infos;
	ToClientPlayerInfo::Record info = {5, {0}};
	writePlayerName((u8 *)info.name, "Bo");
	infos.records.push_back(info);

	struct Case
	{
		const char *what;
		Bytes encoded;
		Bytes want; // the first bytes, or all when size is 0
		u32 size;
	} cases[] = {
		{"init", bytesOf(init.encode()), {0x00, 0x10, 0x01, 'A', 'd', 'a', 0}, TOSERVER_INIT_SIZE},
		{"init reply", bytesOf(init_reply.encode()), {0x00, 0x10, 0x00}, TOCLIENT_INIT_SIZE},
		{"getblock", bytesOf(ToServerGetBlock(v3s16(-1, 2, 3)).encode()),
				{0x00, 0x20, 0xff, 0xff, 0x00, 0x02, 0x00, 0x03}, POSITION_MESSAGE_SIZE},
		{"removenode", bytesOf(ToServerRemoveNode(v3s16(1, 0, 0)).encode()),
				{0x00, 0x22, 0x00, 0x01, 0, 0, 0, 0}, POSITION_MESSAGE_SIZE},
		{"removenode to client", bytesOf(ToClientRemoveNode(v3s16(1, 0, 0)).encode()),
				{0x00, 0x22, 0x00, 0x01, 0, 0, 0, 0}, POSITION_MESSAGE_SIZE},
		{"addnode v1", bytesOf(ToServerAddNode(v3s16(0, 1, 0), stone).encode(1)),
				{0x00, 0x21, 0, 0, 0, 1, 0, 0, MATERIAL_STONE, 0xfd}, POSITION_MESSAGE_SIZE + 2},
		{"addnode v0 to client", bytesOf(ToClientAddNode(v3s16(0, 1, 0), stone).encode(0)),
				{0x00, 0x21, 0, 0, 0, 1, 0, 0, MATERIAL_STONE}, POSITION_MESSAGE_SIZE + 1},
		{"playerpos", bytesOf(pos.encode()),
				{0x00, 0x23, 0, 0, 0, 150, 0xff, 0xff, 0xff, 0x38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
						0, 25, 0xff, 0xff, 0xfd, 0x44},
				TOSERVER_PLAYERPOS_SIZE},
		{"playerpos to client", bytesOf(positions.encode()), {0x00, 0x23, 0x00, 0x07, 0, 0, 0, 100},
				GAME_COMMAND_SIZE + 2 * PLAYERPOS_RECORD_SIZE},
		{"playerinfo", bytesOf(infos.encode()), {0x00, 0x24, 0x00, 0x05, 'B', 'o', 0},
				GAME_COMMAND_SIZE + PLAYERINFO_RECORD_SIZE},
		{"leave", bytesOf(ToServerLeave().encode()), {0x00, 0x31}, TOSERVER_LEAVE_SIZE},
	};
	for (auto &c : cases) {
		ASSERT_EQ(c.encoded.size(), c.size) << c.what;
		EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), c.encoded.begin())) << c.what;
	}

	// Decoding: the exact bytes on the heap so that a read past the end is
	// seen by AddressSanitizer.
	auto decodes = [](const Bytes &b, u32 size, const std::function<DecodeResult(u8 *, u32)> &d) {
		std::unique_ptr<u8[]> copy(new u8[size + 1]);
		std::copy(b.begin(), b.begin() + std::min<size_t>(size, b.size()), copy.get());
		return d(copy.get(), size);
	};
	ToServerInit init2;
	ToClientInit init_reply2;
	ToServerGetBlock get2;
	ToServerAddNode add2;
	ToServerPlayerPos pos2;
	ToClientPlayerPos positions2;
	ToClientPlayerInfo infos2;
	ToServerLeave leave2;
	struct DecodeCase
	{
		const char *what;
		Bytes encoded;
		u32 min_size;
		std::function<DecodeResult(u8 *, u32)> decode;
	} dcases[] = {
		{"init", cases[0].encoded, TOSERVER_INIT_MIN_SIZE,
				[&](u8 *d, u32 s) { return init2.decode(d, s); }},
		{"init reply", cases[1].encoded, TOCLIENT_INIT_SIZE,
				[&](u8 *d, u32 s) { return init_reply2.decode(d, s); }},
		{"getblock", cases[2].encoded, POSITION_MESSAGE_SIZE,
				[&](u8 *d, u32 s) { return get2.decode(d, s); }},
		{"addnode v1", cases[5].encoded, POSITION_MESSAGE_SIZE + 2,
				[&](u8 *d, u32 s) { return add2.decode(d, s, 1); }},
		{"playerpos", cases[7].encoded, TOSERVER_PLAYERPOS_SIZE,
				[&](u8 *d, u32 s) { return pos2.decode(d, s); }},
		{"playerpos to client", cases[8].encoded, GAME_COMMAND_SIZE,
				[&](u8 *d, u32 s) { return positions2.decode(d, s); }},
		{"playerinfo", cases[9].encoded, GAME_COMMAND_SIZE,
				[&](u8 *d, u32 s) { return infos2.decode(d, s); }},
		{"leave", cases[10].encoded, TOSERVER_LEAVE_SIZE,
				[&](u8 *d, u32 s) { return leave2.decode(d, s); }},
	};
	for (auto &c : dcases) {
		EXPECT_EQ(decodes(c.encoded, c.min_size - 1, c.decode), DECODE_TOO_SHORT) << c.what;
		Bytes longer = c.encoded;
		longer.push_back(0xaa);
		EXPECT_EQ(decodes(longer, longer.size(), c.decode), DECODE_OK) << c.what;
	}
	EXPECT_EQ(init2.max_version, 1);
	EXPECT_TRUE(init2.has_name);
	EXPECT_STREQ(init2.name, "Ada");
	EXPECT_EQ(init_reply2.deployed, 0);
	EXPECT_EQ(get2.p, v3s16(-1, 2, 3));
	EXPECT_EQ(add2.p, v3s16(0, 1, 0));
	EXPECT_EQ(add2.n.d, MATERIAL_STONE);
	EXPECT_EQ(add2.n.param, -3);
	EXPECT_EQ(pos2.position, pos.position);
	EXPECT_EQ(pos2.speed, pos.speed);
	ASSERT_EQ(positions2.records.size(), 2u);
	EXPECT_EQ(positions2.records[0].peer_id, 7);
	EXPECT_EQ(positions2.records[0].position, v3f(1, 2, 3));
	EXPECT_EQ(positions2.records[0].speed, v3f(-1, 0, 0));
	EXPECT_EQ(positions2.records[1].peer_id, 9);
	ASSERT_EQ(infos2.records.size(), 1u);
	EXPECT_EQ(infos2.records[0].peer_id, 5);
	EXPECT_STREQ(infos2.records[0].name, "Bo");
}

// The feature mask rides behind the init's known fields, big-endian; an
// init without it (3 or 23 bytes) announces nothing, and the answer to it
// keeps the 3 bytes that such a client knows.
TEST(Messages, FeatureMasksFollowTheInitsFields)
{
	ToServerInit init;
	init.max_version = 1;
	init.features = 0x01020304;
	writePlayerName((u8 *)init.name, "Ada");
	Bytes sent = bytesOf(init.encode());
	ASSERT_EQ(sent.size(), (size_t)TOSERVER_INIT_FEATURES_SIZE);
	EXPECT_EQ(Bytes(sent.begin() + TOSERVER_INIT_SIZE, sent.end()), Bytes({1, 2, 3, 4}));

	ToClientInit reply;
	reply.deployed = 1;
	reply.has_features = true;
	reply.features = FEATURE_COMPRESSED_BLOCKS | FEATURE_SPAWN_POSITION;
	EXPECT_EQ(bytesOf(reply.encode()), Bytes({0x00, 0x10, 0x01, 0, 0, 0, 0x11}));

	struct Case
	{
		const char *what;
		Bytes bytes;
		bool has_features;
		u32 features;
	} cases[] = {
		{"3 bytes", {0x00, 0x10, 0x01}, false, 0},
		{"23 bytes", Bytes(sent.begin(), sent.begin() + TOSERVER_INIT_SIZE), false, 0},
		{"26 bytes: a cut mask is none", Bytes(sent.begin(), sent.end() - 1), false, 0},
		{"27 bytes", sent, true, 0x01020304},
	};
	for (auto &c : cases) {
		ToServerInit got;
		std::unique_ptr<u8[]> copy(new u8[c.bytes.size()]);
		std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
		ASSERT_EQ(got.decode(copy.get(), c.bytes.size()), DECODE_OK) << c.what;
		EXPECT_EQ(got.has_features, c.has_features) << c.what;
		EXPECT_EQ(got.features, c.features) << c.what;
	}
	ToClientInit plain;
	u8 three[] = {0x00, 0x10, 0x01};
	ASSERT_EQ(plain.decode(three, sizeof(three)), DECODE_OK);
	EXPECT_FALSE(plain.has_features);
	EXPECT_EQ(plain.features, 0u);
}

TEST(Messages, NamesAndRecordsAreBounded)
{
	// A 3-byte init has no name; a name field without a zero is cut at 19.
	u8 short_init[TOSERVER_INIT_MIN_SIZE] = {0x00, 0x10, 0x00};
	ToServerInit init;
	ASSERT_EQ(init.decode(short_init, sizeof(short_init)), DECODE_OK);
	EXPECT_FALSE(init.has_name);
	EXPECT_STREQ(init.name, "");
	u8 full[TOSERVER_INIT_SIZE];
	// This overwrites the command bytes too, and decoding still succeeds: decode() does not check
	// the command, so the caller has to pick the right message type beforehand.
	memset(full, 'x', sizeof(full));
	ASSERT_EQ(init.decode(full, sizeof(full)), DECODE_OK);
	EXPECT_EQ(strlen(init.name), (size_t)PLAYERNAME_SIZE - 1);

	// Partial last records are not records.
	struct Case
	{
		u32 size;
		// A record takes 26 bytes: a 2-byte peer id and two vectors of 12. After the 2-byte
		// command, 51 bytes are one record with 25 left over, and 52 are two.
		size_t records;
	} cases[] = {{2, 0}, {2 + 25, 0}, {2 + 26, 1}, {2 + 51, 1}, {2 + 52, 2}};
	for (auto &c : cases) {
		std::vector<u8> m(c.size, 0);
		m[1] = TOCLIENT_PLAYERPOS;
		ToClientPlayerPos pos;
		ASSERT_EQ(pos.decode(m.data(), c.size), DECODE_OK);
		EXPECT_EQ(pos.records.size(), c.records) << c.size;
	}
	ToClientPlayerInfo info;
	// One byte short of two records, so just the first counts. Its name has no zero byte and must
	// be terminated by the decoder.
	std::vector<u8> m(2 + 2 * PLAYERINFO_RECORD_SIZE - 1, 'y');
	ASSERT_EQ(info.decode(m.data(), m.size()), DECODE_OK);
	ASSERT_EQ(info.records.size(), 1u);
	EXPECT_EQ(strlen(info.records[0].name), (size_t)PLAYERNAME_SIZE - 1);

	u16 command = 0;
	u8 one = 0;
	// The command takes two bytes, so a single byte cannot hold one.
	EXPECT_EQ(decodeCommand(&one, 1, command), DECODE_TOO_SHORT);
}

// The player's box is 6 x 17 x 6 units from its feet up; a node is 10
// units around its centre. Faces that touch share no space.
TEST(Messages, NodesMeetAPlayerWhereTheyShareSpace)
{
	// With feet at (0,5,0) the box spans -3..3 in X and Z and 5..22 in Y. Node (0,0,0) ends at Y =
	// 5 and merely touches it, (0,2,0) spans 15..25 and overlaps, (0,3,0) starts at 25. Moving the
	// feet to X = 2.01 takes the box to 5.01, past the face of node (1,1,0) at 5; at X = 2 the two
	// touch. From below, feet at -21.99 put the top of the head at -4.99, just above the node's
	// bottom face at -5.
	struct Case
	{
		v3f feet;
		v3s16 node;
		bool meets;
	} cases[] = {
		// Standing on node (0,0,0).
		{v3f(0, 5, 0), v3s16(0, 0, 0), false}, // under the feet
		{v3f(0, 5, 0), v3s16(0, 1, 0), true},  // the legs
		{v3f(0, 5, 0), v3s16(0, 2, 0), true},  // the head, up to 22
		{v3f(0, 5, 0), v3s16(0, 3, 0), false}, // above it
		{v3f(0, 5, 0), v3s16(1, 1, 0), false},
		{v3f(0, 5, 0), v3s16(0, 1, -1), false},
		{v3f(0, 5, 0), v3s16(1, 1, 1), false},
		// Close to the neighbours: inside by 0.01 of a unit, or just touching.
		{v3f(2.01f, 5, 0), v3s16(1, 1, 0), true},
		{v3f(2, 5, 0), v3s16(1, 1, 0), false},
		{v3f(-2.01f, 5, -2.01f), v3s16(-1, 1, -1), true},
		{v3f(0, 4.99f, 0), v3s16(0, 0, 0), true},
		{v3f(0, -21.99f, 0), v3s16(0, 0, 0), true}, // the head from below
		{v3f(0, -22, 0), v3s16(0, 0, 0), false},
		// Far from the origin, negative coordinates.
		{v3f(-1000, -1995, 3000), v3s16(-100, -199, 300), true},
		{v3f(-1000, -1995, 3000), v3s16(-100, -198, 300), true},
		{v3f(-1000, -1995, 3000), v3s16(-100, -197, 300), false},
		{v3f(-1000, -1995, 3000), v3s16(-100, -200, 300), false},
	};
	for (auto &c : cases)
		EXPECT_EQ(nodeMeetsPlayer(c.node, c.feet), c.meets)
				<< "feet " << c.feet.X << "," << c.feet.Y << "," << c.feet.Z << " node "
				<< c.node.X << "," << c.node.Y << "," << c.node.Z;
}

TEST(Messages, PlayerStateLimitsHoldOnEveryAxisAndRefuseNaN)
{
	// Every ordered comparison with NaN is false, so a check that refuses values above the limit
	// would let NaN through; the check has to accept only what is proven to be inside.
	const f32 nan = std::nanf("");
	const f32 inf = INFINITY;
	struct Case
	{
		v3f position, speed;
		// The limits themselves are allowed. The refused rows exceed them by one percent, on
		// different axes and with either sign, so that checking one axis or one direction is not
		// enough.
		bool within;
	} cases[] = {
		{v3f(0, 0, 0), v3f(0, 0, 0), true},
		{v3f(PLAYER_POS_LIMIT, -PLAYER_POS_LIMIT, 0), v3f(0, PLAYER_SPEED_LIMIT, 0), true},
		{v3f(0, 0, PLAYER_POS_LIMIT * 1.01f), v3f(0, 0, 0), false},
		{v3f(0, 0, 0), v3f(-PLAYER_SPEED_LIMIT * 1.01f, 0, 0), false},
		{v3f(nan, 0, 0), v3f(0, 0, 0), false},
		{v3f(0, 0, 0), v3f(0, 0, nan), false},
		{v3f(0, -inf, 0), v3f(0, 0, 0), false},
	};
	for (auto &c : cases)
		EXPECT_EQ(playerStateWithinLimits(c.position, c.speed), c.within)
				<< c.position.X << "," << c.position.Y << "," << c.position.Z;
	EXPECT_TRUE(blockPosWithinWorld(v3s16(MAP_BLOCKPOS_MAX, MAP_BLOCKPOS_MIN, 0)));
	EXPECT_FALSE(blockPosWithinWorld(v3s16(MAP_BLOCKPOS_MAX + 1, 0, 0)));
	// Both ends of the 16-bit range are valid node coordinates, whereas block coordinates have
	// narrower limits of their own.
	EXPECT_TRUE(nodePosWithinWorld(v3s16(-32768, 32767, 0)));
}

} // namespace

namespace
{

// The length is passed explicitly because messages contain zero bytes, at which a plain C string
// would end.
std::string textOf(const SharedBuffer<u8> &b) { return std::string((const char *)*b, b.getSize()); }

// The replacement character takes three bytes in UTF-8, so cleaning can make text longer than it
// was. The limit therefore has to hold for the output, not the input.
const std::string FFFD = "\xef\xbf\xbd";

TEST(Chat, TextIsMadeValidAndCutAtACharacterBoundary)
{
	struct Case
	{
		// Literals are split after some escapes because a hex escape takes in every hex digit that
		// follows: "\xffb" would be one escape, not a byte and a letter. Text with a zero byte
		// needs its length given.
		std::string in;
		std::string out;
		// Counted in bytes, not characters. With 5, "ab" followed by a 4-byte character would need
		// 6, so the whole character is dropped and 2 bytes remain.
		size_t max;
	} cases[] = {
		{"hello", "hello", 400},
		{"\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2", "\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2", 400},
		{"a\xff" "b", "a" + FFFD + "b", 400},
		// Controls: C0, DEL and C1 (U+009B, which a terminal takes as CSI).
		{"a\tb\x1b[31m\x7f", "a" + FFFD + "b" + FFFD + "[31m" + FFFD, 400},
		{"\xc2\x9b" "x", FFFD + "x", 400},
		{std::string("\0z", 2), FFFD + "z", 400},
		// One mark per broken sequence: an overlong form, a surrogate, a
		// start whose continuation is missing, a lone continuation byte.
		{"\xc0\xaf", FFFD, 400},
		{"\xed\xa0\x80" "!", FFFD + "!", 400},
		{"\xf0\x9f\x98" "\xf0\x9f\x98\x80", FFFD + "\xf0\x9f\x98\x80", 400},
		{"\xe2\x82" "A", FFFD + "A", 400},
		{"\x80\x80", FFFD + FFFD, 400},
		{"\xf4\x90\x80\x80", FFFD, 400},
		{"\xef\xbf\xbd", FFFD, 400},
		// Cut: never inside a character, never above the limit.
		{std::string(400, 'x'), std::string(400, 'x'), 400},
		{std::string(398, 'x') + "\x01", std::string(398, 'x'), 400},
		{std::string(399, 'x') + "\xc3\xa9", std::string(399, 'x'), 400},
		{std::string(134, '\xff'), [] {
			 std::string s;
			 // 133 marks of 3 bytes make 399; one more would make 402, over the limit of 400, so
			 // the last is left out whole.
			 for (int i = 0; i < 133; i++)
				 s += FFFD;
			 return s;
		 }(), 400},
		{"ab\xf0\x9f\x90\xa2", "ab", 5},
	};
	for (auto &c : cases) {
		std::string out = chatTextSanitized(c.in, c.max);
		EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
		// Checked apart from the expected text, so that a wrong row in the table cannot hide an
		// output above the limit.
		EXPECT_LE(out.size(), c.max);
		// What comes out is a fixed point.
		EXPECT_EQ(chatTextSanitized(out, c.max), out);
	}
}

TEST(Chat, MessagesEncodeTheirBytesAndRefuseWrongLengths)
{
	EXPECT_EQ(textOf(ToServerChatMessage("hi!").encode()), std::string("\x00\x30\x00\x03hi!", 7));
	EXPECT_EQ(textOf(ToClientChatMessage(0x1234, "hi!").encode()),
			std::string("\x00\x30\x12\x34\x00\x03hi!", 9));
	// Empty is never sent, but encodes without reading past the header.
	EXPECT_EQ(textOf(ToServerChatMessage("").encode()), std::string("\x00\x30\x00\x00", 4));
	std::string longest(CHAT_MESSAGE_MAX, 'y');
	SharedBuffer<u8> b = ToServerChatMessage(longest).encode();
	ASSERT_EQ(b.getSize(), 404u);
	EXPECT_EQ(readU16(&b[2]), 400);

	struct Case
	{
		std::string bytes; // after the command (and the sender, to a client)
		DecodeResult result;
		std::string text;
	} cases[] = {
		{std::string("\x00\x03" "abc", 5), DECODE_OK, "abc"},
		{std::string("\x01\x90", 2) + longest, DECODE_OK, longest},
		{std::string("\x00\x00", 2), DECODE_BAD_LENGTH, ""},
		{std::string("\x01\x91", 2) + longest + "y", DECODE_BAD_LENGTH, ""},
		{std::string("\x00\x05" "abcd", 6), DECODE_BAD_LENGTH, ""},
		{std::string("\x00\x03" "abcde", 7), DECODE_BAD_LENGTH, ""},
		{std::string("\x00", 1), DECODE_TOO_SHORT, ""},
		{"", DECODE_TOO_SHORT, ""},
	};
	for (auto &c : cases) {
		std::string to_server = std::string("\x00\x30", 2) + c.bytes;
		ToServerChatMessage s;
		EXPECT_EQ(s.decode((u8 *)&to_server[0], to_server.size()), c.result)
				<< testing::PrintToString(to_server);
		std::string to_client = std::string("\x00\x30\x00\x07", 4) + c.bytes;
		ToClientChatMessage m;
		EXPECT_EQ(m.decode((u8 *)&to_client[0], to_client.size()), c.result)
				<< testing::PrintToString(to_client);
		// The disconnect reason follows the same rules.
		std::string reason = std::string("\x00\x32", 2) + c.bytes;
		ToClientDisconnect d;
		EXPECT_EQ(d.decode((u8 *)&reason[0], reason.size()), c.result)
				<< testing::PrintToString(reason);
		if (c.result == DECODE_OK) {
			EXPECT_EQ(d.reason, c.text);
			EXPECT_EQ(s.text, c.text);
			EXPECT_EQ(m.text, c.text);
			EXPECT_EQ(m.sender, 7);
		}
	}
	// A reason is sent valid and within the chat's bounds, never empty.
	EXPECT_EQ(textOf(ToClientDisconnect("Bye.").encode()), std::string("\x00\x32\x00\x04" "Bye.", 8));
	EXPECT_EQ(textOf(ToClientDisconnect("a\nb").encode()),
			std::string("\x00\x32\x00\x05" "a\xef\xbf\xbd" "b", 9));
	EXPECT_EQ(ToClientDisconnect(longest + "zz").encode().getSize(), 404u);
	EXPECT_EQ(ToClientDisconnect("").encode().getSize(), 5u);
	// A sender alone is too short for a client.
	u8 three[3] = {0x00, 0x30, 0x00};
	ToClientChatMessage m;
	EXPECT_EQ(m.decode(three, 3), DECODE_TOO_SHORT);
}

} // namespace

TEST(Messages, TimeOfDayAndMovePlayerBytes)
{
	struct EncodeCase
	{
		SharedBuffer<u8> encoded;
		std::string bytes;
	} encodes[] = {
		{ToClientTimeOfDay(6000, 1200).encode(), std::string("\x00\x33\x17\x70\x04\xb0", 6)},
		{ToClientTimeOfDay(23999, 60).encode(), std::string("\x00\x33\x5d\xbf\x00\x3c", 6)},
		// A day of 1440 minutes is longer than the field: sent as its most.
		{ToClientTimeOfDay(0, 86400).encode(), std::string("\x00\x33\x00\x00\xff\xff", 6)},
		{ToClientMovePlayer(v3f(12.5f, -3.07f, 0)).encode(),
				std::string("\x00\x34\x00\x00\x04\xe2\xff\xff\xfe\xcd\x00\x00\x00\x00", 14)},
	};
	for (auto &c : encodes)
		EXPECT_EQ(textOf(c.encoded), c.bytes);

	struct DecodeCase
	{
		std::string bytes;
		DecodeResult result;
		u16 time;
		u32 day_length_s;
	} decodes[] = {
		{std::string("\x00\x33\x17\x70\x04\xb0", 6), DECODE_OK, 6000, 1200},
		{std::string("\x00\x33\x17\x70\x04\xb0\x99", 7), DECODE_OK, 6000, 1200},
		{std::string("\x00\x33\x5d\xc0\x04\xb0", 6), DECODE_BAD_VALUE, 0, 0}, // 24000
		{std::string("\x00\x33\x00\x01\x00\x00", 6), DECODE_BAD_VALUE, 0, 0}, // a day of 0 s
		{std::string("\x00\x33\x17\x70\x04", 5), DECODE_TOO_SHORT, 0, 0},
	};
	for (auto &c : decodes) {
		ToClientTimeOfDay t;
		EXPECT_EQ(t.decode((u8 *)&c.bytes[0], c.bytes.size()), c.result)
				<< testing::PrintToString(c.bytes);
		if (c.result == DECODE_OK) {
			EXPECT_EQ(t.time, c.time);
			EXPECT_EQ(t.day_length_s, c.day_length_s);
		}
	}
	std::string move("\x00\x34\x00\x00\x04\xe2\xff\xff\xfe\xcd\x00\x00\x00\x00", 14);
	ToClientMovePlayer m;
	ASSERT_EQ(m.decode((u8 *)&move[0], move.size()), DECODE_OK);
	EXPECT_FLOAT_EQ(m.position.X, 12.5f);
	EXPECT_FLOAT_EQ(m.position.Y, -3.07f);
	EXPECT_EQ(m.position.Z, 0);
	EXPECT_EQ(m.decode((u8 *)&move[0], 13), DECODE_TOO_SHORT);
}
