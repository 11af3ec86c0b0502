/*
 * Checks a single node's defaults, its material properties and its byte form in each supported
 * version. A version decides which fields are written; a field that isn't written keeps the value
 * the reading node already had. The tests therefore read into nodes whose fields differ from those
 * that were written.
 */
#include "exceptions.h"
#include "light.h"
#include "mapnode.h"
#include <gtest/gtest.h>

TEST(MapNode, DefaultIsDarkAirWithZeroParam)
{
	MapNode n;
	EXPECT_EQ(n.d, 254);
	EXPECT_EQ(n.d, MATERIAL_AIR);
	EXPECT_FLOAT_EQ(n.light, 0.0f);
	EXPECT_EQ(n.param, 0);
	EXPECT_TRUE(n.transparent());
	EXPECT_FLOAT_EQ(n.light_source(), 0.0f);

	MapNode full(MATERIAL_GRASS, 0.5f, 200);
	EXPECT_EQ(full.d, MATERIAL_GRASS);
	EXPECT_FLOAT_EQ(full.light, 0.5f);
	// Compared as an unsigned byte, so values above 127 match even where the field is signed.
	EXPECT_EQ((u8)full.param, 200);
}

TEST(MapNode, MaterialProperties)
{
	struct Case {
		u8 id;
		bool transparent;
		float source;
	};
	// Water counts as opaque here, and the torch is the one material in the table that gives
	// light. Ids 4, 253 and MATERIAL_UNKNOWN must come out opaque and unlit.
	const Case cases[] = {
		{MATERIAL_STONE, false, 0.0f}, {MATERIAL_GRASS, false, 0.0f},
		{MATERIAL_WATER, false, 0.0f}, {MATERIAL_TORCH, true, 0.9f},
		{MATERIAL_AIR, true, 0.0f}, {MATERIAL_UNKNOWN, false, 0.0f},
		{4, false, 0.0f}, {253, false, 0.0f},
	};
	for (const Case &c : cases) {
		MapNode n(c.id);
		EXPECT_EQ(n.transparent(), c.transparent) << "id " << (int)c.id;
		EXPECT_FLOAT_EQ(n.light_source(), c.source) << "id " << (int)c.id;
	}
	EXPECT_EQ(MATERIAL_ID_COUNT, 254);
	EXPECT_EQ(MATERIAL_UNKNOWN, 255);
	EXPECT_EQ(SER_FMT_VER_HIGHEST, 1);
	EXPECT_EQ(SER_FMT_VER_INVALID, 255);
}

TEST(MapNode, Version0WritesMaterialOnlyAndKeepsParam)
{
	MapNode n(MATERIAL_WATER, 0.7f, 7);
	EXPECT_EQ(MapNode::serializedLength(0), 1u);
	// One byte longer than version 0 needs, so a stray write of the param would replace the second
	// 0xAA.
	u8 buf[2] = {0xAA, 0xAA};
	n.serialize(buf, 0);
	EXPECT_EQ(buf[0], MATERIAL_WATER);
	EXPECT_EQ(buf[1], 0xAA);

	MapNode m(MATERIAL_STONE, 0.25f, 3);
	m.deSerialize(buf, 0);
	EXPECT_EQ(m.d, MATERIAL_WATER);
	// Version 0 has no param, so the 3 stays and the 7 of the written node is lost.
	EXPECT_EQ(m.param, 3);
	EXPECT_FLOAT_EQ(m.light, 0.25f);
}

TEST(MapNode, Version1RoundTripKeepsLight)
{
	MapNode n(MATERIAL_TORCH, 1.0f, 0xF0);
	EXPECT_EQ(MapNode::serializedLength(1), 2u);
	u8 buf[2];
	n.serialize(buf, 1);
	EXPECT_EQ(buf[0], MATERIAL_TORCH);
	EXPECT_EQ(buf[1], 0xF0);

	MapNode m(MATERIAL_STONE, 0.3f, 1);
	m.deSerialize(buf, 1);
	EXPECT_EQ(m.d, MATERIAL_TORCH);
	EXPECT_EQ((u8)m.param, 0xF0);
	// Light isn't stored in version 1 either: the reader keeps its 0.3 and doesn't get the
	// writer's 1.0.
	EXPECT_FLOAT_EQ(m.light, 0.3f);
}

TEST(MapNode, UnsupportedVersionsThrowAndTouchNothing)
{
	// Takes in 2, the first version past the highest, and 255, the value of SER_FMT_VER_INVALID.
	for (u8 v : {2, 3, 254, 255}) {
		MapNode n(MATERIAL_GRASS, 0.5f, 9);
		u8 buf[2] = {0x11, 0x22};
		EXPECT_THROW(MapNode::serializedLength(v), VersionMismatchException);
		EXPECT_THROW(n.serialize(buf, v), VersionMismatchException);
		EXPECT_EQ(buf[0], 0x11);
		EXPECT_EQ(buf[1], 0x22);
		EXPECT_THROW(n.deSerialize(buf, v), VersionMismatchException);
		EXPECT_EQ(n.d, MATERIAL_GRASS);
		EXPECT_EQ(n.param, 9);
		try {
			n.serialize(buf, v);
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: MapNode format not supported");
		}
	}
}
