// The world heightmap's loader over arbitrary bytes (a damaged or foreign
// "master_heightmap" file). It either refuses the bytes with
// SerializationError, leaking nothing, or returns a heightmap whose stored
// form loads again.

#include "heightmap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::istringstream is(std::string((const char *)data, size));
	UnlimitedHeightmap *hm;
	try {
		hm = UnlimitedHeightmap::deSerialize(is, 1);
	} catch (SerializationError &) {
		return 0;
	}
	// Storing it back works, or is refused as a whole for heights too large
	// for the record (stored records near the s32 limit).
	u32 count = hm->getHeightmapCount();
	try {
		SharedBuffer<u8> out = hm->serialize(1);
		u32 s = 4 + FixedHeightmap::serializedLength(1, (u16)hm->getBlocksize());
		if (out.getSize() != 18 + count * s)
			abort();
		// The stored form loads again, with the same grids.
		std::istringstream again(std::string((const char *)*out, out.getSize()));
		UnlimitedHeightmap *hm2 = UnlimitedHeightmap::deSerialize(again, 1);
		if (hm2->getHeightmapCount() != count || hm2->getBlocksize() != hm->getBlocksize())
			abort();
		delete hm2;
	} catch (SerializationError &) {
	}
	delete hm;
	return 0;
}
