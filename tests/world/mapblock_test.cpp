/*
 * Exercises a single block of 16 x 16 x 16 nodes: storing nodes, passing outside positions to a
 * parent container, spreading sunlight downwards and turning the nodes into bytes and back. A
 * RecordingContainer plays the parent; it notes the positions it is asked for and can be told to
 * have nothing there. Many tests call resetChangedFlag just before the step they check, so the
 * flag shows what that step alone did. Blocks that need no neighbours are given a NULL parent.
 */
#include "world/world_fixtures.h"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using world_test::RecordingContainer;

namespace
{

// Writes through setNode, so it also leaves the block marked as changed; reset the flag afterwards
// if a test depends on it.
void fillAll(MapBlock &b, MapNode n)
{
	for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
		for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
			for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
				b.setNode(x, y, z, n);
}

} // namespace

TEST(MapBlock, NewBlockIsChangedDarkAir)
{
	RecordingContainer parent;
	MapBlock b(&parent, v3s16(1, 1, 1));
	EXPECT_EQ(b.getPos(), v3s16(1, 1, 1));
	EXPECT_EQ(b.getPosRelative(), v3s16(16, 16, 16));
	EXPECT_EQ(b.getBox().MinEdge, v3s16(16, 16, 16));
	// MaxEdge is the last node inside the block, not one past it: 16 + 15 = 31.
	EXPECT_EQ(b.getBox().MaxEdge, v3s16(31, 31, 31));
	EXPECT_EQ(b.getSizeNodes(), v3s16(16, 16, 16));
	EXPECT_TRUE(b.getChangedFlag());
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++) {
				MapNode n = b.getNode(x, y, z);
				// An assert stops at the first bad node instead of reporting up to 4096 of them.
				ASSERT_EQ(n.d, MATERIAL_AIR);
				ASSERT_LT(n.light, 0.001f);
			}
	ASSERT_NE(b.fastfaces, nullptr);
	EXPECT_EQ(b.fastfaces->getSize(), 0u);
	// Building a block must not ask its parent for anything.
	EXPECT_TRUE(parent.asked.empty());
}

TEST(MapBlock, ReallocateMakesFreshAirAndSetsChanged)
{
	MapBlock b(NULL, v3s16(0, 0, 0));
	MapNode stone(MATERIAL_STONE, 1.0f, 5);
	b.setNode(3, 4, 5, stone);
	// setNode has just set the flag, so it is cleared to show that reallocate sets it by itself.
	b.resetChangedFlag();
	b.reallocate();
	EXPECT_TRUE(b.getChangedFlag());
	MapNode n = b.getNode(3, 4, 5);
	EXPECT_EQ(n.d, MATERIAL_AIR);
	EXPECT_EQ(n.param, 0);
	EXPECT_FLOAT_EQ(n.light, 0.0f);
}

TEST(MapBlock, PositionValidity)
{
	MapBlock b(NULL, v3s16(0, 0, 0));
	struct Case {
		v3s16 p;
		bool valid;
	};
	// Valid coordinates run from 0 to 15 on each axis. One axis at a time is pushed just outside,
	// so that a check missing for that axis would show.
	const Case cases[] = {
		{v3s16(-1, 0, 0), false}, {v3s16(15, 15, 16), false}, {v3s16(16, 0, 0), false},
		{v3s16(0, -1, 0), false}, {v3s16(0, 0, -1), false}, {v3s16(0, 0, 0), true},
		{v3s16(15, 15, 15), true}, {v3s16(0, 15, 7), true},
	};
	MapNode stone(MATERIAL_STONE);
	for (const Case &c : cases) {
		EXPECT_EQ(b.isValidPosition(c.p), c.valid) << c.p.X << "," << c.p.Y << "," << c.p.Z;
		if (c.valid) {
			EXPECT_NO_THROW(b.getNode(c.p));
		} else {
			// Cleared for each bad position, so a refused setNode that still marked the block
			// would be caught.
			b.resetChangedFlag();
			EXPECT_THROW(b.getNode(c.p), InvalidPositionException);
			EXPECT_THROW(b.setNode(c.p, stone), InvalidPositionException);
			EXPECT_FALSE(b.getChangedFlag());
		}
	}
	// Nothing was written by the refused writes.
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++)
				ASSERT_EQ(b.getNode(x, y, z).d, MATERIAL_AIR);
}

TEST(MapBlock, SetNodeStoresAllFieldsAtItsIndexAndMarksChanged)
{
	MapBlock b(NULL, v3s16(0, 0, 0));
	b.resetChangedFlag();
	MapNode n(MATERIAL_GRASS, 0.5f, 42);
	b.setNode(v3s16(1, 2, 3), n);
	EXPECT_TRUE(b.getChangedFlag());
	MapNode r = b.getNode(1, 2, 3);
	EXPECT_EQ(r.d, MATERIAL_GRASS);
	EXPECT_FLOAT_EQ(r.light, 0.5f);
	EXPECT_EQ(r.param, 42);
	// The pointer reaches the same stored node and does not mark changes.
	b.resetChangedFlag();
	// Code that writes through the pointer has to mark the block itself if the change matters.
	b.getNodePtr(1, 2, 3)->light = 0.25f;
	EXPECT_FLOAT_EQ(b.getNode(1, 2, 3).light, 0.25f);
	EXPECT_FALSE(b.getChangedFlag());

	// x varies fastest in the byte layout: index z*256 + y*16 + x.
	u8 buf[8193];
	b.serialize(buf, 1);
	// Node (1, 2, 3) has index 3 * 256 + 2 * 16 + 1 = 801. After the leading flag byte, at two
	// bytes a node, its material is at byte 1603 and its param at 1604.
	EXPECT_EQ(buf[1 + 2 * (3 * 256 + 2 * 16 + 1)], MATERIAL_GRASS);
	EXPECT_EQ(buf[1 + 2 * (3 * 256 + 2 * 16 + 1) + 1], 42);
}

TEST(MapBlock, ParentAnswersOutsideTheBlock)
{
	RecordingContainer parent;
	parent.answer = MapNode(MATERIAL_WATER, 0.5f);
	MapBlock b(&parent, v3s16(1, -2, 3));
	// Block (1, -2, 3) starts at node (16, -32, 48), so a local z of 16 reaches the parent as (16,
	// -32, 64). The uneven position would reveal swapped axes or a lost sign.
	v3s16 rel = b.getPosRelative();

	EXPECT_TRUE(b.isValidPositionParent(v3s16(0, 0, 16)));
	ASSERT_EQ(parent.asked.size(), 1u);
	EXPECT_EQ(parent.asked[0], rel + v3s16(0, 0, 16));

	EXPECT_EQ(b.getNodeParent(v3s16(0, 0, 16)).d, MATERIAL_WATER);
	EXPECT_EQ(parent.asked.back(), rel + v3s16(0, 0, 16));

	MapNode stone(MATERIAL_STONE);
	b.setNodeParent(v3s16(-1, 5, 0), stone);
	EXPECT_EQ(parent.asked.back(), rel + v3s16(-1, 5, 0));
	EXPECT_EQ(parent.written.d, MATERIAL_STONE);

	// Inside: the block answers and marks itself changed.
	parent.asked.clear();
	b.resetChangedFlag();
	b.setNodeParent(v3s16(2, 2, 2), stone);
	EXPECT_TRUE(b.getChangedFlag());
	EXPECT_EQ(b.getNodeParent(v3s16(2, 2, 2)).d, MATERIAL_STONE);
	EXPECT_TRUE(b.isValidPositionParent(v3s16(15, 15, 15)));
	EXPECT_TRUE(parent.asked.empty());

	// With nothing there, the validity query answers false, while reading and writing throw.
	parent.missing = true;
	EXPECT_FALSE(b.isValidPositionParent(v3s16(16, 0, 0)));
	EXPECT_THROW(b.getNodeParent(v3s16(16, 0, 0)), InvalidPositionException);
	EXPECT_THROW(b.setNodeParent(v3s16(0, -1, 0), stone), InvalidPositionException);
}

TEST(MapBlock, SunlightStopsAtFirstOpaqueNode)
{
	RecordingContainer parent;
	parent.answer = MapNode(MATERIAL_AIR, 1.0f);
	// Full sunlight above every column, since the parent gives the same answer for any position.
	MapBlock b(&parent, v3s16(0, 0, 0));
	// Every column: air at 4..15, stone at 3, dim air below.
	for (s16 x = 0; x < 16; x++)
		for (s16 z = 0; z < 16; z++) {
			MapNode stone(MATERIAL_STONE);
			b.setNode(x, 3, z, stone);
			for (s16 y = 0; y < 3; y++) {
				// Dim but not dark, to tell a node left alone (0.2) from one that was reset to 0.
				MapNode dim(MATERIAL_AIR, 0.2f);
				b.setNode(x, y, z, dim);
			}
		}
	b.resetChangedFlag();
	// False, because the stone layer keeps sunlight from the bottom of every column.
	EXPECT_FALSE(b.propagateSunlight());
	// Light alone doesn't count as a change, so relighting doesn't mark the block.
	EXPECT_FALSE(b.getChangedFlag());
	for (s16 y = 0; y < 16; y++) {
		float expect = y >= 4 ? 1.0f : (y == 3 ? 0.0f : 0.2f);
		EXPECT_FLOAT_EQ(b.getNode(5, y, 9).light, expect) << "y " << y;
	}
	// The read above each column was at y 16 of that column.
	ASSERT_EQ(parent.asked.size(), 256u);
	EXPECT_EQ(parent.asked[0], v3s16(0, 16, 0));
	EXPECT_EQ(parent.asked[1], v3s16(0, 16, 1));
	EXPECT_EQ(parent.asked[16], v3s16(1, 16, 0));
}

TEST(MapBlock, SunlightFromAboveAndTheDarkGuess)
{
	struct Case {
		const char *name;
		bool above_missing;
		float above_light;
		bool probably_dark;
		u8 column_material; // the node at y 7 of column (2, 3)
		bool expect_result;
		float expect_light_top;
		float expect_light_bottom;
	};
	// The limit for sunlight lies between 0.99 and 0.999. The dark guess counts only when the
	// layer above can't be read: in the first case the block is marked dark, yet the lit layer
	// above wins.
	const Case cases[] = {
		{"lit layer above, all air", false, 1.0f, true, MATERIAL_AIR, true, 1.0f, 1.0f},
		{"0.999 above counts as sunlight", false, 0.999f, false, MATERIAL_AIR, true, 1.0f, 1.0f},
		{"dim above", false, 0.99f, false, MATERIAL_AIR, false, 0.0f, 0.0f},
		{"torches let sunlight through", false, 1.0f, false, MATERIAL_TORCH, true, 1.0f, 1.0f},
		{"above unavailable, not dark", true, 0.0f, false, MATERIAL_AIR, true, 1.0f, 1.0f},
		{"above unavailable, probably dark", true, 0.0f, true, MATERIAL_AIR, false, 0.0f, 0.0f},
		{"water blocks the column", false, 1.0f, false, MATERIAL_WATER, false, 1.0f, 0.0f},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RecordingContainer parent;
		parent.missing = c.above_missing;
		parent.answer = MapNode(MATERIAL_AIR, c.above_light);
		MapBlock b(&parent, v3s16(0, -1, 0));
		b.setProbablyDark(c.probably_dark);
		// Only column (2, 3) may be open: close the others at the top.
		for (s16 x = 0; x < 16; x++)
			for (s16 z = 0; z < 16; z++)
				if (x != 2 || z != 3) {
					MapNode stone(MATERIAL_STONE);
					b.setNode(x, 15, z, stone);
				}
		MapNode mid(c.column_material);
		b.setNode(2, 7, 3, mid);
		EXPECT_EQ(b.propagateSunlight(), c.expect_result);
		// Top and bottom are checked apart because a blocked column is lit only above the
		// obstacle: with water at y 7 the top gets 1 and the bottom stays 0.
		EXPECT_FLOAT_EQ(b.getNode(2, 15, 3).light, c.expect_light_top);
		EXPECT_FLOAT_EQ(b.getNode(2, 0, 3).light, c.expect_light_bottom);
		// This node lies beneath the stone lid of the next column, so it stays dark: sunlight goes
		// straight down and doesn't spread sideways.
		EXPECT_FLOAT_EQ(b.getNode(2, 14, 4).light, 0.0f);
	}
}

TEST(MapBlock, SunlightPassesOnlyPositionErrors)
{
	// Fails with an error that doesn't mean a missing position. Treating it like an absent block
	// above would hide a real failure behind the dark guess.
	class BrokenParent : public NodeContainer
	{
	public:
		MapNode getNode(v3s16) override { throw TargetInexistentException(); }
	} parent;
	MapBlock b(&parent, v3s16(0, 0, 0));
	EXPECT_THROW(b.propagateSunlight(), TargetInexistentException);
}

TEST(MapBlock, SerializedLengthsAndByteZero)
{
	MapBlock b(NULL, v3s16(0, 0, 0));
	// One flag byte plus 4096 nodes, at one byte each in version 0 and two in version 1.
	EXPECT_EQ(b.serializedLength(0), 4097u);
	EXPECT_EQ(b.serializedLength(1), 8193u);
	// One byte more than version 1 needs; the last keeps its 0xEE unless serialize runs too far.
	std::vector<u8> buf(8193 + 1, 0xEE);
	for (bool dark : {false, true}) {
		b.setProbablyDark(dark);
		b.serialize(buf.data(), 1);
		EXPECT_EQ(buf[0], dark ? 1 : 0);
		EXPECT_EQ(buf[8193], 0xEE) << "wrote past the block";
	}
	// Any non-zero byte reads as dark.
	buf[0] = 0x80;
	// Set to false first, so that true afterwards can only come from the byte.
	b.setProbablyDark(false);
	b.deSerialize(buf.data(), 1);
	EXPECT_TRUE(b.getProbablyDark());
}

TEST(MapBlock, RoundTripPerVersion)
{
	for (u8 v : {0, 1}) {
		SCOPED_TRACE((int)v);
		MapBlock a(NULL, v3s16(0, 0, 0));
		a.setProbablyDark(true);
		for (int i = 0; i < 4096; i++) {
			// Splits i in the order of the byte layout, so i is also the node's place in the
			// buffer.
			s16 x = i % 16, y = (i / 16) % 16, z = i / 256;
			// The two patterns repeat after 256 and 251 nodes, so shifted or swapped nodes don't
			// match by chance. Node 300, for example, gets material 2100 % 256 = 52 and param 49.
			MapNode n((u8)(i * 7 % 256), 0.0f, (u8)(i % 251));
			a.setNode(x, y, z, n);
		}
		std::vector<u8> buf(a.serializedLength(v));
		a.serialize(buf.data(), v);

		MapBlock b(NULL, v3s16(0, 0, 0));
		// What the bytes don't carry must survive loading: the light of 0.6 in both versions, and
		// the param of 99 in version 0.
		MapNode lit(MATERIAL_AIR, 0.6f, 99);
		fillAll(b, lit);
		b.resetChangedFlag();
		b.deSerialize(buf.data(), v);
		EXPECT_TRUE(b.getChangedFlag());
		EXPECT_TRUE(b.getProbablyDark());
		for (int i = 0; i < 4096; i++) {
			s16 x = i % 16, y = (i / 16) % 16, z = i / 256;
			MapNode n = b.getNode(x, y, z);
			ASSERT_EQ(n.d, (u8)(i * 7 % 256)) << i;
			ASSERT_EQ((u8)n.param, v == 1 ? (u8)(i % 251) : 99) << i;
			ASSERT_FLOAT_EQ(n.light, 0.6f) << i;
		}
	}
}

TEST(MapBlock, UnsupportedVersionsThrowWithTheirMessages)
{
	MapBlock b(NULL, v3s16(0, 0, 0));
	b.resetChangedFlag();
	// Filled with a known byte, so that any write by a refused serialize shows in the loop at the
	// end.
	std::vector<u8> buf(8193, 0x5A);
	for (u8 v : {2, 255}) {
		try {
			b.serializedLength(v);
			// Reached only if nothing was thrown, which has to count as a failure.
			ADD_FAILURE();
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: serializedLength: MapBlock format not supported");
		}
		try {
			b.serialize(buf.data(), v);
			ADD_FAILURE();
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: serialize: MapBlock format not supported");
		}
		try {
			b.deSerialize(buf.data(), v);
			ADD_FAILURE();
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: deSerialize: MapBlock format not supported");
		}
	}
	for (u8 c : buf)
		ASSERT_EQ(c, 0x5A);
	// The refused deSerialize must leave both the flag and the nodes as they were.
	EXPECT_FALSE(b.getChangedFlag());
	EXPECT_EQ(b.getNode(0, 0, 0).d, MATERIAL_AIR);
}

TEST(MapBlock, PositionsWhoseNodesLeaveS16AreRefused)
{
	struct Case {
		v3s16 pos;
		bool ok;
	};
	// A block's nodes must fit in s16. Block 2047 ends at 2047 * 16 + 15 = 32767 and block -2048
	// starts at -32768, so both just fit; 2048 would start at 32768.
	const Case cases[] = {
		{v3s16(2047, 2047, 2047), true}, {v3s16(-2048, -2048, -2048), true},
		{v3s16(2048, 0, 0), false}, {v3s16(0, -2049, 0), false},
		{v3s16(0, 0, 32767), false}, {v3s16(-32768, 0, 0), false},
	};
	for (const Case &c : cases) {
		if (c.ok) {
			MapBlock b(NULL, c.pos);
			EXPECT_EQ(b.getPosRelative(), v3s16(c.pos.X * 16, c.pos.Y * 16, c.pos.Z * 16));
		} else {
			EXPECT_THROW(MapBlock(NULL, c.pos), InvalidPositionException);
		}
	}
	MapBlock low(NULL, v3s16(-2048, 2047, 0));
	EXPECT_EQ(low.getPosRelative(), v3s16(-32768, 32752, 0));
	// The far corner is checked too, as it is the one nearest to overflow: 32752 + 15 = 32767 on
	// y.
	EXPECT_EQ(low.getBox().MaxEdge, v3s16(-32753, 32767, 15));
}

TEST(MapBlock, DestructorDeletesTheFaces)
{
	// Checked for leaks by the sanitizer build.
	MapBlock *b = new MapBlock(NULL, v3s16(0, 0, 0));
	for (int i = 0; i < 3; i++) {
		FastFace *f = new FastFace;
		f->material = MATERIAL_STONE;
		// From here the block owns the face, so the test must not delete it.
		b->fastfaces->push_back(f);
	}
	delete b;
}
