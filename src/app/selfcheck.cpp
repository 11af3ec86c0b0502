/*
 * Passes sample values through the byte writers, a shared buffer copy and a serialized node,
 * asserting each result before the closing line is printed.
 */
#include "selfcheck.h"
#include "mapnode.h"
#include "utility.h"
#include <iostream>

void run_tests()
{
	u8 b[12];
	writeU32(b, 258);
	ASSERT(b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 2 && readU32(b) == 258);
	writeS16(b, -1);
	ASSERT(b[0] == 255 && b[1] == 255 && readS16(b) == -1);
	writeV3S32(b, v3s32(1, -2, 3));
	ASSERT(readV3S32(b) == v3s32(1, -2, 3));

	SharedBuffer<u8> a(4);
	{
		SharedBuffer<u8> c(a);
		c[0] = 42;
	}
	// The write through c shows in a, even after c is gone: copies share one storage.
	ASSERT(a[0] == 42);

	MapNode n(MATERIAL_GRASS, LIGHT_NONE, 7);
	n.serialize(b, SER_FMT_VER_HIGHEST);
	MapNode m;
	m.deSerialize(b, SER_FMT_VER_HIGHEST);
	ASSERT(m.d == MATERIAL_GRASS && m.param == 7 && m.transparent() == false);

	std::cout << "run_tests(): self-checks passed" << std::endl;
}
