// Compressed blocks and the world's metadata record: the parsers of what a
// server sends and a store holds.
//
// Input: byte 0 chooses the parser (bits 0-1): 0 and 1, a compressed
// TOCLIENT_BLOCKDATA body in serialization version 0 or 1 (the rest of the
// input after the 8-byte head); 2, a compressed store record, bounded to the
// largest block record; 3, a world metadata record. What is accepted must
// be exactly one block (stored into a block as the client does), or a
// record that reads back as itself once written again.

#include "compress.h"
#include "mapblock.h"
#include "mapnode.h"
#include "worldmeta.h"
#include "clientserver.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	u8 mode = data[0] & 3;
	const u8 *body = data + 1;
	size_t len = size - 1;
	if (mode <= 1) {
		std::vector<u8> m(POSITION_MESSAGE_SIZE + len);
		writeU16(&m[0], TOCLIENT_BLOCKDATA);
		writeV3S16(&m[2], v3s16(1, -2, 3));
		if (len > 0)
			memcpy(&m[POSITION_MESSAGE_SIZE], body, len);
		ToClientBlockData d;
		if (d.decode(m.data(), m.size(), mode, true) == DECODE_OK) {
			NodeContainer nowhere;
			MapBlock block(&nowhere, d.p);
			block.deSerialize(d.block_bytes, mode);
		}
	} else if (mode == 2) {
		const size_t bound = 1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST);
		std::string out;
		if (decompressFrameBounded(body, len, bound, out) && out.size() > bound)
			abort();
	} else {
		WorldMetadata m, again;
		if (WorldMetadata::deserialize(std::string((const char *)body, len), m)) {
			if (!WorldMetadata::deserialize(m.serialize(), again) || again != m)
				abort();
		}
	}
	return 0;
}
