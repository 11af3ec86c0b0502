#include "clientserver.h"
#include <gtest/gtest.h>

namespace
{

TEST(Wire, HundredthsTruncateTowardZero)
{
	struct Case
	{
		f32 v;
		s32 wire;
	} cases[] = {
		{1.5f, 150}, {-1.5f, -150}, {0.004f, 0}, {-0.004f, 0}, {-1.239f, -123},
		{2.5e7f, 2147483647}, {-2.5e7f, -2147483647 - 1},
	};
	for (auto &c : cases) {
		EXPECT_EQ(floatToWire100(c.v), c.wire) << c.v;
		u8 b[12];
		writeV3F100(b, v3f(c.v, 0, 0));
		EXPECT_EQ(readS32(b), c.wire);
	}
	u8 b[12];
	writeV3F100(b, v3f(1.5, -2, 0));
	EXPECT_EQ(readV3F100(b), v3f(1.5, -2, 0));
}

TEST(Wire, NamesFillTheirFieldWithZeros)
{
	struct Case
	{
		const char *name;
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
		memset(field, 0xee, sizeof(field));
		writePlayerName(field, c.name);
		EXPECT_EQ(memcmp(field, c.field, PLAYERNAME_SIZE), 0) << c.name;
	}
}

TEST(Wire, PositionsAreXYZInSigned16)
{
	u8 b[6];
	writeV3S16(b, v3s16(-1, 2, -32768));
	const u8 want[6] = {0xff, 0xff, 0x00, 0x02, 0x80, 0x00};
	EXPECT_EQ(memcmp(b, want, 6), 0);
	EXPECT_EQ(readV3S16(b), v3s16(-1, 2, -32768));
}

} // namespace
